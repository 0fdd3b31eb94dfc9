// The console's tabs and their page templates: the one list of tabs (menu,
// routes and pages all read it). The pages share one frame (head, menu, logo,
// columns); each is assembled once, at first use, and never changes.
#include <iterator>
#include <string>
#include <vector>

#include "console/console.h"
#include "core/strings.h"

namespace {

// What one page puts into the shared frame.
struct pageParts {
    // File name that find_resource_entry looks the page up by.
    const char* name;
    // The menu item whose tab id equals this gets class "active".
    const char* tab;
    const char* title;
    // Adds main.js to the head.
    bool script;
    // Adds a [PASSFAIL] placeholder after the logo.
    bool passfail;
    const char* heading;       // left column h2
    const char* introduction;  // left column, after the h2 (markup)
    const char* center_class;
    const char* center;        // centre column content (markup)
    const char* right_class;   // null: no right column
    const char* right;
};

// Builds one complete page: the head, a menu item per console tab linking to /config?tab=..., the
// logo and an optional [PASSFAIL]. Then come the left column (heading and introduction), the
// centre column and, when right_class is set, the right column. Field texts are inserted as they
// are, so they act as markup and may carry placeholders that fill_page replaces for each request.
std::string frame(const pageParts& p) {
    std::string t =
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
        "<head>\n"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n"
        // Its own pages tell the console where a change comes from; other sites learn nothing.
        "<meta name=\"referrer\" content=\"same-origin\" />\n"
        "<link rel=\"stylesheet\" href=\"/embedded/screen.css\" type=\"text/css\" />\n"
        "<!--[if lte IE 7]><link rel=\"stylesheet\" href=\"/embedded/ie7.css\" type=\"text/css\" /><![endif]-->\n"
        "<!--[if IE 6]><link rel=\"stylesheet\" href=\"/embedded/ie6.css\" type=\"text/css\" /><![endif]-->\n";
    if (p.script) t += "<script src=\"/embedded/main.js\" type=\"text/javascript\"></script>\n";
    // Named, so that browsers do not ask for /favicon.ico.
    t += "<link rel=\"icon\" type=\"image/png\" href=\"/embedded/favicon.png\" />\n";
    t += std::string("<title>") + p.title + "</title>\n</head>\n<body>\n<div class=\"wrapper\">\n";
    t += "<div class=\"header\">\n<ul id=\"navigation\">\n";
    int count = 0;
    // The menu comes from console_tabs, so every page lists all tabs in the order of tab_pages.
    const consoleTab* tabs = console_tabs(&count);
    for (int i = 0; i < count; ++i) {
        const consoleTab& tab = tabs[i];
        t += std::string("<li><a href=\"/config?tab=") + tab.tab + "\"";
        // The active mark compares tab ids as whole strings.
        if (std::string(tab.tab) == p.tab) t += " class=\"active\"";
        t += std::string("><span>") + tab.label + "</span></a></li>\n";
    }
    t += "</ul>\n<img class=\"logo\" src=\"/embedded/kx-logo.gif\" alt=\"Kalvora logo\" />\n";
    if (p.passfail) t += "[PASSFAIL]\n";
    t += "<div class=\"clear\"></div>\n</div>\n";
    t += "<div class=\"content\">\n<div class=\"left_column\">\n<div id=\"message\">\n";
    t += std::string("<h2>") + p.heading + "</h2>\n" + p.introduction + "</div>\n</div>\n";
    t += std::string("<div class=\"") + p.center_class + "\">\n" + p.center + "</div>\n";
    if (p.right_class) t += std::string("<div class=\"") + p.right_class + "\">\n" + p.right + "</div>\n";
    t += "</div>\n</div>\n<div class=\"clear\"></div>\n</body>\n</html>\n";
    return t;
}

// No right column and no [PASSFAIL] placeholder.
const pageParts documentation_parts = {
    "documentation.html", "docs", "Kalvora Application Server: Documentation", true, false,
    "Documentation",
    documentation_introduction,
    "center_column main_status docs",
    documentation_center,
    nullptr, nullptr,
};

// fill_status_page gives every placeholder here a value. Each cell reads "Ok", and only its class
// placeholder changes the colour. [HANDLER_LIST], [MODULE_LIST] and [INSTALLED_APPS] arrive as
// markup; the other values arrive escaped.
const pageParts status_parts = {
    "status.html", "status", "Kalvora Application Server: Status", false, true,
    "Welcome",
    "<p>Welcome to the configuration interface of the Kalvora Application Server. Here you can see the "
    "status and version of the software, update its configuration and install new applications. Use the "
    "tabs at the top of the page to move between its parts.</p>\n",
    "center_column main_status",
    "<h1>System Status</h1>\n"
    "<table id=\"server_status\" cellpadding=\"0\">\n"
    "<thead>\n"
    "<tr><th scope=\"row\">System Status:</th><td class=\"[SYSTEM_STATUS_COLOR]\">Ok</td></tr>\n"
    "</thead>\n<tbody>\n"
    "<tr><th scope=\"row\">Server Installed:</th><td class=\"[SERVER_INSTALLED_COLOR]\">Ok</td></tr>\n"
    "<tr><th scope=\"row\">Database Configured:</th><td class=\"[DB_CONFIG_COLOR]\">Ok</td></tr>\n"
    "<tr><th scope=\"row\">KX Software Installed and Operational:</th>"
    "<td class=\"[KX_SOFT_COLOR]\">Ok</td></tr>\n"
    "</tbody>\n</table>\n"
    "<div>\n<p>Click <a href=\"javascript:window.location='/'\"><b>here</b></a> to launch the Skelvane once "
    "everthing is properly installed.<hr /></p>\n</div>\n"
    "<div class=\"server_info\">\n"
    "<table id=\"server_info\" cellpadding=\"0\">\n"
    "<thead>\n<tr><th scope=\"row\">Server Version:</th><td>[SERVER_VERSION]</td></tr>\n</thead>\n<tbody>\n"
    "<tr><th scope=\"row\">Configured Handlers:</th><td>[HANDLER_LIST]</td></tr>\n"
    "<tr><th scope=\"row\">Included Modules:</th><td>[MODULE_LIST]</td></tr>\n"
    "<tr class=\"alt\"><th scope=\"row\">Default Handler:</th><td>[DEFAULT_HANDLER]</td></tr>\n"
    "<tr><th scope=\"row\">Default Resource:</th><td>[DEFAULT_RESOURCE]</td></tr>\n"
    "</tbody>\n</table>\n"
    "<table id=\"app_info\" cellpadding=\"0\">\n"
    "<thead>\n<tr><th scope=\"row\">Application Installer Version:</th><td>[APP_INSTALLER_VERSION]</td></tr>\n"
    "</thead>\n<tbody>\n"
    "<tr class=\"alt\"><th scope=\"row\">Installed Applications:</th><td>[INSTALLED_APPS]</td></tr>\n"
    "</tbody>\n</table>\n"
    "</div>\n",
    nullptr, nullptr,
};

// The form posts tab=security with pass1 and pass2 to /config. Each "More info" link names a help
// div and the help box by id, and both ids are in the right column.
const pageParts security_parts = {
    "security.html", "security", "Kalvora Application Server: Security", true, true,
    "Security",
    "<p>This page resets the password of the &quot;admin&quot; user of the configuration interface. Enter "
    "the new password in both boxes and click &quot;Save Changes&quot; to store it. After a successful "
    "change your browser will ask you to log in to the configuration interface again.</p>\n",
    "center_column main",
    "<h1>Security</h1>\n"
    "<form name=\"admin_password\" id=\"admin_password\" method=\"post\" action=\"/config\">\n"
    "<input type=\"hidden\" name=\"tab\" value=\"security\" />\n"
    "<div class=\"pipe\">\n<table cellpadding=\"0\">\n"
    "<tr><th>Admin Password:</th><td><input type=\"password\" name=\"pass1\" id=\"pass1\" /> "
    "<a class=\"info\" href=\"javascript:showHelp('pass1_help', 'pass_help_box');\">More info</a></td></tr>\n"
    "<tr><th>Confirm Password:</th><td><input type=\"password\" name=\"pass2\" id=\"pass2\" /> "
    "<a class=\"info\" href=\"javascript:showHelp('pass2_help', 'pass_help_box');\">More info</a></td></tr>\n"
    "</table>\n</div>\n"
    "<a class=\"save\" href=\"javascript:savePass();\">Save Changes</a>\n"
    "</form>\n",
    "right_column",
    "<div class=\"help_box\" id=\"pass_help_box\">\n<h3>More Info</h3>\n"
    "<div class=\"help\" id=\"pass1_help\">Enter the password that you would like to use for the "
    "configuration interface in this box.</div>\n"
    "<div class=\"help\" id=\"pass2_help\">Enter the same password as above to confirm.  Entering the "
    "password twice helps to ensure that the correct changes are made.</div>\n"
    "</div>\n",
};

// Choosing a platform reloads the tab with feature=database_platform, submit_form=true and the
// URL-encoded dbtype. [DBPLATFORM_OPTIONS], [DBCONFIG], [RESULTS_DIV] and [DBHELP] stay in the
// page as written unless a swap tag names them.
const pageParts database_parts = {
    "database.html", "database", "Kalvora Application Server: Database", true, true,
    "Database",
    "<p>This tab connects the application server to your database. The parameters in the "
    "&quot;Required&quot; section are needed for the software to work. Those in the &quot;Optional&quot; "
    "section are needed by some installations, but mostly serve tuning and optional settings. If you are "
    "unsure about a setting, please contact our support desk.</p>\n"
    "<p><b>Kalvora Support Desk<br />support@kalvora.example</b></p>\n",
    "center_column main",
    "<h1>Database Setup</h1>\n"
    "<div>\n<h2>Required Parameters</h2>\n"
    "<table cellpadding=\"0\">\n"
    "<tr><th>Platform:</th><td><select name=\"dbtype\" id=\"dbtype\" "
    "onchange=\"window.location='/config?tab=database&amp;feature=database_platform&amp;submit_form=true"
    "&amp;dbtype=' + encodeURIComponent(this.options[this.selectedIndex].value);\">\n"
    "[DBPLATFORM_OPTIONS]</select> "
    "<a class=\"info\" href=\"javascript:showHelp('dbplatform_help', 'platform_help_box');\">More info</a>"
    "</td></tr>\n"
    "</table>\n</div>\n"
    "[DBCONFIG]\n"
    "[RESULTS_DIV]\n",
    "right_column database",
    "<div class=\"help_box\" id=\"platform_help_box\">\n<h3>More Info</h3>\n"
    "<div class=\"help\" id=\"dbplatform_help\">In order to install and operate KXSkelvane with your Kalvora "
    "database, you must specify which Kalvora platform is being used.</div>\n"
    "</div>\n"
    "[DBHELP]\n",
};

// The form posts submit_form=true, tab=apps and package to /config. [PACKAGE] sits inside an
// attribute value, and [APP_TABLE] sits between the table's rows.
const pageParts apps_parts = {
    "apps.html", "apps", "Kalvora Application Server: Applications", true, true,
    "Applications",
    "<p>This area lists the applications installed on the server and installs new ones. Place the "
    "package file on the database server first, then enter its fully qualified file name below (for "
    "example /usr/tmp/my.application.bin).</p>\n",
    "center_column",
    "<h1>Applications</h1>\n<div class=\"clear\"></div>\n"
    "<div class=\"pipe apps\">\n<h2>Installed Applications</h2>\n"
    "<table border=\"0\">\n"
    "<tr><th> Application Name </th><th> Version </th><th> Handler </th></tr>\n"
    "[APP_TABLE]\n"
    "</table>\n<br />\n</div>\n"
    "<div class=\"pipe app_install\">\n<h2>Install New Application</h2>\n"
    "<form name=\"install_app\" id=\"install_app\" method=\"post\" action=\"/config\">\n"
    "<input type=\"hidden\" name=\"submit_form\" value=\"true\" />\n"
    "<input type=\"hidden\" name=\"tab\" value=\"apps\" />\n"
    "<table cellpadding=\"0\">\n"
    "<tr><th>Package Path:</th><td><input type=\"text\" name=\"package\" id=\"package\" value=\"[PACKAGE]\" /> "
    "<a class=\"info\" href=\"javascript:showHelp('package_help', 'required_help_box');\">More info</a>"
    "</td></tr>\n"
    "</table>\n<br />\n"
    "<a class=\"save\" href=\"javascript:installApp();\">Install</a>\n<br /><br />\n"
    "</form>\n</div>\n"
    "[RESULTS_DIV]\n",
    "right_column",
    "<div class=\"help_box\" id=\"required_help_box\">\n<h3>More Info</h3>\n"
    "<div class=\"help\" id=\"package_help\">The full path to the storage location of the package (.pkg) "
    "file.</div>\n"
    "</div>\n",
};

// A tab and the page its filler fills, in menu order.
struct tabPage {
    // Pairs each tab's filler with the page it fills. The menu in frame, console_tabs and the page
    // table all follow this order.
    consoleTab tab;
    const pageParts* parts;
};
const tabPage tab_pages[] = {
    {{"status", "Status", fill_status_page}, &status_parts},
    {{"security", "Security", fill_security_page}, &security_parts},
    {{"docs", "Docs", fill_docs_page}, &documentation_parts},
    {{"database", "Database", fill_database_page}, &database_parts},
    {{"apps", "Apps", fill_apps_page}, &apps_parts},
};
// One page text and one table entry per tab.
constexpr int kTabCount = static_cast<int>(std::size(tab_pages));

// Owns each page's text and a table whose entries point into that text. The data stays valid only
// while the object lives, which all_pages extends to the whole run. The entries are linked in
// order and have no empty end node.
struct pages {
    std::string texts[kTabCount];
    resourceEntry table[kTabCount] = {};
    pages() {
        for (int i = 0; i < kTabCount; ++i) {
            const pageParts& parts = *tab_pages[i].parts;
            texts[i] = frame(parts);
            // The type word "html", without a dot, as resourceEntry expects.
            copy_string("html", table[i].type, sizeof(table[i].type));
            copy_string(parts.name, table[i].name, sizeof(table[i].name));
            // size excludes the NUL, and fill_page reads at most this many bytes of data.
            table[i].size = static_cast<int>(texts[i].size());
            table[i].data = texts[i].c_str();
            table[i].next = i + 1 < kTabCount ? &table[i + 1] : nullptr;
        }
    }
};

// Built on the first call. The constructor calls frame, which calls console_tabs, and that static
// does not depend on all_pages, so the two first-use initialisations never recurse.
const pages& all_pages() {
    static const pages all;
    return all;
}

}  // namespace

// Copies each tab and sets its page to the file name of its parts, so a tab names the template its
// filler fills. The list is built once, and count, when given, receives kTabCount.
const consoleTab* console_tabs(int* count) {
    static const std::vector<consoleTab> tabs = [] {
        std::vector<consoleTab> list;
        for (const tabPage& entry : tab_pages) {
            list.push_back(entry.tab);
            list.back().page = entry.parts->name;
        }
        return list;
    }();
    if (count) *count = kTabCount;
    return tabs.data();
}

// The first call builds all pages. find_resource_entry searches this list by page name.
const resourceEntry* console_page_table() { return all_pages().table; }
