// Where an installed database platform keeps its program: the rows of the
// registry file its installation records, or Velkor's release variable,
// else the platform file's own default, which is all any other platform has.

#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console.h"
#include "core/config.h"
#include "core/records.h"
#include "core/strings.h"
#include "platform/registry.h"

namespace {

constexpr unsigned VALUE_CAPACITY = 260;

struct registryRow {
    const char* key;
    const char* base;  // UniData: where the version's own key lies
};

const registryRow d3_rows[] = {
    {"SOFTWARE\\RocketSoftware\\D3\\CurrentVersion", nullptr},
    {"SOFTWARE\\WOW6432node\\RocketSoftware\\D3\\CurrentVersion", nullptr},
    {"SOFTWARE\\TigerLogic\\D3\\CurrentVersion", nullptr},
    {"SOFTWARE\\WOW6432node\\TigerLogic\\D3\\CurrentVersion", nullptr},
    {"SOFTWARE\\RainingData\\D3\\CurrentVersion", nullptr},
    {"SOFTWARE\\WOW6432node\\RainingData\\D3\\CurrentVersion", nullptr},
};
const registryRow universe_rows[] = {
    {"SOFTWARE\\RocketSoftware\\UniVerse\\CurrentVersion", nullptr},
    {"SOFTWARE\\WOW6432node\\RocketSoftware\\UniVerse\\CurrentVersion", nullptr},
    {"SOFTWARE\\IBM\\UniVerse\\CurrentVersion", nullptr},
    {"SOFTWARE\\WOW6432node\\IBM\\UniVerse\\CurrentVersion", nullptr},
};
const registryRow unidata_rows[] = {
    {"SOFTWARE\\RocketSoftware\\UniData\\CurrentVersion", "SOFTWARE\\RocketSoftware\\UniData"},
    {"SOFTWARE\\WOW6432node\\RocketSoftware\\UniData\\CurrentVersion", "SOFTWARE\\RocketSoftware\\UniData"},
    {"SOFTWARE\\IBM\\UniData\\CurrentVersion", "SOFTWARE\\IBM\\UniData"},
    {"SOFTWARE\\WOW6432node\\IBM\\UniData\\CurrentVersion", "SOFTWARE\\IBM\\UniData"},
};
const registryRow qm_rows[] = {
    {"SOFTWARE\\Ladybridge\\QM", nullptr},
};

// The value's text, or false when the key or the value is missing or the
// value does not fit the 260-byte buffer.
bool read_value(const char* key_path, const char* value_name, char* value) {
    registryKey key;
    if (registry_open_key(key_path, &key) != 0) return false;
    unsigned size = VALUE_CAPACITY;
    const bool read = registry_query_value(&key, value_name, value, &size) == 0;
    registry_close_key(&key);
    return read;
}

// The program path from a found folder (cut to capacity, as it is shown).
void write_found(char* out, int capacity, const char* folder, const char* program) {
    join_path(folder, program, out, capacity);
}

// The shared frame: rows in order while nothing is found, then the default.
template <typename RowSearch>
int search_rows(char* out, int capacity, const char* fallback, const registryRow* rows, std::size_t count,
                RowSearch row_search) {
    if (!out || capacity <= 0) return 0;
    out[0] = '\0';
    for (std::size_t i = 0; i < count && out[0] == '\0'; ++i) row_search(rows[i]);
    if (out[0] == '\0' && !is_empty(fallback)) copy_string(fallback, out, capacity);
    return out[0] != '\0' ? 1 : 0;
}

template <std::size_t N>
int search_value_rows(char* out, int capacity, const char* fallback, const registryRow (&rows)[N],
                      const char* value_name, const char* program) {
    return search_rows(out, capacity, fallback, rows, N, [&](const registryRow& row) {
        char value[VALUE_CAPACITY] = {};
        if (read_value(row.key, value_name, value)) write_found(out, capacity, value, program);
    });
}

}  // namespace

int find_d3_binary(char* out, int capacity, const char* fallback) {
    return search_value_rows(out, capacity, fallback, d3_rows, "ProgramFiles", "d3tcl");
}

int find_universe_binary(char* out, int capacity, const char* fallback) {
    return search_value_rows(out, capacity, fallback, universe_rows, "UvHome", "uv");
}

int find_qm_binary(char* out, int capacity, const char* fallback) {
    return search_value_rows(out, capacity, fallback, qm_rows, "Directory", "bin/qm");
}

int find_unidata_binary(char* out, int capacity, const char* fallback) {
    return search_rows(out, capacity, fallback, unidata_rows, sizeof(unidata_rows) / sizeof(unidata_rows[0]),
                       [&](const registryRow& row) {
                           char value[VALUE_CAPACITY] = {};
                           if (!read_value(row.key, "UDVersion", value)) return;
                           char version_key[VALUE_CAPACITY];
                           format_text(version_key, sizeof(version_key), "%s\\%s", row.base, value);
                           std::memset(value, 0, sizeof(value));
                           if (read_value(version_key, "UDTBIN", value)) write_found(out, capacity, value, "udt");
                       });
}

int find_velkor_binary(char* out, int capacity, const char* fallback) {
    if (!out || capacity <= 0) return 0;
    out[0] = '\0';
    const char* release = std::getenv("VKCRELEASEDIR");
    // Set means a value that fits 1024 bytes with its terminating NUL.
    if (release && std::strlen(release) < 1024) {
        copy_string(release, out, capacity);
        if (path_exists(out)) return 1;
    }
    copy_string(fallback ? fallback : "", out, capacity);
    return out[0] != '\0' ? 1 : 0;
}

int find_platform_binary(const Config& config, const char* code, char* out, int capacity) {
    if (!code || !out || capacity <= 0) return 0;
    char fallback[1024] = {};
    get_platform_param(config, "dbBinary", fallback, sizeof(fallback));
    if (equals_nocase(code, "d3")) return find_d3_binary(out, capacity, fallback);
    if (std::strcmp(code, "vk") == 0) return find_velkor_binary(out, capacity, fallback);
    if (equals_nocase(code, "qm")) return find_qm_binary(out, capacity, fallback);
    if (equals_nocase(code, "ud")) return find_unidata_binary(out, capacity, fallback);
    if (equals_nocase(code, "uv")) return find_universe_binary(out, capacity, fallback);
    // Any other platform (the demo program among them) has nothing to search
    // for, but its file's own program still serves: without it a choice of
    // that platform would leave the handler with no program at all.
    out[0] = '\0';
    if (code[0] != '\0') copy_string(fallback, out, capacity);
    return out[0] != '\0' ? 1 : 0;
}
