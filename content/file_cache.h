// Small files kept in memory and checked against the file system on every use.
#pragma once

#include <memory>
#include <string>

#include "platform/files.h"

// The kept body of the file at path when the status just taken of it (info)
// shows the very file that was read: same device, inode, size, change and
// modification times. Null otherwise.
std::shared_ptr<const std::string> cached_file_body(const char* path, const fileInfo& info);

// Reads the whole small regular file open as fd (status info) and keeps it
// for path. Null when it is too large, could not be read whole, or changed so
// recently that a change now might leave its times as they are.
std::shared_ptr<const std::string> remember_file_body(const char* path, const fileInfo& info, int fd);
