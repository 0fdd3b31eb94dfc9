// Console writers that publish one new configuration for several changes.
#include "core/config_writers.h"

#include "core/config.h"
#include "core/records.h"

namespace {

// Only platform parameters: a platform file must not add handlers, settings
// or behavior to the server.
bool holds_only_platform_params(const Config& read, const Config& fresh) {
    // Each field is checked against its value before the load: read began as a copy of fresh, so a
    // non-empty list, a filled text or a changed port or debug flag can only have come from the
    // file.
    return read.handler_list.empty() && read.mime_type_list.empty() && read.content_type_list.empty() &&
           read.module_setting_list.empty() && read.platform_type_list.empty() &&
           read.default_handler[0] == '\0' && read.default_resource[0] == '\0' &&
           read.handler_list_text[0] == '\0' && read.tcp_port == fresh.tcp_port &&
           read.debug_flag == fresh.debug_flag;
}

}  // namespace

int read_platform_params(const char* path, Config* into) {
    into->platform_param_list.clear();
    if (!path || !path[0]) return 1;
    Config fresh;
    fresh.debug_flag = into->debug_flag;
    fresh.tcp_port = into->tcp_port;
    // Port and debug flag start equal to the caller's, so a file that leaves them alone passes the
    // check below.
    Config read = fresh;
    int result = load_config(read, path);
    // A load that succeeded still yields 0 when the file held anything else, but its platform
    // parameters are kept below either way.
    if (!holds_only_platform_params(read, fresh)) result = 0;
    into->platform_param_list = read.platform_param_list;
    return result;
}

int set_module_settings(const char* module, const settingValue* settings, int count,
                        std::shared_ptr<const Config>* published) {
    // Nothing is changed or published for a null module, a null array or a count of zero or less.
    if (!module || !settings || count <= 0) return 0;
    int set = 0;
    change_running_config(
        [&](Config& next) {
            for (int i = 0; i < count; ++i) {
                // An entry with a null key or value is skipped and not counted.
                if (settings[i].key && settings[i].value)
                    set += set_module_setting(next, module, settings[i].key, settings[i].value);
            }
            return 1;
        },
        published);
    return set;
}
