// Static and embedded content: the static file module, the built-in
// resources module and the named-resource table they and the console share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/records.h"

// ---- resource table ----
// A named block of bytes with a short type word (a file extension without
// the dot). A table built with add_resource begins as one zeroed node made by
// its owner and always ends in an empty node that no lookup matches; the
// console may also link its own nodes (data not copied, no empty end node).
struct resourceEntry {
    char type[16];
    char name[64];
    int size;
    const char* data;  // not NUL-terminated; size bytes
    resourceEntry* next;
};

// Fills the table's empty last node with a copy of the given bytes (name cut
// to 63, type to 15 characters) and links a fresh empty node behind it, which
// it returns. The bytes stay the caller's.
resourceEntry* add_resource(const char* name, const char* type, int size, const void* data,
                            resourceEntry* first);
// First resource whose name equals name without regard to case, or null. An
// empty name never matches.
const resourceEntry* find_resource_entry(const char* name, const resourceEntry* first);
// Frees every node from first (which must have been made with new) with the
// data blocks that add_resource copied. Returns the number of nodes freed;
// blocks, when given, receives the number of data blocks freed.
int free_resource_table(resourceEntry* first, int* blocks = nullptr);

// ---- the built-in resources ----
struct builtinResource {
    const char* name;
    const char* type;
    const unsigned char* data;
    int size;
};
// The built-in resources in the order in which they are searched.
const builtinResource* builtin_resources(int* count);
// A new table (zeroed first node from new) holding a copy of every built-in
// resource; free it with free_resource_table.
resourceEntry* build_builtin_table();

// ---- modules ----
int mod_static_init(int sock, httpRequest* req, httpResponse* resp);
// A static handler's settings, parsed once per configuration.
struct staticSettings {
    bool has_directory = false;
    std::string directory;  // as written: absolute, or below docroot/
    bool has_default_mime = false;
    std::string default_mime;
    std::string redirect_404;      // 404Redirect: empty for none
    std::string default_resource;  // DefaultResource: a folder's file, empty for none
};
// The module entry's parser (settingsParser).
std::shared_ptr<const void> parse_static_settings(const Config& cfg, const char* handler,
                                                  std::vector<std::string>* warnings);
int mod_static_execute(int sock, httpRequest* req, httpResponse* resp);
int mod_embedded_init(int sock, httpRequest* req, httpResponse* resp);
int mod_embedded_execute(int sock, httpRequest* req, httpResponse* resp);

// Non-zero when path names an existing directory (stat, following links).
int is_directory(const char* path);
