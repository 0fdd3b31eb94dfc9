/*
 * Gives fuzz targets socket pairs that helper threads feed or drain, scratch folders that are
 * removed at normal exit, and small file and text helpers. Feed and Sink each make a connected
 * pair with make_pair, keep fd_ for the code under test and hand peer_ to a thread. Their
 * destructors shut fd_ down so the thread's I/O ends, join the thread, and only then close both
 * ends. scratch_dir records each folder it makes in one list, which an atexit handler empties with
 * clear_dir before removing each folder.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/core.h"

namespace kxfuzz {

void fail(const char* what) {
    std::fprintf(stderr, "INVARIANT BROKEN: %s\n", what);
    std::abort();
}

namespace {

void make_pair(int* a, int* b) {
    int fds[2];
    // SOCK_CLOEXEC keeps both ends out of any program that the code under test starts.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
    *a = fds[0];
    *b = fds[1];
}

}  // namespace

Feed::Feed(const uint8_t* data, std::size_t size) {
    make_pair(&fd_, &peer_);
    // The thread gets its own copy of the input, because libFuzzer's data is valid only until the
    // call returns.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    int peer = peer_;
    writer_ = std::thread([peer, bytes]() {
        // The reader may stop early and close its end: that ends the writing.
        send_all(peer, bytes.data(), bytes.size());
        ::shutdown(peer, SHUT_WR);
    });
}

Feed::~Feed() {
    ::shutdown(fd_, SHUT_RDWR);
    // Shutting fd_ down first makes the writer's sending end even when the socket is full, so this
    // join cannot wait forever.
    writer_.join();
    ::close(fd_);
    ::close(peer_);
}

Sink::Sink() {
    make_pair(&fd_, &peer_);
    int peer = peer_;
    drain_ = std::thread([peer]() {
        char block[16384];
        // Reads and discards blocks until the other end is shut down (read returns 0) or an error
        // other than EINTR occurs.
        for (;;) {
            ssize_t got = ::read(peer, block, sizeof block);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
        }
    });
}

Sink::~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown must come before the join: it gives the drain thread its end of stream, and
    // joining first would block forever in read.
    drain_.join();
    ::close(fd_);
    ::close(peer_);
}

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW* where) {
    // Level 0 is the folder itself, which is kept. FTW_DEPTH visits each folder after its
    // contents, so remove finds it empty. Failures are ignored and the walk goes on.
    if (where->level > 0) ::remove(path);
    return 0;
}

// Scratch folders go when the fuzzer ends normally; after a crash they stay.
std::vector<std::string>& scratch_folders() {
    static std::vector<std::string> folders;
    return folders;
}

void remove_scratch_folders() {
    for (const std::string& folder : scratch_folders()) {
        clear_dir(folder);
        ::rmdir(folder.c_str());
    }
}

}  // namespace

std::string scratch_dir(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    // With TMPDIR unset or empty, the name tar gives /tmp/kxfuzz-tar-XXXXXX, and mkdtemp replaces
    // the last six characters in place.
    std::string path = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/kxfuzz-" + name + "-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) fail("mkdtemp");
    // The exit handler is registered once, with the first folder; later folders only join the list
    // it walks.
    if (scratch_folders().empty()) std::atexit(remove_scratch_folders);
    scratch_folders().push_back(path);
    return path;
}

void clear_dir(const std::string& folder) {
    ::nftw(folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool write_all(int fd, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, so the loop cannot spin. For example, writing
        // 10 bytes where the first write takes 4 leaves 6 for the next pass.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void log_into(const std::string& folder) {
    copy_string((folder + "/kxappsvr.log").c_str(), log_path, sizeof log_path);
}

void log_nowhere() { copy_string("/dev/null", log_path, sizeof log_path); }

bool contains(const uint8_t* data, std::size_t size, const std::string& text) {
    // Line readers drop NUL bytes, so text split by them is still text.
    std::string kept;
    // For example, the bytes a, b, NUL, c with text abc are kept as abc and match.
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] != 0) kept += static_cast<char>(data[i]);
    return kept.find(text) != std::string::npos;
}

}  // namespace kxfuzz
