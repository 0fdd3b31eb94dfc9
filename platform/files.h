// Files the server reads, writes whole or appends to, and what a path names.
#pragma once

#include <cstddef>
#include <string>

// Writes the bytes to a temporary file beside path (mode 0600), flushes it
// and renames it over path, so a reader sees the old file or the new one,
// never a part. 0, or the errno value of the step that failed (the old file
// then stays as it was).
int write_file_atomic(const char* path, const char* data, std::size_t length);

// Appends the bytes to path, made (mode 0644) when missing. 0, or the errno
// value of the step that failed.
int append_file(const char* path, const char* data, std::size_t length);
// The bytes of a regular file, no link followed: 0, or the errno value
// (EINVAL: not a regular file).
int read_regular_file(const char* path, std::string* text);

// What a path names, links followed; PATH_MISSING leaves errno set.
enum { PATH_MISSING = 0, PATH_FILE = 1, PATH_FOLDER = 2, PATH_OTHER = 3 };
int path_kind(const char* path);
// 0 when the file at path (itself, not a link) may be replaced by this
// process and was left writable by someone (a write bit set, which a rename
// would not ask for); else the errno value: ELOOP for a link, EACCES for a
// file without write bits.
int replaceable_file_status(const char* path);
