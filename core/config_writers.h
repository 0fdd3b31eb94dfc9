// Changes to the running configuration that the console makes in one
// publish, so that no reader ever sees them half done.
#pragma once

#include "core/config.h"

// Replaces the platform parameter list of into (a configuration of the
// caller's own, never the running one) by the db_platform entries of the
// file at path (null or empty: by an empty list). 1 when the file was read
// to its end and held nothing but platform parameters; 0 when it cannot be
// opened, an entry is refused or it holds anything else. The parameters read
// before the first fault are kept either way.
int read_platform_params(const char* path, Config* into);

// Sets each key of one section to its value (existing settings overwritten,
// missing ones appended). Returns the number of settings set.
struct settingValue {
    const char* key;
    const char* value;
};
int set_module_settings(const char* module, const settingValue* settings, int count,
                        std::shared_ptr<const Config>* published = nullptr);
