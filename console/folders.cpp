// The folders the console's pages name: the installation folder, a
// platform's folder below it, and paths as the forms take them.
#include <cstring>
#include <string>

#include "console/console.h"
#include "core/strings.h"
#include "platform/files.h"

std::string install_folder_file(const std::string& name) {
    std::string path(std::strlen(install_path) + name.size() + 2, '\0');
    join_path(install_path, name.c_str(), path.data(), static_cast<int>(path.size()));
    // The buffer holds both parts plus two bytes; cutting at the first NUL drops whatever
    // join_path left unused.
    path.resize(std::strlen(path.c_str()));
    return path;
}

bool platform_folder(const char* code, char* out, int capacity) {
    if (!out || capacity <= 0) return false;
    out[0] = '\0';
    // Refusing separators, a drive colon and ".." keeps the code one name directly below core, so
    // "a/b" or "../x" fail.
    if (is_empty(code) || std::strpbrk(code, "/\\:") || std::strstr(code, "..")) return false;
    if (!join_path(install_path, (std::string("core/") + code).c_str(), out, capacity)) {
        // Cleared so out is empty whenever the result is false.
        out[0] = '\0';
        return false;
    }
    return true;
}

void drop_trailing_separators(char* path) {
    std::size_t length = std::strlen(path);
    while (length > 0 && (path[length - 1] == '\\' || path[length - 1] == '/')) path[--length] = '\0';
}

// An empty path counts as absent without asking the file system; path must not be null.
bool path_exists(const char* path) { return path[0] != '\0' && path_kind(path) != PATH_MISSING; }
