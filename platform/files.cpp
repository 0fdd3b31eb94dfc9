// Whole-file writes through a temporary file and a rename.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

int write_file_atomic(const char* path, const char* data, std::size_t length) {
    if (!path || (!data && length > 0)) return EINVAL;
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return errno;
    int failure = 0;
    if (::fchmod(fd, 0600) != 0) failure = errno;
    if (failure == 0 && write_all(fd, data, length) != 0) failure = errno;
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && std::rename(temporary.c_str(), path) != 0) failure = errno;
    if (failure != 0) ::unlink(temporary.c_str());
    return failure;
}
