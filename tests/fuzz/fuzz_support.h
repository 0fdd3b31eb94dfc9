// What the fuzz targets share: feeding bytes through a socket, a client
// socket whose output is thrown away, a scratch folder, and the failure of
// an invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace kxfuzz {

// Ends the run as a crash, so that libFuzzer keeps the input.
[[noreturn]] void fail(const char* what);

// A connected socket that holds the bytes and then the end of the stream.
// The writer runs on its own thread, so inputs larger than the socket's
// buffer do not stall the reader.
class Feed {
public:
    Feed(const uint8_t* data, std::size_t size);
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int peer_ = -1;
    std::thread writer_;
};

// A socket a reader may send a response to; everything sent is read and
// discarded, so a long response never blocks.
class Sink {
public:
    Sink();
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int peer_ = -1;
    std::thread drain_;
};

// A fresh folder under the system's temporary folder, made once per process.
std::string scratch_dir(const char* name);
// Removes everything below folder (not folder itself), following no link.
void clear_dir(const std::string& folder);
// Writes every byte to a file descriptor; false on failure.
bool write_all(int fd, const uint8_t* data, std::size_t size);
// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);
// Points the server's log at folder/kxappsvr.log.
void log_into(const std::string& folder);
// Sends the server's log to /dev/null (targets that do not read it).
void log_nowhere();
// True when the bytes hold text, NUL bytes in between not counted.
bool contains(const uint8_t* data, std::size_t size, const std::string& text);

}  // namespace kxfuzz
