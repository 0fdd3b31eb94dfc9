// The "dbc" handler's settings as the console reads them, and the catalogue
// programs (KXAPPS.STATUS, KXAPPS.INSTALLER) run through its database
// command.
#include <cstring>
#include <memory>
#include <string>

#include "console/console.h"
#include "core/config.h"
#include "core/log.h"
#include "core/records.h"
#include "core/secrets.h"
#include "core/strings.h"
#include "platform/process.h"

// Returns 0 when the settings are usable, otherwise a score. An empty dbType adds 10 and a missing
// binary adds 1, and either returns at once. For example, both missing gives 11. Only when both
// are present are the required parameters checked, adding 1 if they fail.
int load_dbc_params(const Config& config, dbParams* p) {
    // The connector's own reading, defaults and bounds: the console runs the
    // same program with the same settings.
    *p = connector_settings(config, kDbcSection)->params;
    // Installers and status queries get the console's own bound, which is
    // never "none": the console's lock waits for them.
    p->dbTimeout = console_run_seconds(config);
    // The catalogue runs pass no request variables.
    p->dbVarMode = 0;
    p->cTypeIsStart = 0;
    int score = 0;
    if (p->dbType[0] == '\0') score += 10;
    if (!path_exists(p->dbBinary)) score += 1;
    if (score != 0) return score;
    if (!check_required_params(p, nullptr, 0)) score += 1;
    return score;
}

// Splits at the first colon, and a line without one puts the whole line in both key and value. For
// example, ` "INSTALLER-VERSION" : "2.1" ` gives key INSTALLER-VERSION and value 2.1.
void parse_catalogue_line(const char* line, char* key, int key_capacity, char* value, int value_capacity) {
    const char* colon = std::strchr(line, ':');
    if (colon) {
        std::string before(line, static_cast<std::size_t>(colon - line));
        copy_string(before.c_str(), key, key_capacity);
        copy_string(colon + 1, value, value_capacity);
    } else {
        copy_string(line, key, key_capacity);
        copy_string(line, value, value_capacity);
    }
    // The second trim drops any spaces that the removed quotes had enclosed.
    for (char* text : {key, value}) {
        trim(text);
        strip_quotes(text);
        trim(text);
    }
}

// Optional sections are resolved over the whole template first. Tags are then filled in each
// argument on its own, and the arguments are joined into line within kMaxCommandBytes.
bool catalogue_command(dbParams* params, const char* command_text, std::string* line) {
    if (params->dbCommand[0] == '\0') return false;
    char resolved[1024];
    copy_string(params->dbCommand, resolved, sizeof(resolved));
    // Unresolved, the command is not run: the caller names it.
    if (!resolve_optional_sections(resolved, sizeof(resolved), params, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   command_text))
        return false;
    return fill_command_arguments(
        resolved,
        [&](std::string* argument) {
            char text[1024];
            copy_string(argument->c_str(), text, sizeof(text));
            // The size test comes first, so a copy cut at 1024 bytes is never filled and passed
            // off as the argument.
            const bool fits = argument->size() < sizeof(text) &&
                              substitute_db_tags(text, sizeof(text), params, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, command_text) == 1;
            *argument = text;
            return fits;
        },
        split_command_line(command_text), kMaxCommandBytes, line);
}

int run_catalogue(dbParams* params, const char* command_text, bool log_always,
                  const std::function<bool(const char* line)>& on_line, std::string* failure) {
    std::string command;
    if (!catalogue_command(params, command_text, &command)) {
        // An empty database command fails silently; any other failure is logged and handed back
        // through failure.
        if (params->dbCommand[0] != '\0') {
            const std::string refusal = "The database command for " + std::string(command_text) +
                                        " does not fit in " + std::to_string(kMaxCommandBytes) +
                                        " bytes once filled with the saved settings; nothing was run.";
            write_log(refusal.c_str());
            if (failure) *failure = refusal;
        }
        return CHILD_RUN_NOT_STARTED;
    }
    // The local shared_ptr keeps the environment alive until run_child_lines returns, since
    // run.environment only points into it.
    std::shared_ptr<const dbEnvironment> environment = apply_db_environment(params);

    const std::string working_dir = db_working_dir(params, config_debug_level() != 0);

    // Only the masked form is logged or shown. The child gets the real command, and log_always
    // logs it whatever the debug level.
    const std::string shown = mask_secrets(command.c_str(), params);
    if (log_always) {
        write_log(shown.c_str());
    } else if (config_debug_level()) {
        write_logf("Actual database command for %s:", command_text);
        write_log(shown.c_str());
    }
    childRun run;
    run.command_line = command.c_str();
    run.shown = shown.c_str();
    run.working_dir = working_dir.empty() ? nullptr : working_dir.c_str();
    run.environment = environment ? environment->envp() : nullptr;
    run.seconds = params->dbTimeout;
    return run_child_lines(run, on_line, failure);
}

int check_app_installer(dbParams* params, char* version, int capacity, std::string* failure) {
    write_log("check_app_installer 01\n");
    if (version && capacity > 0) std::memset(version, 0, static_cast<std::size_t>(capacity));
    char key[1024];
    char value[1024];
    // The callback returns true to keep reading and false to stop at the first INSTALLER-VERSION
    // line, copying its value into version.
    const int result = run_catalogue(params, "KXAPPS.STATUS", true, [&](const char* line) {
        parse_catalogue_line(line, key, sizeof(key), value, sizeof(value));
        if (std::strcmp(key, "INSTALLER-VERSION") != 0) return true;
        if (version && capacity > 0) copy_string(value, version, capacity);
        return false;
    }, failure);
    // Only a run stopped by the callback counts as found, so a run that ends without the line
    // returns 0 and leaves version empty.
    return result == CHILD_RUN_STOPPED ? 1 : 0;
}

std::string shown_db_command(const dbParams* params, const char* command_text) {
    // The command is built from a copy without the password, so the text returned for display
    // cannot carry it.
    std::unique_ptr<dbParams> shown = without_password(*params);
    std::string command;
    catalogue_command(shown.get(), command_text, &command);
    return command;
}
