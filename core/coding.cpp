// Base64 and URL coding of NUL-terminated single-byte texts.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/coding.h"

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_white(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The two characters after "%" read as strtoul reads them in base 16
// (white space, a sign, digits up to the first other character); the low
// byte of the result. Nothing readable gives 0.
unsigned char escape_byte(unsigned char first, unsigned char second) {
    const unsigned char pair[2] = {first, second};
    int i = 0;
    while (i < 2 && is_white(pair[i])) ++i;
    bool negative = false;
    if (i < 2 && (pair[i] == '+' || pair[i] == '-')) {
        negative = (pair[i] == '-');
        ++i;
    }
    unsigned long value = 0;
    while (i < 2 && hex_value(pair[i]) >= 0) {
        value = value * 16 + static_cast<unsigned long>(hex_value(pair[i]));
        ++i;
    }
    if (negative) value = 0 - value;
    return static_cast<unsigned char>(value & 0xFF);
}

}  // namespace

void base64_encode(char* out, int capacity, const char* text) {
    if (out == nullptr || capacity <= 0) return;
    std::memset(out, 0, static_cast<std::size_t>(capacity));
    if (text == nullptr) return;
    const std::size_t room = static_cast<std::size_t>(capacity) - 1;
    std::size_t written = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != '\0') {
        const unsigned char b0 = p[0];
        const unsigned char b1 = p[1];
        const unsigned char b2 = b1 != '\0' ? p[2] : 0;
        const int group = b1 == '\0' ? 1 : (b2 == '\0' ? 2 : 3);
        const char quad[4] = {
            kBase64Alphabet[b0 >> 2],
            kBase64Alphabet[((b0 & 0x03) << 4) | (b1 >> 4)],
            group > 1 ? kBase64Alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=',
            group > 2 ? kBase64Alphabet[b2 & 0x3F] : '=',
        };
        for (char c : quad) {
            if (written >= room) return;  // cut silently, mid-group if need be
            out[written++] = c;
        }
        p += group;
    }
}

// Groups are appended as text, so a decoded NUL ends its own group's bytes.
int base64_decode(char* out, int capacity, const char* text) {
    if (out == nullptr || capacity <= 0) return 0;
    std::memset(out, 0, static_cast<std::size_t>(capacity));
    if (text == nullptr) return 0;
    const std::size_t room = static_cast<std::size_t>(capacity) - 1;
    std::size_t written = 0;
    int quad[4] = {0, 0, 0, 0};
    int filled = 0;

    // A group cut short by "=" is decoded whole, its missing characters
    // counting as 0; the text ends at its first NUL byte anyway.
    auto append_group = [&]() {
        const unsigned char bytes[3] = {
            static_cast<unsigned char>((quad[0] << 2) | (quad[1] >> 4)),
            static_cast<unsigned char>(((quad[1] & 0x0F) << 4) | (quad[2] >> 2)),
            static_cast<unsigned char>(((quad[2] & 0x03) << 6) | quad[3]),
        };
        for (int i = 0; i < 3; ++i) {
            const unsigned char b = bytes[i];
            if (b == 0) break;
            if (written < room) out[written++] = static_cast<char>(b);
        }
        quad[0] = quad[1] = quad[2] = quad[3] = 0;
        filled = 0;
    };

    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        if (*p == '=') {
            append_group();
            break;
        }
        const int value = base64_value(*p);
        if (value < 0) continue;
        quad[filled++] = value;
        if (filled == 4) append_group();
    }
    return static_cast<int>(written);
}

int url_encode_width(const char* unsafe, unsigned char byte) {
    if (byte == ' ') return 1;
    if (byte >= 33 && byte <= 126) {
        return (unsafe != nullptr && std::strchr(unsafe, byte) != nullptr) ? 3 : 0;
    }
    return byte == 0 ? 0 : 3;
}

int url_encode(const char* unsafe, const char* text, char* out, int capacity, int* needed) {
    if (text == nullptr) {
        if (needed != nullptr) *needed = 0;
        return 0;
    }
    const bool blank_in_set = unsafe != nullptr && std::strchr(unsafe, ' ') != nullptr;

    std::size_t size = 1;
    bool any_coded = false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        const int width = url_encode_width(unsafe, *p);
        size += width == 0 ? 1 : static_cast<std::size_t>(width);
        if (width != 0) any_coded = true;
    }
    const bool too_big = size > static_cast<std::size_t>(INT_MAX);
    if (needed != nullptr) *needed = too_big ? INT_MAX : static_cast<int>(size);
    if (too_big || out == nullptr || capacity < 0 || static_cast<std::size_t>(capacity) < size) return 0;

    if (!any_coded) {
        std::memcpy(out, text, size);
        return 1;
    }
    static const char kHex[] = "0123456789abcdef";
    char* w = out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        const int width = url_encode_width(unsafe, *p);
        if (*p == ' ') {
            *w++ = blank_in_set ? '+' : ' ';
        } else if (width == 3) {
            *w++ = '%';
            *w++ = kHex[*p >> 4];
            *w++ = kHex[*p & 0x0F];
        } else {
            *w++ = static_cast<char>(*p);
        }
    }
    *w = '\0';
    return 1;
}

// Decoding never lengthens a text, so an output as large as the text plus
// one byte always holds it. The result is terminated here as well, so that
// an output that was not cleared (or the text itself) is still a whole text.
void url_decode(char* out, const char* text) {
    if (out == nullptr || text == nullptr) return;
    char* w = out;
    const char* p = text;
    while (*p != '\0') {
        if (*p == '%') {
            if (p[1] == '\0' || p[2] == '\0') {
                // A cut escape is copied as it stands; nothing beyond the NUL is read.
                while (*p != '\0') *w++ = *p++;
                break;
            }
            *w++ = static_cast<char>(escape_byte(static_cast<unsigned char>(p[1]), static_cast<unsigned char>(p[2])));
            p += 3;
        } else {
            *w++ = *p++;
        }
    }
    *w = '\0';
}

std::string html_escape(const char* text) {
    std::string out;
    if (!text) return out;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += *p;
        }
    }
    return out;
}
