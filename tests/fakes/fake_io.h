// Input helper shared by the stand-in programs (header only: each fake is a
// program of its own).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// Everything on standard input until end of file or an error.
inline std::string read_stdin() {
    std::string all;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
}

}  // namespace
