// The database page's install branch: runs the chosen platform's install
// commands with the "dbc" settings and the install form's values, shows each
// command (passwords left out) with its output, and asks the database side
// for the installed software's version.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "core/coding.h"
#include "core/config.h"
#include "core/log.h"
#include "core/records.h"
#include "core/request.h"
#include "core/secrets.h"
#include "core/strings.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

constexpr int kCommandChars = 2049;

// The values an install command is filled with.
struct installValues {
    dbParams* settings;
    const char* package;  // short form of the package folder (empty: none)
    const char* dm_username;
    const char* dm_password;
    const char* dm_acct_name;
    const char* dm_acct_pass;
};

// One install command ready to start.
struct installCommand {
    std::string line;     // what the process layer starts
    std::string input;    // standard input of an echo split
    bool piped = false;
    std::string display;  // the whole command with its passwords left out
    std::string shown;    // the line started, as display shows it
};

// The text with its tags filled; false when a value did not fit.
bool fill_text(const char* resolved, const installValues& v, std::string* out) {
    char text[kCommandChars];
    copy_string(resolved, text, sizeof(text));
    const bool fits = std::strlen(resolved) < sizeof(text) &&
                      substitute_db_tags(text, sizeof(text), v.settings, v.package, v.dm_username, v.dm_password,
                                         v.dm_acct_name, v.dm_acct_pass, nullptr) == 1;
    *out = text;
    return fits;
}

// The command line, filled one argument at a time: a value stays inside its
// argument, quotes and backslashes included.
bool fill_line(const std::string& program_text, const installValues& v, std::string* line) {
    return fill_command_arguments(
        program_text.c_str(), [&](std::string* argument) { return fill_text(argument->c_str(), v, argument); }, {},
        kCommandChars - 1, line);
}

// The template's optional sections are resolved with chosen (the values the
// command runs with), and its tags filled with v. fits: false when a filled
// piece is longer than a command may be.
installCommand prepare_command(const char* template_text, const installValues& v, const installValues& chosen,
                               bool* fits = nullptr) {
    installCommand command;
    char resolved[kCommandChars];
    copy_string(template_text, resolved, sizeof(resolved));
    const bool resolved_whole =
        resolve_optional_sections(resolved, sizeof(resolved), chosen.settings, chosen.package, chosen.dm_username,
                                  chosen.dm_password, chosen.dm_acct_name, chosen.dm_acct_pass, nullptr) == 1;
    // The echo split reads the template's own text: its quotes and its "\n"
    // escapes are the command's, never a value's.
    std::string program_text = resolved;
    std::string input_text;
    command.piped = split_echo_command(resolved, &program_text, &input_text) == 1;

    std::unique_ptr<dbParams> shown_settings = without_password(*v.settings);
    installValues shown = v;
    shown.settings = shown_settings.get();
    shown.dm_password = "";
    shown.dm_acct_pass = "";
    bool all_fit = resolved_whole;
    all_fit = fill_line(program_text, v, &command.line) && all_fit;
    all_fit = fill_line(program_text, shown, &command.shown) && all_fit;
    if (command.piped) all_fit = fill_text(input_text.c_str(), v, &command.input) && all_fit;
    all_fit = fill_text(resolved, shown, &command.display) && all_fit;
    if (fits) *fits = all_fit;
    return command;
}

// A value typed into the form stands for itself only: it may neither choose
// another program nor add or remove arguments. Compared against the same
// command filled with a plain word for every typed value.
bool keeps_its_arguments(const installCommand& real, const installCommand& plain) {
    if (real.piped != plain.piped) return false;
    std::vector<std::string> a = split_command_line(real.line.c_str());
    std::vector<std::string> b = split_command_line(plain.line.c_str());
    if (a.size() != b.size()) return false;
    return a.empty() || a[0] == b[0];
}

// The form's values as plain words: an empty one stays empty unless
// empty_too, which shows where an empty value would leave its argument out
// (and the next one would move into its place).
installValues plain_values(const databasePageState* state, const char* package_short, dbParams* plain_settings,
                           bool typed_acct_path, bool empty_too) {
    auto word = [empty_too](const char* typed) { return typed[0] != '\0' || empty_too ? "x" : ""; };
    if (typed_acct_path) {
        copy_string(word(plain_settings->dbAcctPath), plain_settings->dbAcctPath, 1024);
        plain_settings->dbAcctPathShort[0] = '\0';
    }
    return installValues{plain_settings,           word(package_short),        word(state->dm_username),
                         word(state->dm_password), state->dm_acct_name,        word(state->dm_acct_pass)};
}

// The package folder or account path as typed, without trailing separators.
void take_folder_field(const char* raw, char* out, int capacity) {
    copy_string(raw, out, capacity);
    drop_trailing_separators(out);
}

// Takes the install form's fields into the page's state. package_short gets
// the package folder when it exists; true when an account path was typed.
bool read_install_form(httpRequest* req, databasePageState* state, char* package_short, int capacity) {
    dbParams* settings = &state->settings;
    char raw[1024];
    get_request_param("db_package", raw, sizeof(raw), req);
    take_folder_field(raw, state->package, sizeof(state->package));
    if (path_exists(state->package)) copy_string(state->package, package_short, capacity);

    const bool typed_acct_path = get_request_param("dbacctpath", raw, sizeof(raw), req) != 0;
    if (typed_acct_path) {
        take_folder_field(raw, settings->dbAcctPath, sizeof(settings->dbAcctPath));
        settings->dbAcctPathShort[0] = '\0';
    }
    get_request_param("dm_username", state->dm_username, sizeof(state->dm_username), req);
    // The page never shows a password, so an empty field keeps the platform's default.
    for (auto [name, field] : {std::pair<const char*, char*>{"dm_password", state->dm_password},
                               std::pair<const char*, char*>{"dm_acct_pass", state->dm_acct_pass}}) {
        if (get_request_param(name, raw, sizeof(raw), req) && raw[0] != '\0') copy_string(raw, field, 1024);
    }
    get_request_param("dm_behavior", state->dm_behavior, sizeof(state->dm_behavior), req);
    return typed_acct_path;
}

// Every value an install command may be filled with passes the check a
// Save makes; false and the message naming the first that does not.
bool check_install_values(databasePageState* state) {
    char* message = state->message;
    const int capacity = sizeof(state->message);
    if (!check_storable_settings(state->settings, message, capacity)) return false;
    const struct {
        const char* name;
        const char* value;
    } fields[] = {
        {"db_package", state->package},     {"dm_username", state->dm_username},
        {"dm_password", state->dm_password}, {"dm_acct_name", state->dm_acct_name},
        {"dm_acct_pass", state->dm_acct_pass},
    };
    for (const auto& f : fields)
        if (!check_stored_field(f.name, f.value, message, capacity)) return false;
    return true;
}

// The settings and the platform's required files; 0 and the message when
// one is missing.
int check_install_settings(const Config& config, databasePageState* state) {
    int ok = check_required_params(&state->settings, state->message, sizeof(state->message));
    char files[1024];
    if (ok && get_platform_param(config, "install_files", files, sizeof(files)))
        ok = check_install_files(&state->settings, files, state->package, state->message, sizeof(state->message));
    return ok;
}

// Fills the platform's install commands, in order, into commands. Every one
// is prepared and checked before the first one runs: 0 and the message for
// the first whose arguments the typed values would change.
int prepare_install_commands(const Config& config, databasePageState* state, const char* package_short,
                             bool typed_acct_path, std::vector<installCommand>* commands) {
    dbParams* settings = &state->settings;
    const installValues values{settings,           package_short,           state->dm_username,
                               state->dm_password, state->dm_acct_name,     state->dm_acct_pass};
    auto plain_settings = std::make_unique<dbParams>(*settings);
    auto filled_settings = std::make_unique<dbParams>(*settings);
    const installValues plain = plain_values(state, package_short, plain_settings.get(), typed_acct_path, false);
    const installValues filled = plain_values(state, package_short, filled_settings.get(), typed_acct_path, true);

    int ok = 1;
    for (int n = 1; n <= 9; ++n) {
        char name[32];
        char template_text[1024];
        format_text(name, sizeof(name), "install_command%d", n);
        if (!get_platform_param(config, name, template_text, sizeof(template_text))) break;
        bool fits = true;
        commands->push_back(prepare_command(template_text, values, values, &fits));
        if (ok && !fits) {
            ok = 0;
            format_text(state->message, sizeof(state->message),
                        "Installation command %d does not fit in %d bytes once filled with the values entered; "
                        "nothing was run.",
                        n, kCommandChars - 1);
        } else if (ok && !keeps_its_arguments(commands->back(), prepare_command(template_text, plain, values))) {
            ok = 0;
            format_text(state->message, sizeof(state->message),
                        "The values entered would change the arguments of installation command %d.", n);
        } else if (ok && !keeps_its_arguments(commands->back(), prepare_command(template_text, filled, values))) {
            ok = 0;
            format_text(state->message, sizeof(state->message),
                        "A value left empty would leave out an argument of installation command %d.", n);
        }
    }
    return ok;
}

// Why command number failed, in state->message: it could not start, ran
// out of time (failure), or ended with another exit status than 0.
void name_failed_command(databasePageState* state, int number, const installCommand& command, int result,
                         int exit_code, int start_error, const std::string& failure) {
    const std::vector<std::string> words = split_command_line(command.shown.c_str());
    const std::string program = words.empty() ? command.shown : words[0];
    if (result == CHILD_RUN_NOT_STARTED)
        format_text(state->message, sizeof(state->message), "Installation command %d (%s) could not be started: %s.",
                    number, program.c_str(), std::strerror(start_error));
    else if (result == CHILD_RUN_TIMED_OUT)
        copy_string(failure.c_str(), state->message, sizeof(state->message));
    else
        format_text(state->message, sizeof(state->message),
                    "Installation command %d (%s) failed with exit status %d.", number, program.c_str(),
                    exit_code);
}

// Runs the commands in order, each shown with its output in results (the
// passwords masked). 0 and the message naming the command when one could
// not start, failed or ran out of time, which ends the run: the later
// commands build on it.
int run_install_commands(databasePageState* state, const std::vector<installCommand>& commands,
                         resultsBox* results) {
    dbParams* settings = &state->settings;
    forget_db_environments();
    std::shared_ptr<const dbEnvironment> environment = apply_db_environment(settings);
    const std::string working_dir = db_working_dir(settings, config_debug_level() != 0);
    int number = 0;
    for (const installCommand& command : commands) {
        ++number;
        append_result(results, "<br>" + html_escape(command.display.c_str()) + "<br>");
        if (config_debug_level()) write_log(command.display.c_str());
        childRun run;
        run.command_line = command.line.c_str();
        run.shown = command.shown.c_str();
        run.input = command.piped ? command.input.c_str() : nullptr;
        run.input_length = command.input.size();
        run.working_dir = working_dir.empty() ? nullptr : working_dir.c_str();
        run.environment = environment ? environment->envp() : nullptr;
        run.seconds = settings->dbTimeout;
        int exit_code = -1;
        run.exit_code = &exit_code;
        int start_error = 0;
        run.start_error = &start_error;
        std::string failure;
        const int result = run_child_lines(run, [&](const char* line) {
            if (line[0] == '\0') return true;
            const std::string shown = mask_values(
                line, {settings->dbPassword, state->dm_password, state->dm_acct_pass});
            append_result(results, html_escape(shown.c_str()) + "<br>");
            return true;
        }, &failure);
        if (result == CHILD_RUN_STOPPED || (result == CHILD_RUN_ENDED && exit_code == 0)) continue;
        // A command that failed, or could not start, fails the install: the
        // later ones build on it, and a version an earlier install left
        // proves nothing.
        name_failed_command(state, number, command, result, exit_code, start_error, failure);
        write_log(state->message);
        append_result(results, html_escape(state->message) + "<br>");
        return 0;
    }
    return 1;
}

// Asks the database side for the installed software's version; 0 and the
// message when it cannot tell.
int ask_installed_version(databasePageState* state, char* version, int capacity) {
    std::string failure;
    const int ok = check_app_installer(&state->settings, version, capacity, &failure);
    if (!ok)
        copy_string(failure.empty() ? "Unknown error, see the results window for more information."
                                    : failure.c_str(),
                    state->message, sizeof(state->message));
    return ok;
}

// The page's install tags: the verdict, the results and the package's pages.
void fill_install_page(const databasePageState* state, const char* version, const resultsBox& results,
                       swapTag* list) {
    if (state->ok) {
        char box[512];
        format_text(box, sizeof(box),
                    "<div class=\"status green\"> <p>Thank you, the skelvane software has been successfully "
                    "installed.<br><b>(Version: %s)</b></p></div>",
                    html_escape(version).c_str());
        add_swap_markup("[PASSFAIL]", box, list);
    } else {
        add_swap_markup("[PASSFAIL]", error_box(state->message).c_str(), list);
    }
    if (results.empty())
        add_swap_tag("[RESULTS_DIV]", " ", 1, list);
    else
        add_swap_markup("[RESULTS_DIV]", results_block(results.text()).c_str(), list);
    if (state->package[0] != '\0') {
        add_swap_tag_file("[DBCONFIG]", state->package, "dbconfig.html", nullptr, list);
        add_swap_tag_file("[DBHELP]", state->package, "dbhelp.html", nullptr, list);
    } else {
        add_swap_tag("[DBCONFIG]", " ", 1, list);
        add_swap_tag("[DBHELP]", " ", 1, list);
    }
    add_swap_tag("[DBINSTALL]", "<div class=\"ok_to_install\"></div>", -1, list);
}

}  // namespace

int split_echo_command(const char* command, std::string* program, std::string* input) {
    if (!command || std::strncmp(command, "echo ", 5) != 0) return 0;
    std::string written;
    char quote = 0;
    const std::size_t length = std::strlen(command);
    for (std::size_t i = 5; i < length; ++i) {
        const char c = command[i];
        if (quote && c == quote) {
            quote = 0;
        } else if (!quote && (c == '"' || c == '\'')) {
            quote = c;
        } else if (c == '\\' && quote != '\'') {
            if (i + 1 >= length) break;  // a backslash at the very end is dropped
            const char d = command[++i];
            written += d == 'n' ? '\n' : (d == 'r' ? '\r' : d);
        } else if (c == '|' && !quote) {
            while (!written.empty() && written.back() == ' ') written.pop_back();
            const char* rest = command + i + 1;
            while (*rest == ' ') ++rest;
            if (program) *program = rest;
            if (input) *input = written;
            return 1;
        } else {
            written += c;
        }
    }
    return 0;
}

int check_install_files(dbParams* settings, const char* files, const char* package, char* message, int capacity) {
    const int items = count_char(files, ',') + 1;
    char item[1024];
    for (int i = 1; i <= items; ++i) {
        copy_field_cleared(files, ',', i, item, sizeof(item));
        trim(item);
        substitute_db_tags(item, sizeof(item), settings, package ? package : "", nullptr, nullptr, nullptr,
                           nullptr, nullptr);
        if (item[0] == '\0') continue;
        int error = 0;
        if (path_kind(item) == PATH_MISSING)
            error = errno;
        else if (item[0] != '/')
            error = EINVAL;  // found, but only relative to wherever the server runs
        if (error != 0) {
            format_text(message, capacity,
                        "File required for software installation is missing or cannot be accessed: \"%s\"; "
                        "error code %d.",
                        item, error);
            return 0;
        }
    }
    return 1;
}

int install_database_software(httpRequest* req, databasePageState* state, swapTag* list) {
    char package_short[1024] = "";
    const bool typed_acct_path = read_install_form(req, state, package_short, sizeof(package_short));

    std::shared_ptr<const Config> config = console_config(req);
    resultsBox results;
    char version[33] = "";
    state->ok = check_install_values(state) && check_install_settings(*config, state);
    if (state->ok) {
        write_log("Installing database packages.");
        if (std::strcmp(state->dm_behavior, "logto") == 0) state->dm_acct_name[0] = '\0';
        std::vector<installCommand> commands;
        state->ok = prepare_install_commands(*config, state, package_short, typed_acct_path, &commands);
        if (state->ok) state->ok = run_install_commands(state, commands, &results);
        if (state->ok) state->ok = ask_installed_version(state, version, sizeof(version));
    }
    fill_install_page(state, version, results, list);
    return 1;
}
