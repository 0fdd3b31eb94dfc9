// The masking of secrets in every text the server shows.
#include "core/secrets.h"

#include <strings.h>

#include <cstring>

namespace {

// Where the items of a query text or a command line end.
constexpr char kQuerySeparators[] = "& \t\x01\n";

}  // namespace

int is_secret_name(const char* name) {
    if (name == nullptr) return 0;
    static const char* const kMarks[] = {"PASS", "PWD"};
    for (const char* mark : kMarks) {
        const std::size_t n = std::strlen(mark);
        for (const char* p = name; *p; ++p) {
            if (strncasecmp(p, mark, n) == 0) return 1;
        }
    }
    return 0;
}

int is_secret_setting(const char* name, const char* value, const char* password) {
    if (is_secret_name(name)) return 1;
    return password != nullptr && password[0] != '\0' && value != nullptr && std::strstr(value, password) != nullptr;
}

std::string mask_values(const std::string& text, std::initializer_list<const char*> secrets) {
    std::string out = text;
    for (const char* secret : secrets) {
        if (secret == nullptr || secret[0] == '\0') continue;
        // One pass that copies each piece once: a short password that occurs
        // all over a long text costs no more than the text.
        const std::size_t length = std::strlen(secret);
        std::string masked;
        std::size_t from = 0;
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, from)) {
            masked.append(out, from, at - from);
            masked += kMaskedSecret;
            from = at + length;
        }
        masked.append(out, from, std::string::npos);
        out.swap(masked);
    }
    return out;
}

std::string mask_secret_items(const std::string& text, const char* separators) {
    // strchr also finds the terminating NUL: a NUL ends an item as well.
    auto ends_item = [separators](char c) { return std::strchr(separators, c) != nullptr; };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t eq = text.find('=', i);
        if (eq == std::string::npos) break;
        std::size_t name_start = eq;
        while (name_start > i && !ends_item(text[name_start - 1])) --name_start;
        std::size_t value_end = eq + 1;
        while (value_end < text.size() && !ends_item(text[value_end])) ++value_end;
        out.append(text, i, eq + 1 - i);
        if (value_end > eq + 1 && is_secret_name(text.substr(name_start, eq - name_start).c_str()))
            out += kMaskedSecret;
        else
            out.append(text, eq + 1, value_end - eq - 1);
        i = value_end;
    }
    if (i < text.size()) out.append(text, i, std::string::npos);
    return out;
}

std::string mask_secrets(const char* text, const char* password) {
    return mask_secret_items(mask_values(text ? text : "", {password}), kQuerySeparators);
}

std::string masked_setting_items(const char* value) { return mask_secret_items(value ? value : "", ","); }
