// Console writers that publish one new configuration for several changes.
#include "core/config_writers.h"

#include <cstring>
#include <new>

#include "core/core.h"

namespace {

// Only platform parameters: a platform file must not add handlers, settings
// or behavior to the server.
bool holds_only_platform_params(const Config& read, const Config& fresh) {
    return read.handler_list.empty() && read.mime_type_list.empty() && read.content_type_list.empty() &&
           read.module_setting_list.empty() && read.platform_type_list.empty() &&
           read.default_handler[0] == '\0' && read.default_resource[0] == '\0' &&
           read.handler_list_text[0] == '\0' && read.tcp_port == fresh.tcp_port &&
           read.debug_flag == fresh.debug_flag;
}

// A copy of the running configuration with the debug level and port mirrors.
std::shared_ptr<Config> running_copy() {
    try {
        auto next = std::make_shared<Config>(*config_snapshot());
        next->debug_flag = debug_flag.load();
        next->tcp_port = tcp_port.load();
        return next;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

int replace_platform_params(const char* path) {
    std::shared_ptr<Config> next = running_copy();
    if (!next) return 0;
    next->platform_param_list.clear();
    int result = 1;
    if (path && path[0]) {
        Config fresh;
        fresh.debug_flag = next->debug_flag;
        fresh.tcp_port = next->tcp_port;
        Config read = fresh;
        result = load_config(read, path);
        if (!holds_only_platform_params(read, fresh)) result = 0;
        next->platform_param_list = read.platform_param_list;
    }
    config_publish(std::move(next));
    return result;
}

int set_module_settings(const char* module, const settingValue* settings, int count) {
    if (!module || !settings || count <= 0) return 0;
    std::shared_ptr<Config> next = running_copy();
    if (!next) return 0;
    int set = 0;
    for (int i = 0; i < count; ++i) {
        if (settings[i].key && settings[i].value)
            set += set_module_setting(*next, module, settings[i].key, settings[i].value);
    }
    config_publish(std::move(next));
    return set;
}
