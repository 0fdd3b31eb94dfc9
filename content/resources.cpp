// Resource tables: named blocks of bytes searched by name without regard to case.
#include <cstring>
#include <new>

#include "content/content.h"
#include "core/strings.h"


resourceEntry* add_resource(const char* name, const char* type, int size, const void* data,
                            resourceEntry* first) {
    if (!first) return nullptr;
    resourceEntry* last = first;
    while (last->next) last = last->next;
    if (size < 0) size = 0;

    // Out of memory leaves the table as it was: nothing is added.
    resourceEntry* fresh = new (std::nothrow) resourceEntry{};
    if (!fresh) return last;
    char* copy = nullptr;
    if (size > 0) {
        copy = new (std::nothrow) char[static_cast<std::size_t>(size)];
        if (!copy) {
            delete fresh;
            return last;
        }
        if (data) {
            std::memcpy(copy, data, static_cast<std::size_t>(size));
        } else {
            std::memset(copy, 0, static_cast<std::size_t>(size));
        }
    }
    copy_string(name ? name : "", last->name, sizeof last->name);
    copy_string(type ? type : "", last->type, sizeof last->type);
    last->size = size;
    last->data = copy;
    last->next = fresh;
    return fresh;
}

// The empty node that ends an add_resource table is no resource: a node with
// an empty name never matches, so an empty wanted name finds nothing either.
const resourceEntry* find_resource_entry(const char* name, const resourceEntry* first) {
    if (!name || !name[0]) return nullptr;
    for (const resourceEntry* node = first; node; node = node->next) {
        if (node->name[0] && equals_nocase(node->name, name)) return node;
    }
    return nullptr;
}

int free_resource_table(resourceEntry* first, int* blocks) {
    int nodes = 0;
    int freed_blocks = 0;
    while (first) {
        resourceEntry* next = first->next;
        if (first->data) {
            delete[] first->data;
            ++freed_blocks;
        }
        delete first;
        ++nodes;
        first = next;
    }
    if (blocks) *blocks = freed_blocks;
    return nodes;
}

resourceEntry* build_builtin_table() {
    resourceEntry* first = new (std::nothrow) resourceEntry{};
    if (!first) return nullptr;
    int count = 0;
    const builtinResource* builtins = builtin_resources(&count);
    for (int i = 0; i < count; ++i) {
        add_resource(builtins[i].name, builtins[i].type, builtins[i].size, builtins[i].data, first);
    }
    return first;
}
