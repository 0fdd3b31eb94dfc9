// Reading configuration files of sections and key = value entries into a
// configuration being built.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/dispatch.h"
#include "core/log.h"
#include "core/records.h"
#include "core/secrets.h"
#include "core/strings.h"
#include "platform/files.h"
#include "platform/io.h"

namespace {

// A file that includes itself, directly or not, must not be read without end.
constexpr std::size_t kMaxIncludeDepth = 16;

struct loadContext {
    std::vector<std::pair<unsigned long long, unsigned long long>> open_files;
    std::vector<const char*> paths;  // of the open files, the innermost last
    // Where the entry being read belongs, in the innermost file: its
    // section's header, or the entry itself outside any section.
    int line = 0;
    int entry_line = 0;  // the entry's own line
    loadReport* report = nullptr;
    // In [behavior] the last TcpPort counts: an invalid one fails the load
    // only when no later one replaces it.
    bool port_invalid = false;
    std::string invalid_port;
    std::string invalid_port_where;
    // A value refused outright (a name past its bound) fails the whole load,
    // in an included file as in the main one.
    bool refused = false;
};

// Trimmed, one matching pair of quotes removed, trimmed again.
void clean_text(char* text) {
    trim(text);
    strip_quotes(text);
    trim(text);
}

// A listening port: digits only, 1 to 65535; 0 for anything else.
int parse_port(const char* text) {
    if (*text == '\0') return 0;
    int value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10 + (*p - '0');
        if (value > 65535) return 0;
    }
    return value;
}

// The loader's lines echo by the debug level of the configuration being read,
// which the file itself may change on the way.
void load_log(const Config& c, const char* format, ...) __attribute__((format(printf, 2, 3)));
void load_log(const Config& c, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_logv_at(c.debug_flag, format, args);
    va_end(args);
}

// The line that ends this file's load: the first one is what the report
// tells, with the system's reason when there is one.
void note_failure(loadContext& context, const char* text, int error = 0) {
    if (!context.report || !context.report->failure.empty()) return;
    context.report->failure = text;
    if (error) context.report->failure += std::string(": ") + std::strerror(error);
}

// A failure of the load: logged, and noted for the report. A start shows
// the failure of its main file (depth 1) on the terminal itself, so its log
// line goes to the file alone: said once.
void load_failure(const Config& c, loadContext& context, std::size_t depth, const char* text, int error = 0) {
    if (context.report && depth == 1)
        write_log_at(kLogFileOnly, text);
    else
        load_log(c, "%s", text);
    note_failure(context, text, error);
}

void load_warning(const Config& c, loadContext& context, const char* format, ...) __attribute__((format(printf, 3, 4)));
void load_warning(const Config& c, loadContext& context, const char* format, ...) {
    char text[1200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (!context.report) {
        load_log(c, "%s", text);
        return;
    }
    // The start shows the report's warnings itself: the log line must not
    // put them on the terminal a second time.
    write_log_at(kLogFileOnly, text);
    context.report->warnings.emplace_back(text);
}

// load_file's results: 0 failed, 1 read, kPassedOver not read and nothing
// lost by it (a config/ file not written yet, a file already being read).
constexpr int kPassedOver = 2;
int refuse_entry(Config& c, loadContext* context, const char* text);
int load_file(Config& c, const char* path, loadContext& context, bool quiet_if_missing = false);
int apply_entry(Config& c, const char* key, const char* value, const char* section, loadContext* context);

// Splits a directive line into word and argument at its first blank.
void run_directive(Config& c, const char* line, const char* section, loadContext& context) {
    char word[1024];
    char argument[1024];
    const char* blank = std::strchr(line, ' ');
    if (blank) {
        std::size_t length = static_cast<std::size_t>(blank - line);
        copy_string(line, word, static_cast<int>(length < sizeof(word) ? length + 1 : sizeof(word)));
        copy_string(blank + 1, argument, sizeof(argument));
    } else {
        copy_string(line, word, sizeof(word));
        copy_string(line, argument, sizeof(argument));
    }
    clean_text(word);
    clean_text(argument);

    if (equals_nocase(word, "%import")) {
        upper_string(argument);
        if (c.debug_flag) load_log(c, "Copying settings for '%s' from parent '%s'", section, argument);
        const std::size_t before = c.module_setting_list.size();
        import_module_settings(c, section, argument);
        // A misspelt parent, or one whose section comes later, copies
        // nothing: its login would be missing in silence.
        if (c.module_setting_list.size() == before) {
            char text[1200];
            format_text(text, sizeof(text),
                        "Nothing to import from \"%s\" (line %d of %s): no section of that name holds settings "
                        "before this line; the configuration is refused.",
                        argument, context.entry_line, context.paths.empty() ? "" : context.paths.back());
            refuse_entry(c, &context, text);
        }
        return;
    }

    bool include_file = equals_nocase(word, "%include_file");
    bool include_config = equals_nocase(word, "%include_config");
    if (!include_file && !include_config) {
        // A misspelt include would otherwise leave its settings out unseen.
        char text[1200];
        format_text(text, sizeof(text), "Unknown directive \"%s\" (line %d of %s); the configuration is refused.",
                    word, context.entry_line, context.paths.empty() ? "" : context.paths.back());
        refuse_entry(c, &context, text);
        return;
    }

    char included[1024];
    bool fits;
    if (include_file && argument[0] == '/') {
        fits = std::strlen(argument) < sizeof(included);
        copy_string(argument, included, sizeof(included));
    } else if (include_file) {
        fits = join_path(install_path, argument, included, sizeof(included));
    } else {
        char folder[sizeof(included)];
        fits = join_path(install_path, "config/", folder, sizeof(folder)) &&
               join_path(folder, argument, included, sizeof(included));
    }
    // A cut path would name some other file.
    if (!fits) {
        char text[1200];
        format_text(text, sizeof(text),
                    "Include path too long, not read: %s (line %d of %s); the configuration is refused.", argument,
                    context.entry_line, context.paths.empty() ? "" : context.paths.back());
        refuse_entry(c, &context, text);
        return;
    }
    if (c.debug_flag) {
        if (include_config)
            load_log(c, "Including Config: '%s'", included);
        else if (argument[0] != '/')
            load_log(c, "Including File: '%s'", included);
    }
    // config/ holds what the console writes: a file it has not written yet
    // (dbc_database.conf before the first Save) is no failure. Any other
    // include that cannot be read whole fails the load: what it held (a
    // login, a section) must not be lost in silence.
    if (load_file(c, included, context, include_config) == 0) context.refused = true;
}

// Returns 0 when the entry was refused and the file must stop.
int run_entry(Config& c, const char* line, const char* section, loadContext& context) {
    char key[1024];
    char value[1024];
    const char* equals = std::strchr(line, '=');
    if (equals) {
        std::size_t length = static_cast<std::size_t>(equals - line);
        copy_string(line, key, static_cast<int>(length < sizeof(key) ? length + 1 : sizeof(key)));
        copy_string(equals + 1, value, sizeof(value));
    } else {
        copy_string(line, key, sizeof(key));
        copy_string(line, value, sizeof(value));
    }
    clean_text(key);
    clean_text(value);
    if (key[0] == '\0' || key[0] == ';' || key[0] == '#') return 1;
    return apply_entry(c, key, value, section, &context);
}

// One line of a file as read: its bytes before the line feed, kept up to
// one past the longest line allowed, and how many there were.
struct rawLine {
    char text[kMaxConfigLine + 2];
    std::size_t kept = 0;
    std::size_t length = 0;
    bool ended = false;  // by a line feed, not by the end of the file
};

// False at the end of the file with nothing read. A NUL is kept as a byte
// like any other, so that the line's check sees it.
bool read_raw_line(std::FILE* file, rawLine& line) {
    line.kept = 0;
    line.length = 0;
    line.ended = false;
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        if (c == '\n') {
            line.ended = true;
            break;
        }
        if (line.kept < kMaxConfigLine + 1) line.text[line.kept++] = static_cast<char>(c);
        ++line.length;
    }
    line.text[line.kept] = '\0';
    return line.ended || line.length > 0;
}

// The first control byte of text (tab is none), or -1.
int first_control_byte(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return c;
    }
    return -1;
}

// A line, an include or an entry that would change what the configuration
// says in silence (a login, a section or a bound lost: a handler without its
// AuthType serves anyone) is refused, whichever file holds it, and the load
// fails (result 0). Without a file being read (an entry applied alone) it is
// only logged.
int refuse_entry(Config& c, loadContext* context, const char* text) {
    if (context) {
        load_failure(c, *context, context->open_files.size(), text);
        context->refused = true;
    } else {
        load_log(c, "%s", text);
    }
    return 0;
}

int read_lines(Config& c, const char* path, std::FILE* file, loadContext& context) {
    char section[1024] = "";
    rawLine raw;
    char* const line = raw.text;
    int number = 0;
    int section_line = 0;
    while (read_raw_line(file, raw)) {
        ++number;
        // A byte-order mark that an editor put before the first line is no part of it.
        if (number == 1 && raw.kept >= 3 && std::memcmp(line, "\xEF\xBB\xBF", 3) == 0) {
            std::memmove(line, line + 3, raw.kept - 3 + 1);
            raw.kept -= 3;
            raw.length -= 3;
        }
        std::size_t content = raw.length;
        if (content > 0 && content == raw.kept && line[content - 1] == '\r') --content;
        if (content > kMaxConfigLine) {
            // Its tail read as a line of its own would be an entry nobody wrote.
            char text[1200];
            format_text(text, sizeof(text),
                        "Configuration line %d of %s is longer than %zu bytes; the configuration is refused.", number,
                        path, kMaxConfigLine);
            return refuse_entry(c, &context, text);
        }
        const std::size_t read = raw.length + (raw.ended ? 1 : 0);
        if (read <= 1) continue;
        // A NUL would end the line where nobody sees an end, and its tail
        // would be read as text of its own: the whole line is refused, as is
        // one with any other control byte once the white space around it is
        // trimmed.
        int control = std::memchr(line, '\0', content) ? 0 : -1;
        if (control < 0) {
            line[content] = '\0';
            trim(line);
            control = first_control_byte(line, std::strlen(line));
        }
        if (control >= 0) {
            char text[1200];
            format_text(text, sizeof(text),
                        "Configuration line %d of %s holds the control byte 0x%02X; the configuration is refused.",
                        number, path, static_cast<unsigned>(control));
            return refuse_entry(c, &context, text);
        }
        std::size_t length = std::strlen(line);

        if (length >= 2 && line[0] == '[' && line[length - 1] == ']') {
            copy_string(line + 1, section, static_cast<int>(length - 1));
            upper_string(section);
            section_line = number;
            if (c.debug_flag) load_log(c, "Starting new configuration section %s", section);
            continue;
        }
        // "[sec] ; note" would be an entry of the section before, and the
        // lines after it would stay there: a login meant for [sec] lost.
        if (line[0] == '[') {
            char text[1200];
            format_text(text, sizeof(text),
                        "Configuration line %d of %s begins with \"[\" but is no section header; the configuration "
                        "is refused.",
                        number, path);
            return refuse_entry(c, &context, text);
        }
        if (line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '%') {
            context.entry_line = number;
            run_directive(c, line, section, context);
            if (context.refused) return 0;
            continue;
        }
        context.line = section_line ? section_line : number;
        context.entry_line = number;
        if (!run_entry(c, line, section, context)) return 0;
    }
    return 1;
}

int load_file(Config& c, const char* path, loadContext& context, bool quiet_if_missing) {
    char file_path[1024];
    copy_string((path && path[0]) ? path : config_path, file_path, sizeof(file_path));
    if (c.debug_flag) load_log(c, "Loading configuration from: %s", file_path);

    char text[1200];
    if (context.open_files.size() > kMaxIncludeDepth) {
        format_text(text, sizeof(text), "Include of %s refused: includes nest deeper than %zu levels", file_path,
                    kMaxIncludeDepth);
        load_failure(c, context, context.open_files.size() + 1, text);
        return 0;
    }

    // Only a regular file: a FIFO would hold the load, a device never end it.
    bool special = false;
    const int fd = open_regular_file(file_path, &special);
    if (special) {
        format_text(text, sizeof(text), "Configuration file %s refused: it is not a regular file", file_path);
        load_failure(c, context, context.open_files.size() + 1, text);
        return 0;
    }
    std::FILE* file = fd >= 0 ? stream_for_reading(fd) : nullptr;
    int error = errno;
    fileInfo info;
    if (file && descriptor_info(fd, &info) != 0) {
        error = errno;
        std::fclose(file);
        file = nullptr;
    }
    if (!file) {
        format_text(text, sizeof(text), "Cannot open configuration file %s", file_path);
        // An include that is not there holds nothing to lose; one of
        // config/ is said only in the trace. A link to nothing is there:
        // what it stood for is lost.
        if (context.open_files.size() > 0 && error == ENOENT && entry_exists(file_path) != 0) {
            if (!quiet_if_missing || c.debug_flag) load_log(c, "%s", text);
            return kPassedOver;
        }
        load_failure(c, context, context.open_files.size() + 1, text, error);
        return 0;
    }
    for (const auto& open : context.open_files) {
        if (open.first == info.device && open.second == info.inode) {
            std::fclose(file);
            // Its lines are being read already: nothing of it is lost.
            format_text(text, sizeof(text), "Include of %s refused: the file is already being read", file_path);
            load_log(c, "%s", text);
            return kPassedOver;
        }
    }

    context.open_files.emplace_back(info.device, info.inode);
    context.paths.push_back(file_path);
    int result = read_lines(c, file_path, file, context);
    if (result && std::ferror(file)) {
        format_text(text, sizeof(text), "Cannot read configuration file %s", file_path);
        load_failure(c, context, context.open_files.size(), text, EIO);
        result = 0;
    }
    context.paths.pop_back();
    context.open_files.pop_back();
    std::fclose(file);
    return result;
}

}  // namespace

int load_config(Config& c, const char* path, loadReport* report) {
    loadContext context;
    context.report = report;
    int result = load_file(c, path, context) && !context.refused;
    if (result && context.port_invalid) {
        // A port the kernel would pick, or one cut to 16 bits, is no port anyone asked for.
        char text[1200];
        format_text(text, sizeof(text), "Invalid TcpPort \"%s\": the port must be a whole number from 1 to 65535.",
                    context.invalid_port.c_str());
        record_event(text);
        load_failure(c, context, 1, text);
        result = 0;
    }
    return result;
}

namespace {

void trace_entry(const Config& c, const char* key, const char* value, const char* section) {
    if (!c.debug_flag) return;
    // The rule that masks settings at run time: a secret setting shows no
    // value, a NAME=VALUE item of a secret NAME (dbEnvVars) shows none either.
    const std::string shown = is_secret_name(key) ? std::string() : masked_setting_items(value);
    load_log(c, "Processing configuration entry: Key: \"%s\", Value: \"%s\", Section: \"%s\"", key, shown.c_str(),
             section);
}

// The file being read, for a warning; null for an entry applied alone.
const char* current_file(const loadContext* context) {
    return context && !context->paths.empty() ? context->paths.back() : nullptr;
}

// A name past its bound: cut, it would name another handler or resource.
// Refused, and the load fails (result 0).
int refuse_past_bound(Config& c, loadContext* context, const char* what, const char* value, std::size_t bound) {
    char text[1200];
    if (const char* file = current_file(context))
        format_text(text, sizeof(text), "%s \"%s\" (line %d of %s) is longer than %zu characters", what, value,
                    context->entry_line, file, bound);
    else
        format_text(text, sizeof(text), "%s \"%s\" is longer than %zu characters", what, value, bound);
    return refuse_entry(c, context, text);
}

// 0 for a TcpPort that names no port, or a name past its bound: the load fails.
int apply_behavior_entry(Config& c, const char* key, const char* value, loadContext* context) {
    if (equals_nocase(key, "DefaultHandler")) {
        if (std::strlen(value) >= sizeof(c.default_handler))
            return refuse_past_bound(c, context, "DefaultHandler", value, sizeof(c.default_handler) - 1);
        copy_string(value, c.default_handler, sizeof(c.default_handler));
        return 1;
    }
    if (equals_nocase(key, "DefaultResource")) {
        if (std::strlen(value) >= sizeof(c.default_resource))
            return refuse_past_bound(c, context, "DefaultResource", value, sizeof(c.default_resource) - 1);
        copy_string(value, c.default_resource, sizeof(c.default_resource));
        return 1;
    }
    if (equals_nocase(key, "TcpPort")) {
        const int port = parse_port(value);
        if (!context) {
            if (port != 0) c.tcp_port = port;
            return port != 0;
        }
        // The last TcpPort counts: an invalid one before it is said, and
        // one left last fails the load at its end.
        if (context->port_invalid)
            load_warning(c, *context, "Invalid TcpPort \"%s\" at %s: ignored, a later TcpPort replaces it",
                         context->invalid_port.c_str(), context->invalid_port_where.c_str());
        context->port_invalid = port == 0;
        if (port != 0) {
            c.tcp_port = port;
            return 1;
        }
        context->invalid_port = value;
        context->invalid_port_where =
            "line " + std::to_string(context->entry_line) + " of " + (current_file(context) ? current_file(context) : "");
        return 1;
    }
    if (equals_nocase(key, "debug")) {
        c.debug_flag = parse_int_saturated(value);
        // Read as far as its digits go, as it always was; but a value that
        // is no whole number is said, as for every other number setting.
        long long whole = 0;
        if (!parse_setting_number(value, INT_MIN, INT_MAX, &whole) && current_file(context))
            load_warning(c, *context, "Debug \"%s\" at line %d of %s is not a whole number: read as %d", value,
                         context->entry_line, current_file(context), c.debug_flag);
        return 1;
    }
    // A misspelt key would otherwise leave its default in force unseen.
    if (const char* file = current_file(context))
        load_warning(c, *context, "Unknown key \"%s\" in [behavior] of %s: ignored", key, file);
    return 1;
}

// 0 for a name too long to keep whole: the load fails.
int apply_handler_entry(Config& c, const char* key, const char* value, loadContext* context) {
    if (c.debug_flag) load_log(c, "Adding new document handler: %s", key);
    if (std::strlen(key) > kMaxHandlerName) return refuse_past_bound(c, context, "Handler name", key, kMaxHandlerName);
    // Its section would be read as the fixed one: its login would go there.
    for (const char* fixed : {"behavior", "handlers", "mime_types", "content_types", "db_platforms", "db_platform"}) {
        if (!equals_nocase(key, fixed)) continue;
        char text[1200];
        format_text(text, sizeof(text),
                    "Handler name \"%s\" (line %d of %s) is the name of a fixed section; the configuration is "
                    "refused.",
                    key, context ? context->entry_line : 0, current_file(context) ? current_file(context) : "");
        return refuse_entry(c, context, text);
    }
    char known[64];
    // Lookups find the first entry: a second one would be dead unseen.
    if (get_handler_module(c, key, known, sizeof(known)) && current_file(context))
        load_warning(c, *context, "Handler \"%s\" is listed twice (line %d of %s): the first entry counts", key,
                     context->entry_line, current_file(context));
    add_document_handler(c, key, value);
    // Found at load rather than by the handler's first request.
    if (const char* file = current_file(context))
        if (module_known(value) == 0)
            load_warning(c, *context, "Unknown module \"%s\" for handler \"%s\" in %s", value, key, file);
    return 1;
}

// A media type or pattern too long to keep whole is skipped, and said so.
void warn_media_type_skipped(Config& c, const char* section, const char* key, const char* value,
                             loadContext* context) {
    if (const char* file = current_file(context)) {
        load_warning(c, *context, "Entry \"%s = %s\" in [%s] at line %d of %s is longer than %zu characters: skipped",
                     key, value, section, context->entry_line, file, kMaxMediaType);
        return;
    }
    load_log(c, "Entry \"%s = %s\" in [%s] is longer than %zu characters: skipped", key, value, section,
             kMaxMediaType);
}

void apply_mime_type_entry(Config& c, const char* key, const char* value, loadContext* context) {
    if (c.debug_flag) load_log(c, "Adding new mime type: %s", key);
    // Cut, it would be another extension.
    if (std::strlen(key) > kMaxExtension) {
        if (const char* file = current_file(context))
            load_warning(c, *context, "Extension \"%s\" in [mime_types] at line %d of %s is longer than %zu "
                         "characters: skipped", key, context->entry_line, file, kMaxExtension);
        else
            load_log(c, "Extension \"%s\" in [mime_types] is longer than %zu characters: skipped", key, kMaxExtension);
        return;
    }
    if (!add_mime_type(c, key, value)) warn_media_type_skipped(c, "mime_types", key, value, context);
}

// A text kept cut to its field, as the record's layout has it: said, so
// that no cut is silent.
void warn_cut(Config& c, loadContext* context, const char* section, const char* key, const char* what,
              const char* text, std::size_t bound) {
    if (std::strlen(text) <= bound) return;
    if (const char* file = current_file(context))
        load_warning(c, *context,
                     "Entry \"%s\" in [%s] at line %d of %s: its %s is longer than %zu characters and is cut", key,
                     section, context->entry_line, file, what, bound);
    else
        load_log(c, "Entry \"%s\" in [%s]: its %s is longer than %zu characters and is cut", key, section, what,
                 bound);
}

void apply_content_type_entry(Config& c, const char* key, const char* value, loadContext* context) {
    if (c.debug_flag) load_log(c, "Adding new content type: %s", key);
    warn_cut(c, context, "content_types", key, "class", value, sizeof(contentTypeEntry::content_class) - 1);
    if (!add_content_type(c, key, value)) warn_media_type_skipped(c, "content_types", key, value, context);
}

// 0 when the section names no handler: the load fails.
int apply_module_entry(Config& c, const char* key, const char* value, const char* section, loadContext* context) {
    char module[64];
    if (!get_handler_module(c, section, module, sizeof(module))) {
        char text[1200];
        // Where, when a file is read: a misspelt header may sit in any include.
        if (const char* file = current_file(context))
            format_text(text, sizeof(text), "Undefined module/section: %s (line %d of %s)", section, context->line,
                        file);
        else
            format_text(text, sizeof(text), "Undefined module/section: %s", section);
        if (context) load_failure(c, *context, context->open_files.size(), text);
        else load_log(c, "%s", text);
        return 0;
    }
    if (c.debug_flag) load_log(c, "Adding new module configuration entry for module %s: %s", section, key);
    // A login line nobody reads leaves its handler open: a key that begins
    // with "Auth" is one of the three, or the load fails.
    if (starts_with_nocase(key, "Auth") && !equals_nocase(key, "AuthType") && !equals_nocase(key, "AuthUsername") &&
        !equals_nocase(key, "AuthPassword")) {
        char text[1200];
        format_text(text, sizeof(text),
                    "Unknown login key \"%s\" in [%s] (line %d of %s); the configuration is refused.", key, section,
                    context ? context->entry_line : 0, current_file(context) ? current_file(context) : "");
        return refuse_entry(c, context, text);
    }
    // The request's resource name holds 63 characters, as [behavior]'s.
    if (equals_nocase(key, "DefaultResource") && std::strlen(value) >= sizeof(c.default_resource))
        return refuse_past_bound(c, context, "DefaultResource", value, sizeof(c.default_resource) - 1);
    // A static handler's default type follows the rule of [mime_types].
    if (equals_nocase(key, "DefaultMime") && std::strlen(value) > kMaxMediaType) {
        warn_media_type_skipped(c, section, key, value, context);
        return 1;
    }
    add_module_setting(c, section, key, value);
    return 1;
}

// context: the files being loaded, whose warnings name the file (null: an
// entry applied alone, with no file to name).
int apply_entry(Config& c, const char* key, const char* value, const char* section, loadContext* context) {
    if (!key) key = "";
    if (!value) value = "";
    if (!section) section = "";
    trace_entry(c, key, value, section);

    if (equals_nocase(section, "behavior")) return apply_behavior_entry(c, key, value, context);
    if (equals_nocase(section, "handlers")) return apply_handler_entry(c, key, value, context);
    if (equals_nocase(section, "mime_types")) {
        apply_mime_type_entry(c, key, value, context);
        return 1;
    }
    if (equals_nocase(section, "content_types")) {
        apply_content_type_entry(c, key, value, context);
        return 1;
    }
    // Section words count whole: "[handlersx]" is a handler's section.
    if (equals_nocase(section, "db_platforms")) {
        if (c.debug_flag) load_log(c, "Adding new platform type: %s", key);
        warn_cut(c, context, "db_platforms", key, "code", key, sizeof(platformTypeEntry::code) - 1);
        warn_cut(c, context, "db_platforms", key, "description", value, sizeof(platformTypeEntry::description) - 1);
        add_platform_type(c, key, value);
        return 1;
    }
    if (equals_nocase(section, "db_platform")) {
        if (c.debug_flag) load_log(c, "Adding platform parameter: %s", key);
        warn_cut(c, context, "db_platform", key, "name", key, sizeof(platformParamEntry::name) - 1);
        add_platform_param(c, key, value);
        return 1;
    }
    return apply_module_entry(c, key, value, section, context);
}

}  // namespace

int import_module_settings(Config& c, const char* section, const char* parent) {
    return copy_module_settings(c, parent, section);
}
