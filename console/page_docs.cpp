// The documentation page: the built-in manual with the configured platform's
// own documentation items at "[DBDOC]".
#include "console/console.h"
#include "core/config.h"
#include "core/records.h"
#include "core/strings.h"

namespace {

// The platform gave no items: the Required Parameters item alone.
const char builtin_database_item[] =
    "<li id=\"database_required\"><h3 class=\"docs_sub_item\">Required Parameters</h3><p>The \"Required "
    "Parameters\" section includes all of the paramters that must be set for the software to operate "
    "correctly.<br><br><u>Platform</u> Select the Kalvora database platform type that you are using with "
    "your skelvane. Other required &amp; optional parameters vary depending on the platform selected.</p>"
    "</li>";

}  // namespace

int fill_docs_page(httpRequest* req, swapTag* list) {
    char port[16];
    format_text(port, sizeof(port), "%d", console_config(req)->tcp_port);
    add_swap_tag("[TCP_PORT]", port, -1, list);
    const std::shared_ptr<const connectorSettings> dbc = connector_settings(*console_config(req), kDbcSection);
    const char* code = dbc->params.dbType;
    char folder[1024];
    if (code[0] == '\0' || !platform_folder(code, folder, sizeof(folder))) {
        add_swap_tag("[DBDOC]", builtin_database_item, -1, list);
        return 1;
    }
    add_swap_tag_file("[DBDOC]", folder, "dbdoc.html", builtin_database_item, list);
    return 1;
}
