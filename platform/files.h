// Files and folders: whole-file writes and appends, what a path names, the
// unit file of the service, and the member files of an archive being
// extracted. Results as io.h says, unless a comment names another.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Writes the bytes to a temporary file beside path (mode 0600), flushes it
// and renames it over path, so a reader sees the old file or the new one,
// never a part. On failure the old file stays as it was.
int write_file_atomic(const char* path, const char* data, std::size_t length);

// Appends the bytes to path, made (mode 0644) when missing.
int append_file(const char* path, const char* data, std::size_t length);
// Appends the bytes of a regular file to text; no link is followed unless
// asked for. errno EINVAL: not a regular file.
int read_regular_file(const char* path, std::string* text, bool follow_link = false);

// What a path names, links followed; PATH_MISSING leaves errno set.
enum { PATH_MISSING = 0, PATH_FILE = 1, PATH_FOLDER = 2, PATH_OTHER = 3 };
int path_kind(const char* path);

// What the status of a file tells its callers.
struct fileInfo {
    int kind = PATH_MISSING;  // PATH_FILE, PATH_FOLDER or PATH_OTHER once known
    long long size = 0;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // Seconds since 1970 and the nanoseconds past them.
    long long modified_s = 0;
    long modified_ns = 0;
    long long changed_s = 0;
    long changed_ns = 0;
};
// The status of a path (following links) or of an open descriptor: 0, or -1
// with out left as it was.
int file_info(const char* path, fileInfo* out);
int descriptor_info(int fd, fileInfo* out);
// 0 when the file at path (itself, not a link) may be replaced by this
// process and was left writable by someone (a write bit set, which a rename
// would not ask for); else -1 with errno ELOOP for a link, EACCES for a file
// without write bits.
int replaceable_file_status(const char* path);

// The running program's own path (/proc/self/exe): 0, or -1 with errno
// (ENAMETOOLONG when it does not fit).
int own_program_path(char* out, std::size_t capacity);
// The process's current folder, which relative paths start from: 0, or -1
// with errno (ERANGE when it does not fit).
int current_folder(char* out, std::size_t capacity);
// 0 when path is a folder this process may write in; -1 with errno
// (ENOTDIR for anything else) otherwise.
int writable_folder(const char* path);
// The same for a folder this process may enter (a working folder).
int enterable_folder(const char* path);
// 0 when something stands at path (a link itself counts), -1 with errno.
int entry_exists(const char* path);
// Creates path, which must not exist yet, holding the bytes given; a file
// that could not be written whole is removed again. 0, or -1 with errno.
int write_new_file(const char* path, const char* data, std::size_t length, int mode);
int remove_file(const char* path);
// Removes a folder and everything in it; a link inside is removed, never
// followed. 0 when nothing stands at path any more, -1 with errno.
int remove_tree(const char* path);

// Folders walked by descriptor, so that no link on the way is followed.
// Each returns a descriptor (or 0) or -1 with errno.
int open_folder(const char* path);
int open_folder_at(int dir_fd, const char* name);
int make_folder(const char* path);  // EEXIST when something stands there
int make_folder_at(int dir_fd, const char* name);
// Creates name in dir_fd for writing; a regular file already there is
// removed first, so no other name of its inode (a hard link) changes. Never
// follows a link and never waits: a FIFO, device or socket at that name sets
// *special and is left untouched; a folder or a link there is left as well.
int open_output_file_at(int dir_fd, const char* name, bool* special);

// A stream on a file for reading ("rb") or writing ("wb", emptied or made),
// its descriptor close-on-exec. Null with errno set on failure; a folder
// opens for reading too, as with fopen.
std::FILE* open_file_stream(const char* path, const char* mode);
