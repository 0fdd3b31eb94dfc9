// The registry of installed database platforms, read only: a text file in
// the configuration syntax, one section per key path (written with
// backslashes, compared without regard to case), its entries the key's
// values. No file is an empty registry.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The file: $KX_REGISTRY, else /etc/kxappsvr/registry.conf.
std::string registry_file_path();

// An open key: the values of its section.
struct registryKey {
    std::vector<std::pair<std::string, std::string>> values;
};

// 0 and the key's values when the file has its section, else non-zero.
int registry_open_key(const char* key_path, registryKey* key);
// 0 with the value's text and its terminating NUL in data (size becomes the
// length with the NUL); non-zero when the value is missing or does not fit
// in size bytes.
int registry_query_value(const registryKey* key, const char* value_name, char* data, unsigned* size);
void registry_close_key(registryKey* key);
