// Files the server writes whole.
#pragma once

#include <cstddef>

// Writes the bytes to a temporary file beside path (mode 0600), flushes it
// and renames it over path, so a reader sees the old file or the new one,
// never a part. 0, or the errno value of the step that failed (the old file
// then stays as it was).
int write_file_atomic(const char* path, const char* data, std::size_t length);
