// A failed start explained: the kernel reports a missing interpreter as a
// missing program, which sends the reader looking for a file that is there.
#include "platform/start_failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/io.h"

namespace {

// The interpreter a "#!" first line names, or empty. As the kernel reads
// it: blanks and tabs end the name, a carriage return stays part of it.
std::string interpreter_of(const char* path) {
    const fdOwner file(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) return std::string();
    char head[256];
    ssize_t got;
    do {
        got = ::read(file.get(), head, sizeof head);
    } while (got < 0 && errno == EINTR);
    if (got < 2 || head[0] != '#' || head[1] != '!') return std::string();
    const std::string line(head + 2, static_cast<std::size_t>(got) - 2);
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return std::string();
    const std::size_t end = line.find_first_of(" \t\n", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::string start_failure_cause(const char* path, int error) {
    if (path == nullptr || std::strchr(path, '/') == nullptr) return std::string();
    struct stat info;
    if (::stat(path, &info) != 0) return std::string();  // the program itself is missing
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if (::access(path, X_OK) != 0) return "not executable";
    if (error != ENOENT && error != EACCES && error != ENOEXEC) return std::string();
    const std::string interpreter = interpreter_of(path);
    if (interpreter.empty() || ::access(interpreter.c_str(), X_OK) == 0) return std::string();
    return "interpreter " + interpreter + " (its #! line)";
}
