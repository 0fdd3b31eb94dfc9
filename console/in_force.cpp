// What a page says once the file holding its change is written: the change
// is in force, or the page and the log say that it is not, and why.
#include <string>

#include "console/console.h"
#include "core/config.h"
#include "core/log.h"

bool written_in_force(bool applied, const char* written, const std::string& why, std::string* message) {
    if (applied) return true;
    // The file holds the change: the next load that succeeds puts it in force.
    *message = std::string("The settings were written to ") + written + " but are not in force: " + why + ".";
    write_log(message->c_str());
    return false;
}

bool reload_written(httpRequest* req, const char* written, std::string* message) {
    loadReport report;
    const int reloaded = reload_config(&req->conf, &report);
    const std::string reason = report.failure.empty() ? std::string("see the log") : report.failure;
    return written_in_force(reloaded != 0, written, "the configuration could not be reloaded (" + reason + ")",
                            message);
}
