// Commands filled one argument at a time: the template's own blanks and
// quotes decide its arguments, and a value fills the inside of one, whole.
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/process.h"

std::string quote_argument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"\\") == std::string::npos) return argument;
    // Backslashes count only before a quote: those are doubled, and the quote
    // itself escaped, as the process layer's split reads them back.
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    return out + "\"";
}

bool fill_command_arguments(const char* template_text, const std::function<bool(std::string* argument)>& fill,
                            const std::vector<std::string>& cmdline_words, std::size_t limit, std::string* line) {
    std::vector<std::string> arguments;
    for (std::string argument : split_command_line(template_text)) {
        if (argument == "[DBCMDLINE]") {
            arguments.insert(arguments.end(), cmdline_words.begin(), cmdline_words.end());
            continue;
        }
        const bool written = !argument.empty();
        if (!fill(&argument)) return false;
        // A tag that filled empty leaves its argument out, as it would the text.
        if (written && argument.empty()) continue;
        arguments.push_back(std::move(argument));
    }
    line->clear();
    for (const std::string& argument : arguments) *line += (line->empty() ? "" : " ") + quote_argument(argument);
    return line->size() <= limit;
}
