// Whole-file writes, single files and folders.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/io.h"

namespace {

// -1 with errno set to error: the shape of every failure here.
int fail_with(int error) {
    errno = error;
    return -1;
}

}  // namespace

// Writes a sibling temporary named path plus six random characters, syncs it, then renames it over
// path, so path holds either its old content or all of the new. Any failure removes the temporary
// and returns -1 with errno from the first step that failed.
int write_file_atomic(const char* path, const char* data, std::size_t length) {
    if (!path || (!data && length > 0)) return fail_with(EINVAL);
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return -1;
    int failure = 0;
    // The file ends up exactly 0600 whatever the umask allowed, not with the mode of the file it
    // replaces.
    if (::fchmod(fd, 0600) != 0) failure = errno;
    if (failure == 0 && write_all(fd, data, length) != 0) failure = errno;
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    // Close is checked too, as it can report a write that failed late.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && std::rename(temporary.c_str(), path) != 0) failure = errno;
    if (failure == 0) return 0;
    ::unlink(temporary.c_str());
    return fail_with(failure);
}

// Creates path with mode 0644, less the umask, when it is missing; each write lands at the current
// end of the file.
int append_file(const char* path, const char* data, std::size_t length) {
    if (!path || (!data && length > 0)) return fail_with(EINVAL);
    fdOwner fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) return -1;
    if (write_all(fd.get(), data, length) != 0) return -1;  // the owner keeps errno
    // A failed close can be the write that failed.
    if (::close(fd.release()) != 0) return -1;
    return 0;
}

// Appends to *text without clearing it, so a read error can leave part of the file there. With
// follow_link false, a link as the last name fails.
int read_regular_file(const char* path, std::string* text, bool follow_link) {
    fdOwner in(::open(path, O_RDONLY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
    if (in.get() < 0) return -1;
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return -1;
    // Anything but a regular file, a folder for one, is refused with EINVAL; the check is made on
    // the open descriptor, so it applies to the very file that is read.
    if (!S_ISREG(st.st_mode)) return fail_with(EINVAL);
    char buffer[8192];
    for (;;) {
        long got = read_some(in.get(), buffer, sizeof(buffer));
        if (got < 0) return -1;
        if (got == 0) return 0;
        text->append(buffer, static_cast<std::size_t>(got));
    }
}

namespace {

int kind_of(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return PATH_FILE;
    return S_ISDIR(st.st_mode) ? PATH_FOLDER : PATH_OTHER;
}

// Always 0, so callers can return it straight from a conditional expression.
int fill_info(const struct stat& st, fileInfo* out) {
    out->kind = kind_of(st);
    out->size = static_cast<long long>(st.st_size);
    out->device = static_cast<unsigned long long>(st.st_dev);
    out->inode = static_cast<unsigned long long>(st.st_ino);
    out->modified_s = static_cast<long long>(st.st_mtim.tv_sec);
    out->modified_ns = st.st_mtim.tv_nsec;
    out->changed_s = static_cast<long long>(st.st_ctim.tv_sec);
    out->changed_ns = st.st_ctim.tv_nsec;
    return 0;
}

}  // namespace

// Every stat failure counts as missing, a permission error included; links are followed.
int path_kind(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return PATH_MISSING;
    return kind_of(st);
}

int file_info(const char* path, fileInfo* out) {
    struct stat st;
    return ::stat(path, &st) != 0 ? -1 : fill_info(st, out);
}

int descriptor_info(int fd, fileInfo* out) {
    struct stat st;
    return ::fstat(fd, &st) != 0 ? -1 : fill_info(st, out);
}

// Looks at the entry itself, not at a link's target: 0 when it may be replaced, else -1 with
// errno.
int replaceable_file_status(const char* path) {
    struct stat st;
    if (::lstat(path, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) return fail_with(ELOOP);
    // Replacing by rename needs only the folder to be writable; a file the
    // administrator locked stays as it is, for root as well.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return fail_with(EACCES);
    return ::access(path, W_OK);
}

int own_program_path(char* out, std::size_t capacity) {
    if (!out || capacity == 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = ::readlink("/proc/self/exe", out, capacity);
    if (n < 0) return -1;
    // readlink adds no terminator and truncates silently: a result that fills the buffer may be
    // cut short, so it counts as too long.
    if (static_cast<std::size_t>(n) >= capacity) {
        errno = ENAMETOOLONG;
        return -1;
    }
    out[n] = '\0';
    return 0;
}

int current_folder(char* out, std::size_t capacity) { return ::getcwd(out, capacity) != nullptr ? 0 : -1; }

namespace {

// Follows links; a path that exists but is no folder fails with ENOTDIR.
int folder_with_access(const char* path, int mode) {
    struct stat st {};
    if (::stat(path, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return ::access(path, mode);
}

}  // namespace

int writable_folder(const char* path) { return folder_with_access(path, W_OK); }

int enterable_folder(const char* path) { return folder_with_access(path, X_OK); }

// Uses lstat, so a link counts as present even when its target is missing.
int entry_exists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st);
}

// O_EXCL fails when anything already has the name, a link included; a file that could not be fully
// written and closed is removed again.
int write_new_file(const char* path, const char* data, std::size_t length, int mode) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    bool written = write_all(fd, data, length) == 0;
    int saved = errno;
    if (::close(fd) != 0) {
        written = false;
        saved = errno;
    }
    if (written) return 0;
    ::unlink(path);
    errno = saved;
    return -1;
}

int remove_file(const char* path) { return ::unlink(path); }

// A path that does not exist counts as removed.
int remove_tree(const char* path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (!error) return 0;
    errno = error.value();
    return -1;
}

int open_folder(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// O_NOFOLLOW refuses a link as name, so a walk down from dir_fd stays on real folders.
int open_folder_at(int dir_fd, const char* name) {
    return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int make_folder(const char* path) { return ::mkdir(path, 0777); }

int make_folder_at(int dir_fd, const char* name) { return ::mkdirat(dir_fd, name, 0777); }

// A folder fails with EISDIR and a link with ELOOP; any other non-regular entry sets *special,
// which is only ever set to true, so the caller must start it false. An existing regular file is
// unlinked rather than written into.
int open_output_file_at(int dir_fd, const char* name, bool* special) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : ELOOP;
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            *special = true;
            errno = EINVAL;
            return -1;
        }
        // The file may be one name of several (a hard link): writing into
        // it would change the others. A new file takes its name instead.
        if (::unlinkat(dir_fd, name, 0) != 0) return -1;
    }
    // O_EXCL fails with EEXIST if an entry takes the name between the unlink and this open.
    fdOwner fd(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.get() < 0) return -1;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *special = true;
        return -1;
    }
    return fd.release();
}

std::FILE* open_file_stream(const char* path, const char* mode) {
    // The trailing e is glibc's close-on-exec flag for fopen.
    std::string with_cloexec = std::string(mode) + "e";
    return std::fopen(path, with_cloexec.c_str());
}
