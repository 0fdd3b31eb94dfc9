// The apps page: lists the applications that the database side reports and
// installs an application package from a path on the server.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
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

const char unconfigured_box[] =
    "<div class=\"status red\"> <p>An error has occurred, please contact your administrator.<br><b>(Database "
    "has not been configured)</b></p></div>";
const char unconfigured_row[] =
    "<tr><td colspan=\"3\" align=\"center\"><b><br>Database not configured<br><br></b></td></tr>";
// The status program could not be built or started.
const char problem_row[] =
    "<tr><td colspan=\"3\" align=\"center\"><b><br>Configuration or System problem<br><br></b></td></tr>";
const char empty_table_row[] =
    "<tr><td align=\"center\" colspan=\"3\"><br><b>No Applications Installed</b><br><br></tr></tr>";

// The server's own files in the config folder: a package never replaces them
// (the main configuration would include itself).
const char* const server_files[] = {"admin_password.conf", "dbc_database.conf", "kx_appsvr.conf"};

// The longest TITLE and VERSION a package may give.
constexpr std::size_t kMaxTitleBytes = 128;
constexpr std::size_t kMaxVersionBytes = 32;

// What the package's description gives.
struct packageInfo {
    std::string title;
    std::string version;
    std::string handler;
    std::string handler_file;
};

// One install: what it gathered for the results window, and why it failed.
struct appInstall {
    resultsBox results;
    std::string message;
    packageInfo info;
    std::string handler_text;  // the handler file, taken out of the served folder
    int seconds = 0;  // the bound of each program run
    void add(const std::string& text_piece) { append_result(&results, text_piece); }
};

std::string strip_line_end(const char* line) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

bool has_control_byte(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A folder name below docroot and a part of the installer's path.
bool is_handler_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// A plain file name in the config folder, included by the main configuration.
bool is_handler_file_name(const std::string& name) {
    if (name.size() > 64 || name == "." || name == ".." || has_control_byte(name)) return false;
    if (name.find_first_of("\\/:\"") != std::string::npos) return false;
    for (const char* own : server_files)
        if (name == own) return false;
    return true;
}

bool description_complete(const packageInfo& info) {
    if (info.title.empty() || info.version.empty() || !is_handler_name(info.handler)) return false;
    if (has_control_byte(info.title) || has_control_byte(info.version)) return false;
    return info.handler_file.empty() || is_handler_file_name(info.handler_file);
}

// What an install leaves in its handler folder to say which package made it
// (a dot file, which the static module never serves).
const char owner_file[] = ".installed-package";

// A member of the archive may only land in the package's own folder; the
// description itself may stand at the top. No member may stand for the
// folder's marker: only the install writes it.
bool member_allowed(std::string name, const std::string& handler) {
    while (!name.empty() && name[0] == '/') name.erase(0, 1);
    while (name.compare(0, 2, "./") == 0) {
        name.erase(0, 2);
        while (!name.empty() && name[0] == '/') name.erase(0, 1);
    }
    if (name.empty() || name == ".") return true;
    if (name == ".pkginfo") return true;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        if (name.compare(start, end - start, owner_file) == 0 && end - start == sizeof owner_file - 1) return false;
        start = end + 1;
    }
    std::size_t slash = name.find('/');
    return name.substr(0, slash) == handler;
}

// True when the configuration file already holds the include line for name,
// as the reader would take it.
bool already_included(const char* path, const std::string& name) {
    std::string text;
    if (read_regular_file(path, &text) != 0) return false;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        std::vector<char> buffer(line.begin(), line.end());
        buffer.push_back('\0');
        trim(buffer.data());
        const char* blank = std::strchr(buffer.data(), ' ');
        if (!blank) continue;
        std::string word(buffer.data(), static_cast<std::size_t>(blank - buffer.data()));
        if (!starts_with_nocase(word.c_str(), "%include_config")) continue;
        std::vector<char> argument(blank + 1, blank + std::strlen(blank) + 1);
        trim(argument.data());
        strip_quotes(argument.data());
        trim(argument.data());
        if (name == argument.data()) return true;
    }
    return false;
}

// The "kxappsvr" tool command line; false when the program or the package
// path would not reach the tool as one argument of its own.
bool tool_command(const std::string& arguments, const std::string& package,
                  std::string* command) {
    const std::string program = install_folder_file("bin/kxappsvr");
    // An installation folder with blanks stays one argument.
    const bool blanks = program.find_first_of(" \t") != std::string::npos;
    *command = (blanks ? "\"" + program + "\"" : program) + " " + arguments;
    const std::vector<std::string> words = split_command_line(command->c_str());
    if (words.empty() || words[0] != program) return false;
    for (const std::string& argument : words)
        if (argument == package) return true;
    return false;
}

// Runs a tool command; false with the install's message when it did not
// start (start_message) or overstayed.
bool run_tool(const std::string& command, appInstall* run, const char* start_message,
              const std::function<bool(const char* line)>& on_line) {
    childRun child;
    child.command_line = command.c_str();
    child.seconds = run->seconds;
    std::string failure;
    const int result = run_child_lines(child, on_line, &failure);
    if (result == CHILD_RUN_NOT_STARTED) {
        run->message = start_message;
        return false;
    }
    if (result == CHILD_RUN_TIMED_OUT) {
        run->message = failure;
        return false;
    }
    return true;
}

bool read_description(const std::string& package, appInstall* run) {
    std::string command;
    tool_command("readpkg \"" + package + "\"", package, &command);
    run->add(html_escape(command.c_str()) + "<br>");
    debug_logf("Reading Package");
    debug_logf("%s", command.c_str());
    char key[1024];
    char value[1024];
    const bool ran = run_tool(command, run, "", [&](const char* line) {
        if (line[0] != '\0') run->add(html_escape(line) + "<br>");
        parse_catalogue_line(line, key, sizeof(key), value, sizeof(value));
        if (std::strcmp(key, "TITLE") == 0)
            run->info.title = value;  // never cut: a longer title is refused
        else if (std::strcmp(key, "VERSION") == 0)
            run->info.version = value;
        else if (std::strcmp(key, "HANDLER-NAME") == 0)
            run->info.handler = value;  // never cut: a longer name is refused
        else if (std::strcmp(key, "INSTALL-HANDLER-FILE") == 0)
            run->info.handler_file = value;
        return true;
    });
    if (!ran) {
        if (run->message.empty()) run->message = std::string("ReadPKG Error: ") + std::strerror(errno);
        return false;
    }
    if (!description_complete(run->info)) {
        run->message = "Incomplete package data file.";
        return false;
    }
    // The configuration names the handler: a longer name would fail every
    // load from the next one on.
    if (run->info.handler.size() > kMaxHandlerName) {
        run->message = "The package's HANDLER-NAME '" + run->info.handler + "' is longer than " +
                       std::to_string(kMaxHandlerName) + " characters; nothing was installed.";
        return false;
    }
    // Cut, two packages would look the same (and a character of UTF-8
    // could be split): a longer one is refused by name.
    for (const auto& [key, text, bound] : {std::tuple<const char*, const std::string*, std::size_t>{
                                               "TITLE", &run->info.title, kMaxTitleBytes},
                                           {"VERSION", &run->info.version, kMaxVersionBytes}}) {
        if (text->size() <= bound) continue;
        run->message = "The package's " + std::string(key) + " is longer than " + std::to_string(bound) +
                       " bytes; nothing was installed.";
        return false;
    }
    return true;
}

// Lists the archive first: every member must lie in the package's folder.
bool check_members(const std::string& package, appInstall* run) {
    std::string command;
    tool_command("unarchive -l -i \"" + package + "\"", package, &command);
    bool listed = false;
    std::string refused;
    std::string output;
    if (!run_tool(command, run, "UnArchive Error: See results window for more information", [&](const char* line) {
            std::string text = strip_line_end(line);
            if (text.empty()) return true;
            output += html_escape(text.c_str()) + "<br>";
            if (text == "Archive file was listed successfully") listed = true;
            std::string name;
            if (text.compare(0, 2, "d ") == 0) {
                name = text.substr(2);
            } else if (text.compare(0, 2, "f ") == 0) {
                std::size_t size_at = text.rfind(" (");
                name = text.substr(2, size_at == std::string::npos || size_at < 2 ? std::string::npos : size_at - 2);
            } else {
                return true;
            }
            if (refused.empty() && !member_allowed(name, run->info.handler)) refused = name;
            return true;
        }))
        return false;
    if (!listed) {
        run->add("<br>" + html_escape(command.c_str()) + "<br>" + output);
        run->message = "Unable to extract archive.  See results window for more information.";
        return false;
    }
    if (!refused.empty()) {
        run->message = "Package member outside its handler folder: '" + refused + "'.";
        return false;
    }
    return true;
}

std::string owner_name(const packageInfo& info) { return "TITLE: " + info.title + "\nHANDLER-NAME: " + info.handler + "\n"; }

// The marker also names the handler file the package made, so that its
// reinstall may replace that file and no other.
std::string owner_text(const packageInfo& info) {
    std::string text = owner_name(info);
    if (!info.handler_file.empty()) text += "HANDLER-FILE: " + info.handler_file + "\n";
    return text;
}

// What the package's folder says of the package that made it ("" when
// nothing does).
std::string folder_owner(const packageInfo& info) {
    std::string owner;
    const std::string marker = install_folder_file("docroot/" + info.handler + "/" + owner_file);
    if (read_regular_file(marker.c_str(), &owner) != 0) return "";
    return owner;
}

// A package never takes another handler's place: its name may be neither a
// handler of the configuration nor a folder of the document root, unless an
// install of the same package made that folder.
bool place_is_free(const Config& config, appInstall* run) {
    const std::string& handler = run->info.handler;
    char module[64];
    const bool configured = get_handler_module(config, handler.c_str(), module, sizeof(module)) != 0;
    const bool folder = path_kind(install_folder_file("docroot/" + handler).c_str()) != PATH_MISSING;
    if (!configured && !folder) return true;
    if (folder && folder_owner(run->info).rfind(owner_name(run->info), 0) == 0) return true;
    run->message = "The handler name '" + handler + "' belongs to another handler or folder; nothing was installed.";
    return false;
}

// The handler file goes only where no file of its name stands, or where an
// install of the same package put it: another handler's file is never
// replaced.
bool handler_file_is_free(appInstall* run) {
    const packageInfo& info = run->info;
    if (info.handler_file.empty()) return true;
    if (entry_exists(install_folder_file("config/" + info.handler_file).c_str()) != 0) return true;
    const std::string owner = folder_owner(info);
    if (owner.rfind(owner_name(info), 0) == 0 && owner.find("\nHANDLER-FILE: " + info.handler_file + "\n") != std::string::npos)
        return true;
    run->message = "The handler file '" + info.handler_file + "' belongs to another handler; nothing was installed.";
    return false;
}

// The handler file as the package unpacked it into its served folder goes;
// true when none is left there.
bool remove_served_handler_file(const packageInfo& info) {
    if (info.handler_file.empty()) return true;
    const std::string served = install_folder_file("docroot/" + info.handler + "/" + info.handler_file);
    return remove_file(served.c_str()) == 0 || entry_exists(served.c_str()) != 0;
}

// The handler file as the package unpacked it, read as the next load would
// read it after the running configuration: false, with the load's reason,
// when that load would fail.
bool handler_file_loads(const Config& config, const std::string& served, appInstall* run) {
    auto trial = std::make_shared<Config>(config);
    loadReport report;
    if (load_config(*trial, served.c_str(), &report)) return true;
    run->message = "The handler file '" + run->info.handler_file + "' would not load (" + report.failure +
                   "); nothing was installed.";
    return false;
}

bool unpack(const Config& config, const std::string& package, appInstall* run) {
    std::string command;
    tool_command("unarchive -i \"" + package + "\" -p \"" + install_folder_file("docroot") + "\"", package, &command);
    run->add("<br>" + html_escape(command.c_str()) + "<br>");
    debug_logf("Un-Archiving Package");
    debug_logf("%s", command.c_str());
    bool extracted = false;
    if (!run_tool(command, run, "UnArchive Error: See results window for more information", [&](const char* line) {
            std::string text = strip_line_end(line);
            if (text == "Archive file was extracted successfully") extracted = true;
            if (!text.empty()) run->add(html_escape(text.c_str()) + "<br>");
            return true;
        }))
        return false;
    if (!extracted) {
        run->message = "Unable to extract archive.  See results window for more information.";
        return false;
    }
    // The description has done its work: the document root keeps no copy,
    // and the package's folder says which package made it.
    remove_file(install_folder_file("docroot/.pkginfo").c_str());
    // The handler file is configuration (passwords and all): it leaves the
    // served folder now, before any program runs, and goes to config/ from
    // memory once the install is done.
    if (!run->info.handler_file.empty()) {
        const std::string served =
            install_folder_file("docroot/" + run->info.handler + "/" + run->info.handler_file);
        const bool read = read_regular_file(served.c_str(), &run->handler_text) == 0;
        if (read && !handler_file_loads(config, served, run)) return false;
        if (!remove_served_handler_file(run->info) || !read) {
            run->message = read ? "Could not remove the handler configuration file from the document folder."
                                : "Could not copy the handler configuration file.";
            return false;
        }
    }
    const std::string owner = owner_text(run->info);
    write_file_atomic(install_folder_file("docroot/" + run->info.handler + "/" + owner_file).c_str(), owner.data(),
                      owner.size());
    return true;
}

bool install_on_database(dbParams* params, appInstall* run) {
    const std::string command_text = "KXAPPS.INSTALLER " + install_folder_file("docroot/" + run->info.handler + "/KX-PACKAGE");
    if (params->dbCommand[0] == '\0') {
        run->message = "Cannot prepare database command";
        return false;
    }
    const std::string shown = shown_db_command(params, command_text.c_str());
    run->add("<br>" + html_escape(shown.c_str()) + "<br>");
    debug_logf("Installing KX Package");
    debug_logf("%s", shown.c_str());
    bool complete = false;
    std::string failure;
    const int result = run_catalogue(params, command_text.c_str(), false, [&](const char* line) {
        if (strip_line_end(line) == "Application Install Complete") complete = true;
        if (line[0] != '\0') run->add(html_escape(mask_values(line, {params->dbPassword}).c_str()) + "<br>");
        return true;
    }, &failure);
    if (result == CHILD_RUN_NOT_STARTED) {
        // A command that did not fit says so; one that could not start keeps its words.
        run->message = failure.empty() ? "Cannot execute database command" : failure;
        return false;
    }
    if (result == CHILD_RUN_TIMED_OUT) {
        run->message = failure;
        return false;
    }
    if (!complete) {
        run->message = "KX Package Install Error, See the results window for more information";
        return false;
    }
    return true;
}

bool install_handler(appInstall* run) {
    const packageInfo& info = run->info;
    if (info.handler_file.empty()) return true;
    run->add("<br>Creating Handler:<br>");
    const std::string target = install_folder_file("config/" + info.handler_file);
    const bool target_new = entry_exists(target.c_str()) != 0;
    run->add("Source: " + html_escape(install_folder_file("docroot/" + info.handler + "/" + info.handler_file).c_str()) +
             "<br>");
    run->add("Target: " + html_escape(target.c_str()) + "<br>");
    // In whole (a temporary file renamed over the old one), so that a failed
    // write on a reinstall leaves the file already included as it was.
    if (write_file_atomic(target.c_str(), run->handler_text.data(), run->handler_text.size()) != 0) {
        run->message = "Could not copy the handler configuration file.";
        return false;
    }

    if (already_included(config_path, info.handler_file)) {
        run->add("Already in the global configuration:<br>" + html_escape(config_path) + "<br>");
        return true;
    }
    run->add("Appending to global configuration:<br>" + html_escape(config_path) + "<br>");
    const std::string lines = "\n; " + info.title + "\n%include_config \"" + info.handler_file + "\"\n";
    if (append_file(config_path, lines.data(), lines.size()) != 0) {
        run->message = std::string("Cannot append to configuration: ") + std::strerror(errno);
        // Nothing includes the new file: it goes with the failed install.
        if (target_new) remove_file(target.c_str());
        return false;
    }
    return true;
}

bool install_package(const Config& config, const std::string& package, dbParams* params, appInstall* run) {
    // The path fills the tools' arguments: the check a Save makes comes first.
    char refusal[512];
    if (!check_storable_field("package", package.c_str(), refusal, sizeof(refusal))) {
        run->message = refusal;
        return false;
    }
    const int kind = path_kind(package.c_str());
    if (kind == PATH_MISSING) {
        run->message = std::string("Package Error: ") + std::strerror(errno);
        return false;
    }
    std::string unused;
    if (kind == PATH_FOLDER || package.find('"') != std::string::npos ||
        !tool_command("readpkg \"" + package + "\"", package, &unused)) {
        run->message = "Invalid package file '" + package + "'.";
        return false;
    }
    if (!read_description(package, run)) return false;
    if (!place_is_free(config, run)) return false;
    if (!handler_file_is_free(run)) return false;
    if (!check_members(package, run)) return false;
    const std::string folder = install_folder_file("docroot/" + run->info.handler);
    const bool folder_new = entry_exists(folder.c_str()) != 0;
    if (!unpack(config, package, run) || !install_on_database(params, run) || !install_handler(run)) {
        // A failed install takes back what it made, so that a retry finds
        // the name free again.
        remove_file(install_folder_file("docroot/.pkginfo").c_str());
        if (folder_new) remove_tree(folder.c_str());
        else remove_served_handler_file(run->info);  // a failed reinstall serves no handler file either
        return false;
    }
    run->add("<br><b>Package Installation is Complete!</b><br><br>");
    // The appended include is read only by a full load of the configuration.
    if (!run->info.handler_file.empty())
        run->add("Reload the configuration (the Database page's Save Changes, systemctl reload kxappsvr, or a "
                 "restart) to start serving /" + html_escape(run->info.handler.c_str()) + "/.<br>");
    return true;
}

// The rows of the installed-applications table, or false when the status
// program could not be run.
bool application_rows(dbParams* params, std::string* rows, std::string* failure) {
    debug_logf("requesting kxapps.status");
    if (config_debug_level()) write_log(shown_db_command(params, "KXAPPS.STATUS").c_str());
    char key[1024];
    char value[1024];
    char field[1024];
    const int result = run_catalogue(params, "KXAPPS.STATUS", false, [&](const char* line) {
        parse_catalogue_line(line, key, sizeof(key), value, sizeof(value));
        if (std::strcmp(key, "APP") != 0) return true;
        std::string row = "<tr><td>";
        for (int n = 1; n <= 3; ++n) {
            copy_field_cleared(value, ',', n, field, sizeof(field));
            row += html_escape(field);
            row += n < 3 ? "</td><td align=center>" : "</td></tr>";
        }
        if (rows->size() + row.size() + 5 < 4096) *rows += row;
        return true;
    }, failure);
    if (result == CHILD_RUN_NOT_STARTED || result == CHILD_RUN_TIMED_OUT) return false;
    if (rows->empty()) *rows = empty_table_row;
    return true;
}

}  // namespace

int fill_apps_page(httpRequest* req, swapTag* list) {
    const bool install_asked = form_submitted(req);
    // A link can name a package too: only the page's own form fills the
    // field, so one click on Install never installs what a link planted.
    char package[1024] = "";
    if (install_asked) get_request_param("package", package, sizeof(package), req);

    auto params = std::make_unique<dbParams>();
    const int score = load_dbc_params(*console_config(req), params.get());

    add_swap_text("[PACKAGE]", package, list);
    appInstall run;
    run.seconds = params->dbTimeout;
    if (score != 0) {
        add_swap_tag("[PASSFAIL]", unconfigured_box, -1, list);
        add_swap_tag("[APP_TABLE]", unconfigured_row, -1, list);
    } else {
        std::string passfail = " ";
        if (install_asked) {
            if (install_package(*console_config(req), package, params.get(), &run))
                passfail = "<div class=\"status green\"> <p>Thank you, your package was successfully installed."
                           "<br><b>(Package: \"" + html_escape(run.info.title.c_str()) + "\", Version: \"" +
                           html_escape(run.info.version.c_str()) + "\")</b></p></div>";
            else
                passfail = error_box(run.message.c_str());
        }
        std::string rows;
        std::string failure;
        if (!application_rows(params.get(), &rows, &failure)) rows = problem_row;
        // A status program that overstayed says so unless the install's own outcome is shown.
        if (!failure.empty() && !install_asked) passfail = error_box(failure.c_str());
        add_swap_markup("[PASSFAIL]", passfail.c_str(), list);
        add_swap_markup("[APP_TABLE]", rows.c_str(), list);
    }
    if (run.results.empty())
        add_swap_tag("[RESULTS_DIV]", " ", 1, list);
    else
        add_swap_markup("[RESULTS_DIV]", results_block(run.results.text()).c_str(), list);
    return 1;
}
