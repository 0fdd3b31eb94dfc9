// Pages whose fillers are not in this release yet: their templates are sent
// with their places left empty, and the database page's software
// installation reports that it is not available.
#include "console/console.h"

int fill_security_page(int, httpRequest*, httpResponse*, swapTag* list) {
    add_swap_tag("[PASSFAIL]", " ", 1, list);
    return 1;
}

int fill_docs_page(int, httpRequest*, httpResponse*, swapTag* list) {
    add_swap_tag("[DBDOC]", " ", 1, list);
    return 1;
}

int fill_apps_page(int, httpRequest*, httpResponse*, swapTag* list) {
    add_swap_tag("[PASSFAIL]", " ", 1, list);
    add_swap_tag("[APP_TABLE]", " ", 1, list);
    add_swap_tag("[PACKAGE]", "", 0, list);
    add_swap_tag("[RESULTS_DIV]", " ", 1, list);
    return 1;
}

int install_database_software(httpRequest*, databasePageState* state, swapTag* list) {
    add_swap_tag("[PASSFAIL]",
                 "<div class=\"status red\"> <p>An error has occurred, please contact your administrator.<br>"
                 "<b>(Installing the database-side software is not available in this release.)</b></p></div>",
                 -1, list);
    add_swap_tag("[RESULTS_DIV]", " ", 1, list);
    if (state->folder[0]) {
        add_swap_tag_file("[DBCONFIG]", state->folder, "dbconfig.html", nullptr, list);
        add_swap_tag_file("[DBHELP]", state->folder, "dbhelp.html", nullptr, list);
    } else {
        add_swap_tag("[DBCONFIG]", " ", 1, list);
        add_swap_tag("[DBHELP]", " ", 1, list);
    }
    add_swap_tag("[DBINSTALL]", " ", 1, list);
    return 1;
}
