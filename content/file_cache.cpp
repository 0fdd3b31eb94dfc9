// The small-file cache of mod_static. Every use compares the file's status,
// taken by the caller just before, with the status the body was read under,
// so a file rewritten, replaced or deleted is seen at once. A body is kept only
// when the file had not changed for a while before it was read: a change made
// in the same clock tick as the one before could leave every time unchanged.
#include "content/file_cache.h"

#include <cerrno>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/io.h"

namespace {

constexpr long long kLargestKept = 64 * 1024;
constexpr std::size_t kKeptInAll = 2 * 1024 * 1024;
constexpr long long kSettledSeconds = 2;

// The status a body was read under.
struct keptFile {
    fileInfo info;
    std::shared_ptr<const std::string> body;
};

// Looked up by the caller's path as it is: no string made per request.
struct pathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

struct fileCache {
    std::mutex mutex;
    std::unordered_map<std::string, keptFile, pathHash, std::equal_to<>> files;
    std::size_t bytes = 0;
};

fileCache& cache() {
    static fileCache* instance = new fileCache;  // workers may outlive static destruction
    return *instance;
}

bool same_file(const fileInfo& kept, const fileInfo& info) {
    return kept.device == info.device && kept.inode == info.inode && kept.size == info.size &&
           kept.modified_s == info.modified_s && kept.modified_ns == info.modified_ns &&
           kept.changed_s == info.changed_s && kept.changed_ns == info.changed_ns;
}

}  // namespace

std::shared_ptr<const std::string> cached_file_body(const char* path, const fileInfo& info) {
    if (info.kind != PATH_FILE || info.size <= 0 || info.size > kLargestKept) return nullptr;
    fileCache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto found = c.files.find(std::string_view(path));
    if (found == c.files.end()) return nullptr;
    if (same_file(found->second.info, info)) return found->second.body;
    c.bytes -= found->second.body->size();
    c.files.erase(found);
    return nullptr;
}

std::shared_ptr<const std::string> remember_file_body(const char* path, const fileInfo& info, int fd) {
    if (info.kind != PATH_FILE || info.size <= 0 || info.size > kLargestKept) return nullptr;
    if (info.changed_s > wall_clock_seconds() - kSettledSeconds) return nullptr;
    auto body = std::make_shared<std::string>(static_cast<std::size_t>(info.size), '\0');
    std::size_t done = 0;
    while (done < body->size()) {
        long n = read_some_at(fd, body->data() + done, body->size() - done, static_cast<long long>(done));
        if (n <= 0) return nullptr;  // shorter than its status said: let the caller's loop decide
        done += static_cast<std::size_t>(n);
    }
    fileCache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto found = c.files.find(path);
    if (found != c.files.end()) {
        c.bytes -= found->second.body->size();
        c.files.erase(found);
    }
    // Full: start again rather than track use; the files in use come back at once.
    if (c.bytes + body->size() > kKeptInAll) {
        c.files.clear();
        c.bytes = 0;
    }
    c.files.emplace(path, keptFile{info, body});
    c.bytes += body->size();
    return body;
}
