// Editing, copying and searching helpers for NUL-terminated single-byte texts
// in fixed-capacity buffers. ASCII only: no locale is ever consulted, so a
// byte above 127 is never white space and never changes case.
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/coding.h"
#include "core/strings.h"

namespace {

bool is_white(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

unsigned char ascii_upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Skips leading white space and one optional sign; *negative tells which.
const unsigned char* skip_white_and_sign(const unsigned char* p, bool* negative) {
    while (is_white(*p)) ++p;
    if (*p == '+' || *p == '-') {
        *negative = (*p == '-');
        ++p;
    }
    return p;
}

// Prepares a copy's output: clears it whole. False when it cannot be used.
bool clear_output(char* out, int capacity) {
    if (out == nullptr || capacity <= 0) return false;
    std::memset(out, 0, static_cast<std::size_t>(capacity));
    return true;
}

}  // namespace

int strip_crlf(char* text) {
    if (text == nullptr) return 1;
    std::size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n')) {
        text[--len] = '\0';
    }
    return 0;
}

int replace_char(char* text, char c, char replacement) {
    if (text == nullptr) return 1;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == c) *p = replacement;
    }
    return 0;
}

int remove_char(char* text, char c) {
    if (text == nullptr) return 0;
    char* write = text;
    for (const char* read = text; *read != '\0'; ++read) {
        if (*read != c) *write++ = *read;
    }
    *write = '\0';
    return static_cast<int>(write - text);
}

int strip_quotes(char* text) {
    if (text == nullptr || text[0] == '\0') return 0;
    std::size_t last = std::strlen(text) - 1;
    // A replaced opening quote is a blank, so the second test cannot match
    // after the first one did: at most one pair is ever replaced.
    if (text[0] == '\'' && text[last] == '\'') {
        text[0] = ' ';
        text[last] = ' ';
    }
    if (text[0] == '"' && text[last] == '"') {
        text[0] = ' ';
        text[last] = ' ';
    }
    return 0;
}

int trim(char* text) {
    if (text == nullptr) return 1;
    std::size_t end = std::strlen(text);
    while (end > 0 && is_white(static_cast<unsigned char>(text[end - 1]))) --end;
    std::size_t start = 0;
    while (start < end && is_white(static_cast<unsigned char>(text[start]))) ++start;
    std::memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return 0;
}

bool is_trimmed(const char* text) {
    if (text == nullptr || text[0] == '\0') return true;
    const std::size_t length = std::strlen(text);
    return !is_white(static_cast<unsigned char>(text[0])) && !is_white(static_cast<unsigned char>(text[length - 1]));
}

int upper_string(char* text) {
    if (text == nullptr) return 0;
    for (char* p = text; *p != '\0'; ++p) {
        *p = static_cast<char>(ascii_upper(static_cast<unsigned char>(*p)));
    }
    return 0;
}

int lower_string(char* text) {
    if (text == nullptr) return 0;
    for (char* p = text; *p != '\0'; ++p) {
        *p = static_cast<char>(ascii_lower(static_cast<unsigned char>(*p)));
    }
    return 0;
}

// One left-to-right pass: the search resumes right after each inserted text,
// so a replacement that contains the searched text is never searched again
// and the call always ends. Every occurrence present before the call is
// replaced once, until the next one would not fit in capacity-1 characters.
// An empty replacement inserts nothing, so the two sides it joins may form a
// new occurrence: the search then steps back far enough to find it, and the
// text gets shorter with every step, so it still ends.
int replace_str(char* text, const char* searched, const char* replacement, int capacity) {
    if (text == nullptr || searched == nullptr || capacity <= 0) return 1;
    if (replacement == nullptr) replacement = "";
    const std::size_t slen = std::strlen(searched);
    if (slen == 0) return 0;
    const std::size_t rlen = std::strlen(replacement);
    const std::size_t limit = static_cast<std::size_t>(capacity) - 1;

    std::size_t len = std::strlen(text);
    std::size_t from = 0;
    while (from + slen <= len) {
        const char* hit = std::strstr(text + from, searched);
        if (hit == nullptr) return 0;
        const std::size_t at = static_cast<std::size_t>(hit - text);
        const std::size_t next_len = len - slen + rlen;
        if (next_len > limit) return 1;
        // The tail moves first (with its NUL), then the replacement goes in.
        std::memmove(text + at + rlen, text + at + slen, len - at - slen + 1);
        std::memcpy(text + at, replacement, rlen);
        len = next_len;
        if (rlen == 0)
            from = at >= slen - 1 ? at - (slen - 1) : 0;
        else
            from = at + rlen;
    }
    return 0;
}

int fill_tags(char* text, int capacity, const tagValue* tags, int count) {
    if (text == nullptr || capacity <= 0 || (tags == nullptr && count > 0)) return 1;
    const std::size_t limit = static_cast<std::size_t>(capacity) - 1;
    const std::size_t length = strlen(text);
    std::string out;
    out.reserve(length);
    int result = 0;
    std::size_t at = 0;
    while (at < length) {
        const tagValue* hit = nullptr;
        std::size_t tag_length = 0;
        for (int i = 0; i < count && hit == nullptr; ++i) {
            if (tags[i].tag == nullptr || tags[i].value == nullptr) continue;
            tag_length = strlen(tags[i].tag);
            if (tag_length > 0 && strncmp(text + at, tags[i].tag, tag_length) == 0) hit = &tags[i];
        }
        if (hit != nullptr) {
            const std::size_t value_length = strlen(hit->value);
            // What is built, the value and the rest of the text as it stands.
            if (out.size() + value_length + (length - at - tag_length) <= limit) {
                out.append(hit->value, value_length);
                at += tag_length;
                continue;
            }
            result = 1;
        }
        out += text[at++];
    }
    memcpy(text, out.c_str(), out.size() + 1);
    return result;
}

bool copy_field_cleared(const char* text, char delimiter, int n, char* out, int capacity) {
    if (!clear_output(out, capacity)) return false;
    return copy_field(text, delimiter, n, out, capacity);
}

bool copy_field(const char* text, char delimiter, int n, char* out, int capacity) {
    if (out == nullptr || capacity <= 0) return false;
    out[0] = '\0';
    if (text == nullptr) return false;
    if (n < 1) return true;
    const char* start = text;
    for (int field = 1; field < n; ++field) {
        const char* next = (delimiter == '\0') ? nullptr : std::strchr(start, delimiter);
        if (next == nullptr) return true;  // fewer than n fields: empty, whole
        start = next + 1;
    }
    std::size_t len = 0;
    while (start[len] != '\0' && start[len] != delimiter) ++len;
    const std::size_t room = static_cast<std::size_t>(capacity) - 1;
    const bool whole = len <= room;
    if (!whole) len = room;
    std::memcpy(out, start, len);
    out[len] = '\0';
    return whole;
}

int find_str(const char* text, const char* searched, int n) {
    if (text == nullptr || searched == nullptr || searched[0] == '\0' || n < 1) return -1;
    int seen = 0;
    // Each position is a candidate, so occurrences may overlap.
    for (const char* p = std::strstr(text, searched); p != nullptr; p = std::strstr(p + 1, searched)) {
        if (++seen == n) return static_cast<int>(p - text);
    }
    return -1;
}

int count_char(const char* text, char c) {
    if (text == nullptr) return 0;
    int count = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == c) ++count;
    }
    return count;
}

int is_empty(const char* text) {
    return (text == nullptr || text[0] == '\0') ? 1 : 0;
}

// Reads as scanf "%x" does: white space, an optional sign, an optional 0x,
// hexadecimal digits; the value wraps to unsigned int as scanf stores it,
// an overflow saturating as strtoul does. No number at all reads as 0.
int hex_to_int(const char* text) {
    if (text == nullptr) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    bool negative = false;
    p = skip_white_and_sign(p, &negative);
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    unsigned long long value = 0;
    bool overflow = false;
    for (int digit = hex_value(*p); digit >= 0; digit = hex_value(*++p)) {
        if (value > (0xFFFFFFFFFFFFFFFFULL >> 4)) overflow = true;
        value = (value << 4) | static_cast<unsigned>(digit);
    }
    if (overflow)
        value = 0xFFFFFFFFFFFFFFFFULL;
    else if (negative)
        value = 0 - value;
    return static_cast<int>(static_cast<unsigned int>(value & 0xFFFFFFFFULL));
}

bool copy_string(const char* source, char* dest, int capacity) {
    if (dest == nullptr || capacity <= 0) return false;
    if (source == nullptr) {
        dest[0] = '\0';
        return true;
    }
    const std::size_t room = static_cast<std::size_t>(capacity) - 1;
    const std::size_t len = strnlen(source, room);
    std::memmove(dest, source, len);
    dest[len] = '\0';
    return source[len] == '\0';
}

char* format_text(char* dest, int capacity, const char* format, ...) {
    if (dest == nullptr || capacity <= 0) return dest;
    if (format == nullptr) {
        dest[0] = '\0';
        return dest;
    }
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(dest, static_cast<std::size_t>(capacity), format, args);
    va_end(args);
    if (written < 0) dest[0] = '\0';
    return dest;
}

int starts_with_nocase(const char* word, const char* keyword) {
    if (keyword == nullptr) return 0;
    return prefix_nocase(word, keyword, std::strlen(keyword));
}

int prefix_nocase(const char* text, const char* prefix, std::size_t length) {
    if (text == nullptr || prefix == nullptr) return 0;
    for (std::size_t i = 0; i < length; ++i) {
        // A text that ends first differs at its NUL.
        if (ascii_lower(static_cast<unsigned char>(text[i])) != ascii_lower(static_cast<unsigned char>(prefix[i])))
            return 0;
    }
    return 1;
}

int equals_nocase(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return 0;
    std::size_t i = 0;
    for (; a[i] != '\0' && b[i] != '\0'; ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return 0;
    }
    return a[i] == b[i] ? 1 : 0;
}

int parse_int_saturated(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (is_white(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Held just beyond the int range, so nothing can overflow on the way.
    const long long limit = static_cast<long long>(INT_MAX) + 1;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > limit) value = limit;
    }
    if (negative) return static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool parse_setting_number(const char* text, long long low, long long high, long long* out) {
    if (text == nullptr || out == nullptr) return false;
    const char* p = text;
    const bool negative = *p == '-' && low < 0;
    if (negative) ++p;
    if (*p == '\0') return false;
    long long value = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        // Past both bounds' size: out of range whatever follows.
        if (value > (high > -low ? high : -low)) return false;
    }
    if (negative) value = -value;
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

const char* next_list_item(const char* start, char* item, std::size_t capacity, const char* separator) {
    const char* end = separator && separator[0] ? strstr(start, separator) : nullptr;
    const char* next = end ? end + strlen(separator) : nullptr;
    std::size_t len = end ? static_cast<std::size_t>(end - start) : strlen(start);
    if (capacity == 0) return next;
    if (len > capacity - 1) len = capacity - 1;  // over-long items are cut
    memcpy(item, start, len);
    item[len] = '\0';
    trim(item);
    return next;
}

int join_path(const char* folder, const char* name, char* out, int capacity) {
    if (folder == nullptr || name == nullptr || out == nullptr || capacity <= 0) return 0;
    const std::size_t length = strlen(folder);
    const char* separator = (length > 0 && folder[length - 1] == '/') ? "" : "/";
    int needed = snprintf(out, static_cast<std::size_t>(capacity), "%s%s%s", folder, separator, name);
    return needed >= 0 && needed < capacity ? 1 : 0;
}

bool is_http_blank(unsigned char c) { return c == ' ' || c == '\t'; }

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(const char* text, std::size_t length) {
    if (text == nullptr || length == 0) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (!is_token_char(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

bool is_clean_field_value(const char* text, std::size_t length) {
    if (text == nullptr) return length == 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}
