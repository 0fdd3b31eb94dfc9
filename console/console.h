// The administration console module (mod_config): its request cycle, the
// swap tags its pages are filled with, the page fillers and what they share.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "content/content.h"
#include "core/config.h"
#include "core/records.h"

// The section of the database handler the console runs its programs with.
constexpr const char* kDbcSection = "dbc";

// ---- module routines (mod_config_init.cpp, mod_config.cpp) ----
// The request headers the console reads whatever its handler's extraHeaders
// lists: it tells its own pages, and a person's look at them, from others'
// by these (its module entry's always_reads).
extern const char* const mod_config_always_reads[];
// Before the login: 1, or 0 with status 405 (and the Allow list) for a
// method other than GET, HEAD and POST, and 403 for a request that
// unseen_request_refusal refuses.
int mod_config_check_head(int sock, httpRequest* req, httpResponse* resp);
// The longest decoded name or value of a console field: every field a page
// keeps has room for it, so none is ever cut.
constexpr std::size_t kMaxConsoleFieldBytes = 1023;
// Turns the body of a form sent with POST, or else the query string, into
// the request's parameter list, read as browsers encode forms ("+" a blank,
// "%XX" a byte, any other "%" as written; at most 256 fields kept, each
// whole). 1, or 0 with status 413 for a form body above 64 KiB and 400 for
// one that did not arrive whole, holds a NUL, or holds a field longer than
// kMaxConsoleFieldBytes (the message names it). Runs after
// the login, so that a stranger's body is never read.
int mod_config_init(int sock, httpRequest* req, httpResponse* resp);
// The form body the initialise step reads (0: none, or one it refuses).
long long mod_config_body_wanted(const httpRequest* req);
// At start: logs that the console refuses every request while its handler
// configures no basic authorisation, or one without a password.
void mod_config_check_settings(const Config& c, const char* handler);
// Runs the page filler that "tab" names and sends the filled page. 1, or 0
// with status 403 when a request that changes something came from another
// site, or another site's page fetched it otherwise than by a link.
int mod_config_execute(int sock, httpRequest* req, httpResponse* resp);

// The configuration this console request reads: the request's own snapshot.
// Every writer call hands &req->conf as its published out-parameter, so the
// rest of the request sees what it changed.
std::shared_ptr<const Config> console_config(httpRequest* req);

// True when the form asks for its change: submit_form begins with "true".
bool form_submitted(httpRequest* req);

// 1 when the request would change something (submit_form "true", or a
// password field) and does not come from the console's own pages: a
// Sec-Fetch-Site other than "same-origin" ("none" included), an Origin or
// Referer whose scheme, host or port differ from the request's Host, two
// copies of any of the three, or none of the three vouching at all.
int is_cross_site_change(httpRequest* req);
// Why a request is no person's look at a console page, as the log says it;
// null when it may be. Refused: an Origin that is not the request's own
// Host (two copies, or a comma, included), a WebSocket handshake (an Upgrade
// header), a prefetch or prerender (Sec-Purpose, or a Purpose beginning with
// "prefetch").
const char* unseen_request_refusal(httpRequest* req);
// 1 when another site's page fetched the request otherwise than by a link
// followed at the top level: a Sec-Fetch-Site other than "same-origin" or
// "none" without exactly one Sec-Fetch-Mode "navigate" and one
// Sec-Fetch-Dest "document".
int is_cross_site_fetch(httpRequest* req);

// ---- swap tags and page assembly (swap_tags.cpp) ----
// A page placeholder and what it becomes. The list ends in an empty node.
// A sealed value (text from a request, a database program or a package) is
// never searched for a later tag.
struct swapTag {
    char tag[64];
    char* value;  // owned (new[]), or null
    int length;
    int sealed;
    swapTag* next;
};

// The head of an empty list (one empty node), or null without memory.
swapTag* new_swap_list();
// Frees every node of the list with its value.
void free_swap_tags(swapTag* list);
// Markup that later tags may fill (a platform fragment). length -1: measured.
int add_swap_tag(const char* tag, const char* value, int length, swapTag* list);
// Markup that no later tag searches (an option list, "<br>"-joined names).
int add_swap_markup(const char* tag, const char* markup, swapTag* list);
// Text shown as it stands: escaped for HTML and never searched again.
int add_swap_text(const char* tag, const char* text, swapTag* list);
// The file's text as markup; else the default text, or one blank (result 0).
int add_swap_tag_file(const char* tag, const char* folder, const char* file_name, const char* default_text,
                      swapTag* list);
// A new text (new[]) with the file's bytes, or null (missing, empty, grew).
char* load_file_text(const char* folder, const char* file_name);
// Fills the named page of the table with the tags and sends it: 1, or 0
// when the page is missing or memory ran out (nothing sent).
int send_page(int sock, const char* page_name, const resourceEntry* page_table, const swapTag* list);
// The page with its tags filled, as send_page would send it (false: no page).
bool fill_page(const char* page_name, const resourceEntry* page_table, const swapTag* list, std::string* out);
// The fixed list of the server's modules; always 1.
int get_module_list(char* out, int capacity);

// ---- tabs and page templates (templates.cpp) ----
// A page filler adds the page's tags to the list; its result is ignored.
using pageFiller = int (*)(httpRequest* req, swapTag* list);
// One tab of the console: the one place that lists them.
struct consoleTab {
    const char* tab;    // the "tab" value, compared whole, with regard to case
    const char* label;  // the menu's text
    pageFiller filler;
    const char* page = nullptr;  // the template the filler fills
};
// The tabs in menu order; the first is also served for any other "tab".
const consoleTab* console_tabs(int* count);
// The pages of the tabs as one lookup table in menu order, built once.
const resourceEntry* console_page_table();

// ---- page fillers, one file each (page_<tab>.cpp) ----
int fill_status_page(httpRequest* req, swapTag* list);
int fill_database_page(httpRequest* req, swapTag* list);
int fill_security_page(httpRequest* req, swapTag* list);
int fill_docs_page(httpRequest* req, swapTag* list);
int fill_apps_page(httpRequest* req, swapTag* list);

// ---- programs the console starts (child_run.cpp) ----
// One program run: its output is read line by line, and the program with its
// process group is ended once it has run for seconds.
struct childRun {
    const char* command_line = nullptr;
    const char* shown = nullptr;  // the command line as logs and pages may show it (null: itself)
    const char* input = nullptr;  // standard input (null: end of file at once)
    std::size_t input_length = 0;
    const char* working_dir = nullptr;         // null: the server's own
    const char* const* environment = nullptr;  // null: the server's own
    int seconds = 0;                           // 0 or less: the default bound
    // Given: the exit code of a program whose output ended (128 plus the
    // signal that ended it; -1 when it had not ended by the bound, and then
    // it is ended with its group as a silent one is: CHILD_RUN_TIMED_OUT).
    int* exit_code = nullptr;
    // Given: why the program could not be started (an errno value).
    int* start_error = nullptr;
};
enum { CHILD_RUN_ENDED = 0, CHILD_RUN_STOPPED = 1, CHILD_RUN_NOT_STARTED = -1, CHILD_RUN_TIMED_OUT = -2 };
// Hands each output line (line end kept, at most 1023 bytes) to on_line until
// the output ends or on_line gives false. Timed out: the program was ended,
// and failure (when given) names it and the time.
int run_child_lines(const childRun& run, const std::function<bool(const char* line)>& on_line,
                    std::string* failure);
// The bound of every console run: the "dbc" handler's dbTimeout, or 300
// seconds when it is absent, not a number or not above 0.
int console_run_seconds(const Config& config);

// ---- commands filled one argument at a time (command_args.cpp) ----
// The longest command line the console starts through the "dbc" handler.
constexpr std::size_t kMaxCommandBytes = 1023;
// The argument as command-line text that the process layer splits back
// into exactly that argument.
std::string quote_argument(const std::string& argument);
// Splits a command template into its arguments as the process layer does,
// then fills each on its own (fill: false when a value did not fit), so that
// no value adds, removes or merges arguments; an argument that was written
// and fills empty is left out, as the template's text would leave it, and
// "[DBCMDLINE]" standing alone becomes cmdline_words. The line, every
// argument quoted as it needs: false when one did not fit, or the line is
// longer than limit bytes.
bool fill_command_arguments(const char* template_text, const std::function<bool(std::string* argument)>& fill,
                            const std::vector<std::string>& cmdline_words, std::size_t limit, std::string* line);

// ---- the "dbc" settings and catalogue runs (catalogue.cpp) ----
// The "dbc" handler's parameters as the connector reads them, with dbTimeout
// console_run_seconds and no request variables, and their score (0 usable;
// +10 no dbType; +1 no program on disk; +1 a required parameter missing).
int load_dbc_params(const Config& config, dbParams* params);
// Runs KXAPPS.STATUS: 1 and the first INSTALLER-VERSION value, else 0 (and,
// when the program overstayed, why in failure).
int check_app_installer(dbParams* params, char* version, int capacity, std::string* failure = nullptr);
// Splits a catalogue line into its trimmed, unquoted key and value.
void parse_catalogue_line(const char* line, char* key, int key_capacity, char* value, int value_capacity);
// The "dbc" command for a command text, filled one argument at a time: a
// stored value stays inside its argument. False without a dbCommand, or
// when it does not fit in kMaxCommandBytes.
bool catalogue_command(dbParams* params, const char* command_text, std::string* line);
// Runs a catalogue program ("KXAPPS.STATUS", ...) for params within
// params->dbTimeout, as run_child_lines does; CHILD_RUN_NOT_STARTED also
// without a dbCommand. log_always: the command line (password masked) is
// logged without debug.
int run_catalogue(dbParams* params, const char* command_text, bool log_always,
                  const std::function<bool(const char* line)>& on_line, std::string* failure);
// The database command for a command text, as it may be shown and logged.
std::string shown_db_command(const dbParams* params, const char* command_text);

// ---- outcome boxes and the results window (boxes.cpp) ----
// The red outcome box naming the page message (escaped), at most 511 bytes.
std::string error_box(const char* message);
// A results window's text, below 8000 characters: while more comes, its
// first pieces and its last ones are kept (the last say how the run ended),
// with a mark where the middle was left out.
struct resultsBox {
    std::string head;
    std::deque<std::string> tail;
    std::size_t tail_size = 0;
    bool left_out = false;
    bool empty() const { return head.empty() && tail.empty(); }
    std::string text() const;
};
void append_result(resultsBox* results, const std::string& piece);
// The results window around its text.
std::string results_block(const std::string& results);

// ---- changes put in force (in_force.cpp) ----
// The one verdict on a page's change once the file written (named as the
// page shows it) holds it: true when applied; else false, and message says
// that the file was written but the change is not in force, and why (the
// log says it too). A page shows that in its red box, never a success.
bool written_in_force(bool applied, const char* written, const std::string& why, std::string* message);
// Reloads the configuration after a page wrote the file written, with
// written_in_force's verdict and the load's reason.
bool reload_written(httpRequest* req, const char* written, std::string* message);

// ---- folders (folders.cpp) ----
// A file or folder below the installation folder (its path, never cut).
std::string install_folder_file(const std::string& name);
// The platform folder of a code: install_path/core/<code>; false for an
// empty code or one that could leave the core folder.
bool platform_folder(const char* code, char* out, int capacity);
// Drops every trailing "/" and "\\" of a folder path, as the forms take them.
void drop_trailing_separators(char* path);
// 1 when the path is not empty and names something that exists.
bool path_exists(const char* path);

// ---- database page (page_database.cpp) ----
// A value that may be written into a configuration file (no control bytes).
bool is_storable_value(const char* text);
// The one check of a value that is stored or fills a command: true, or false
// with a message naming the field when it holds a control character.
bool check_storable_field(const char* name, const char* value, char* message, int capacity);
// check_storable_field, and then a value the configuration keeps as typed:
// false, with a message naming the field, when it begins or ends with white
// space, which the reader trims, quotes or not.
bool check_stored_field(const char* name, const char* value, char* message, int capacity);
// check_stored_field for every text setting, named by its key.
bool check_storable_settings(const dbParams& settings, char* message, int capacity);
// The bytes of config/dbc_database.conf for these settings.
std::string dbc_database_text(const dbParams& settings);
// The lines of an earlier config/dbc_database.conf that the page does not
// write, in their order, to follow the page's own: blank lines, the page's
// comment, "[dbc]" and its keys go. A "[dbc]" is written again before a
// "dbc" line that another section's lines came before.
std::string dbc_kept_lines(const std::string& old);

// Working values of one database page request, shared with the
// database-side installation that runs inside the same filler.
struct databasePageState {
    dbParams settings;
    char dm_username[1024];
    char dm_password[1024];
    char dm_acct_name[1024];
    char dm_acct_pass[1024];
    char dm_behavior[33];
    char code[1024];
    char folder[1024];       // platform folder, empty when the code has none
    char message[512];       // page message, "Unknown Error" at the start
    char package[1024];      // the install's package folder ("[DB_PACKAGE]")
    int loaded;
    int changed;
    int ok;
};

// ---- database-side installation (install_software.cpp) ----
// The database page's install branch ("feature=install_skelvane"): adds its
// own tags ([PASSFAIL], [RESULTS_DIV], [DBCONFIG], [DBHELP], [DBINSTALL]) and
// may set state->package; the closing tags follow it.
int install_database_software(httpRequest* req, databasePageState* state, swapTag* list);
// 1 when every item of the comma list (tags filled, the package folder for
// [DB_PACKAGE]) names an existing absolute path; else 0 and the message.
int check_install_files(dbParams* settings, const char* files, const char* package, char* message, int capacity);
// An "echo TEXT | COMMAND" install command: 1 with the command after the
// unquoted "|" and TEXT (quotes removed, \n and \r made line ends) as its
// standard input; 0 when there is no unquoted "|".
int split_echo_command(const char* command, std::string* program, std::string* input);

// ---- documentation page (docs_template.cpp) ----
extern const char documentation_introduction[];
extern const char documentation_center[];

// ---- database program detection (platform_detect.cpp) ----
int find_platform_binary(const Config& config, const char* code, char* out, int capacity);
int find_d3_binary(char* out, int capacity, const char* fallback);
int find_velkor_binary(char* out, int capacity, const char* fallback);
int find_qm_binary(char* out, int capacity, const char* fallback);
int find_unidata_binary(char* out, int capacity, const char* fallback);
int find_universe_binary(char* out, int capacity, const char* fallback);
