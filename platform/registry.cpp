// The read-only registry file.
#include "platform/registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// Compares ASCII letters only without regard to case; any other byte must match exactly, and
// differing lengths fail at once.
bool same_nocase(const std::string& a, const char* b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A line of blanks only gives an empty string.
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// One pair of surrounding single, then double quotes, as configuration files have.
std::string unquoted(std::string text) {
    // Single quotes are tried before double, so '"x"' loses both pairs and gives x, while "'x'"
    // loses only the double pair and keeps 'x'.
    for (char quote : {'\'', '"'}) {
        text = trimmed(text);
        if (text.size() >= 2 && text.front() == quote && text.back() == quote) text = text.substr(1, text.size() - 2);
    }
    return trimmed(text);
}

}  // namespace

std::string registry_file_path() {
    const char* chosen = std::getenv("KX_REGISTRY");
    // An empty KX_REGISTRY counts as unset.
    return (chosen && chosen[0]) ? chosen : "/etc/kxappsvr/registry.conf";
}

int registry_open_key(const char* key_path, registryKey* key) {
    // Returns 1 for a missing argument and 2 when the file cannot be opened or has no such
    // section.
    if (!key_path || !key) return 1;
    key->values.clear();
    // Read through a close-on-exec descriptor, as every file of the server.
    std::FILE* stream = std::fopen(registry_file_path().c_str(), "re");
    if (!stream) return 2;
    std::string text;
    char block[4096];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, stream)) > 0;) text.append(block, got);
    std::fclose(stream);
    std::istringstream file(text);
    bool found = false;
    bool inside = false;
    std::string line;
    while (std::getline(file, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        // A later header that matches again goes on adding to the same values; one that does not
        // match stops the collecting.
        if (line.front() == '[' && line.back() == ']') {
            inside = same_nocase(trimmed(line.substr(1, line.size() - 2)), key_path);
            found = found || inside;
            continue;
        }
        if (!inside) continue;
        // Only the first "=" splits, so a value may hold more "=" signs; a line without one gives
        // its whole text as both name and value.
        std::size_t equals = line.find('=');
        std::string name = equals == std::string::npos ? line : line.substr(0, equals);
        std::string value = equals == std::string::npos ? line : line.substr(equals + 1);
        key->values.emplace_back(unquoted(name), unquoted(value));
    }
    return found ? 0 : 2;
}

int registry_query_value(const registryKey* key, const char* value_name, char* data, unsigned* size) {
    if (!key || !value_name || !data || !size) return 1;
    // With the same name written twice, the first in file order is taken.
    for (const auto& [name, value] : key->values) {
        if (!same_nocase(name, value_name)) continue;
        // Room is counted with the NUL: "abc" needs a size of 4, and on this failure *size is left
        // unchanged.
        if (value.size() + 1 > *size) return 234;  // more data than room
        std::memcpy(data, value.c_str(), value.size() + 1);
        *size = static_cast<unsigned>(value.size() + 1);
        return 0;
    }
    return 2;
}

void registry_close_key(registryKey* key) {
    if (key) key->values.clear();
}
