// The texts a child is started from: its command line split into arguments
// by the Windows rules, %NAME% references of its environment settings
// expanded, and the process's own environment.
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"

extern char** environ;

// Blanks separate arguments outside quotes, a quote turns quoting on or off, and backslashes count
// only before a quote. Example: the input \\"x y" gives the single argument \x y, because two
// backslashes before the quote leave one and open quoting.
std::vector<std::string> split_command_line(const char* command_line) {
    std::vector<std::string> args;
    // A null or all-blank line gives no arguments, while "" gives one empty argument.
    if (command_line == nullptr) return args;
    const char* p = command_line;
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        std::string arg;
        bool quoted = false;
        for (;;) {
            std::size_t slashes = 0;
            while (*p == '\\') {
                ++slashes;
                ++p;
            }
            if (*p == '"') {
                arg.append(slashes / 2, '\\');
                // An odd count escapes the quote: three backslashes then a quote give one
                // backslash and a literal quote.
                if (slashes % 2 == 1) {
                    arg += '"';
                } else if (quoted && p[1] == '"') {
                    arg += '"';
                    ++p;
                } else {
                    quoted = !quoted;
                }
                ++p;
                continue;
            }
            arg.append(slashes, '\\');
            if (*p == '\0') break;
            if (!quoted && (*p == ' ' || *p == '\t')) break;
            // Ordinary characters up to the next one that means something go in at once.
            const char* run = p++;
            while (*p != '\0' && *p != '\\' && *p != '"' && (quoted || (*p != ' ' && *p != '\t'))) ++p;
            arg.append(run, p);
        }
        args.push_back(std::move(arg));
    }
    return args;
}

// Replaces %NAME% with the value after the first entry that starts with NAME=, matched byte for
// byte and so case-sensitive; an unknown or empty name stays as written. With A=1 and no B,
// "%A%%B%" gives "1%B%", and "%%" stays "%%".
std::string expand_env_refs(const char* text, const char* const* environment) {
    std::string out;
    if (text == nullptr) return out;
    const char* p = text;
    while (*p != '\0') {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* close = strchr(p + 1, '%');
        // An unpaired % and everything after it are copied unchanged.
        if (close == nullptr) {
            out += p;
            break;
        }
        std::size_t name_length = static_cast<std::size_t>(close - (p + 1));
        const char* value = nullptr;
        if (name_length > 0 && environment != nullptr) {
            for (const char* const* entry = environment; *entry != nullptr; ++entry) {
                if (strncmp(*entry, p + 1, name_length) == 0 && (*entry)[name_length] == '=') {
                    value = *entry + name_length + 1;
                    break;
                }
            }
        }
        if (value != nullptr) {
            out += value;
            p = close + 1;
        } else {
            out.append(p, close);  // the "%" and the name; the closing "%" may open the next one
            p = close;
        }
    }
    return out;
}

// The pointers borrow the strings of environment, which outlive the call; the final null ends the
// search.
std::string expand_env_refs(const char* text, const std::vector<std::string>& environment) {
    std::vector<const char*> entries;
    entries.reserve(environment.size() + 1);
    for (const std::string& entry : environment) entries.push_back(entry.c_str());
    entries.push_back(nullptr);
    return expand_env_refs(text, entries.data());
}

std::vector<std::string> process_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}
