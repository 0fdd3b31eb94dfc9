// Swap tags and page assembly: what each placeholder of a page becomes for
// one request, and the filled page.

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "console/console.h"
#include "core/coding.h"
#include "core/response.h"
#include "core/strings.h"
#include "platform/files.h"

namespace {

// Returns a NUL-terminated copy of length bytes made with new[], which the caller releases with
// delete[]. It returns null when allocation fails.
char* copy_value(const char* value, std::size_t length) {
    char* copy = new (std::nothrow) char[length + 1];
    if (!copy) return nullptr;
    std::memcpy(copy, value, length);
    copy[length] = '\0';
    return copy;
}

// The list's last node is always empty: the value goes into that node and a fresh empty node is
// linked behind it. Both allocations happen before the list is touched, so on failure the list is
// unchanged and 0 is returned. A null value is stored as an empty string, and a negative length is
// replaced by the measured one.
int add_node(const char* tag, const char* value, int length, int sealed, swapTag* list) {
    if (!list || !tag) return 0;
    swapTag* fresh = new (std::nothrow) swapTag{};
    if (!fresh) return 0;
    swapTag* last = list;
    while (last->next) last = last->next;
    const char* text = value ? value : "";
    std::size_t measured = std::strlen(text);
    char* copy = copy_value(text, measured);
    if (!copy) {
        delete fresh;
        return 0;
    }
    copy_string(tag, last->tag, sizeof(last->tag));
    last->value = copy;
    last->length = length < 0 ? static_cast<int>(measured) : length;
    last->sealed = sealed;
    last->next = fresh;
    return 1;
}

// One piece of the page being filled: template or markup text that later
// tags search, or a sealed value that none does. owner is the node whose
// value the piece is: that node never searches its own value.
struct pagePiece {
    std::string text;
    const swapTag* owner;
    bool sealed;
};

}  // namespace

// A list begins as one empty node, which the first add fills.
swapTag* new_swap_list() { return new (std::nothrow) swapTag{}; }

void free_swap_tags(swapTag* list) {
    while (list) {
        swapTag* next = list->next;
        // The empty end node has a null value, and delete[] on null does nothing.
        delete[] list->value;
        delete list;
        list = next;
    }
}

// Unsealed: when the page is filled, this value is itself searched by nodes added later.
int add_swap_tag(const char* tag, const char* value, int length, swapTag* list) {
    return add_node(tag, value, length, 0, list);
}

int add_swap_markup(const char* tag, const char* markup, swapTag* list) { return add_node(tag, markup, -1, 1, list); }

// The text is escaped and sealed, so neither its characters nor any placeholder-like text in it
// can alter the page.
int add_swap_text(const char* tag, const char* text, swapTag* list) {
    return add_node(tag, html_escape(text).c_str(), -1, 1, list);
}

// Reads folder/file_name into a NUL-terminated new[] buffer. It returns null for a null argument,
// a joined path that does not fit 1024 bytes, an empty or missing file, a failed read, or a file
// that grew past its measured size.
char* load_file_text(const char* folder, const char* file_name) {
    if (!folder || !file_name) return nullptr;
    char path[1024];
    if (!join_path(folder, file_name, path, sizeof(path))) return nullptr;  // never a cut path
    replace_char(path, '\\', '/');
    const long long measured = file_size(path);
    if (measured <= 0) return nullptr;
    std::string text;
    // An installation may link its pages in from elsewhere.
    if (read_regular_file(path, &text, true) != 0) return nullptr;
    if (text.size() > static_cast<std::size_t>(measured)) return nullptr;  // it grew after it was measured
    return copy_value(text.data(), text.size());
}

int add_swap_tag_file(const char* tag, const char* folder, const char* file_name, const char* default_text,
                      swapTag* list) {
    char* text = load_file_text(folder, file_name);
    if (text) {
        int added = add_swap_tag(tag, text, -1, list);
        delete[] text;
        if (added) return 1;
    }
    // The fallback is added only when the file's text was not added. An empty default becomes a
    // single space of length 1, so the placeholder is still replaced. The return of 0 tells the
    // caller that the fallback was used.
    if (is_empty(default_text))
        add_swap_tag(tag, " ", 1, list);
    else
        add_swap_tag(tag, default_text, -1, list);
    return 0;
}

// budget is the template size plus each node's length field, not its stored value's length. A
// replacement is refused when the page would exceed budget - 1. For example, a 100-byte template
// with nodes of length 5 and 1000 gives 1105, so the page may grow to 1104 bytes.
bool fill_page(const char* page_name, const resourceEntry* page_table, const swapTag* list, std::string* out) {
    const resourceEntry* page = find_resource_entry(page_name, page_table);
    if (!page || !out) return false;
    long long budget = page->size;
    for (const swapTag* node = list; node; node = node->next) budget += node->length;

    std::vector<pagePiece> pieces;
    // The template's text ends at its first NUL or after size bytes, whichever comes first.
    pieces.push_back({std::string(page->data, strnlen(page->data, static_cast<std::size_t>(page->size))),
                      nullptr, false});
    long long total = static_cast<long long>(pieces[0].text.size());
    // Nodes are applied in list order. A tag found inside an unsealed value inserted earlier is
    // replaced too, but a tag that appears only in a later node's value is never filled by an
    // earlier node.
    for (const swapTag* node = list; node; node = node->next) {
        // Skips the empty end node, whose value is null.
        if (!node->value || node->tag[0] == '\0') continue;
        const std::string tag = node->tag;
        const long long value_length = static_cast<long long>(std::strlen(node->value));
        bool full = false;
        for (std::size_t i = 0; i < pieces.size() && !full; ++i) {
            if (pieces[i].sealed || pieces[i].owner == node) continue;
            std::size_t at = pieces[i].text.find(tag);
            if (at == std::string::npos) continue;
            // A replacement that would pass the budget is not made; this
            // node's remaining occurrences stay.
            if (total - static_cast<long long>(tag.size()) + value_length > budget - 1) {
                full = true;
                break;
            }
            total += value_length - static_cast<long long>(tag.size());
            // The remainder keeps the split piece's owner, so a value stays unsearched by its own
            // node even after a later node splits it.
            pagePiece after{pieces[i].text.substr(at + tag.size()), pieces[i].owner, false};
            pieces[i].text.resize(at);
            pagePiece inserted{node->value, node, node->sealed != 0};
            pieces.insert(pieces.begin() + static_cast<long>(i) + 1, std::move(inserted));
            pieces.insert(pieces.begin() + static_cast<long>(i) + 2, std::move(after));
            // Skipping the inserted value makes the next turn search the remainder, so every
            // occurrence in this piece is replaced.
            ++i;  // the value itself is never searched by its own node
        }
    }
    out->clear();
    for (const pagePiece& piece : pieces) out->append(piece.text);
    return true;
}

// Returns 0 for an unknown page or when memory runs out while filling. Otherwise it returns 1
// after handing the whole page to send_all.
int send_page(int sock, const char* page_name, const resourceEntry* page_table, const swapTag* list) {
    std::string page;
    try {
        if (!fill_page(page_name, page_table, list, &page)) return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    send_all(sock, page.data(), page.size());
    return 1;
}

// Writes the fixed module names joined by "<br>" plus 28 spaces, with copy_string limiting the
// result to capacity. It returns 1 in every case, and a null or non-positive buffer is left
// untouched.
int get_module_list(char* out, int capacity) {
    if (!out || capacity <= 0) return 1;
    static const char* const names[] = {"mod_static", "mod_config", "mod_kxconnector", "mod_embedded"};
    std::string text;
    for (std::size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
        text += names[i];
        if (i + 1 < sizeof(names) / sizeof(names[0])) text += "<br>" + std::string(28, ' ');
    }
    copy_string(text.c_str(), out, capacity);
    return 1;
}
