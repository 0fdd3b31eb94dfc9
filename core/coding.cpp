// Base64 and URL coding of NUL-terminated single-byte texts.
#include <algorithm>
#include <climits>
#include <cstdint>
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

namespace {

// SHA-256 (FIPS 180-4), fed in pieces.
struct sha256State {
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block[64] = {};
    std::size_t used = 0;
    std::uint64_t total = 0;
};

const std::uint32_t kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t rotate_right(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256_block(sha256State& s, const unsigned char* p) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
               (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = s.h[0], b = s.h[1], c = s.h[2], d = s.h[3], e = s.h[4], f = s.h[5], g = s.h[6], h = s.h[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 = h + (rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25)) +
                                 ((e & f) ^ (~e & g)) + kSha256Rounds[i] + w[i];
        const std::uint32_t t2 = (rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22)) +
                                 ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    s.h[0] += a, s.h[1] += b, s.h[2] += c, s.h[3] += d, s.h[4] += e, s.h[5] += f, s.h[6] += g, s.h[7] += h;
}

void sha256_add(sha256State& s, const void* data, std::size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    s.total += length;
    while (length > 0) {
        const std::size_t take = std::min(length, sizeof s.block - s.used);
        std::memcpy(s.block + s.used, p, take);
        s.used += take;
        p += take;
        length -= take;
        if (s.used == sizeof s.block) {
            sha256_block(s, s.block);
            s.used = 0;
        }
    }
}

void sha256_end(sha256State& s, unsigned char out[32]) {
    const std::uint64_t bits = s.total * 8;
    const unsigned char pad = 0x80;
    sha256_add(s, &pad, 1);
    const unsigned char zero = 0;
    while (s.used != 56) sha256_add(s, &zero, 1);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    sha256_add(s, length, sizeof length);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(s.h[i] >> (24 - 8 * j));
}

}  // namespace

void hmac_sha256(const unsigned char* key, std::size_t key_length, const void* data, std::size_t length,
                 unsigned char out[32]) {
    unsigned char block_key[64] = {};
    if (key_length > sizeof block_key) {
        sha256State hashed;
        sha256_add(hashed, key, key_length);
        sha256_end(hashed, block_key);
    } else if (key_length > 0) {
        std::memcpy(block_key, key, key_length);
    }
    unsigned char pad[64];
    sha256State inner;
    for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = block_key[i] ^ 0x36;
    sha256_add(inner, pad, sizeof pad);
    sha256_add(inner, data, length);
    unsigned char inner_digest[32];
    sha256_end(inner, inner_digest);
    sha256State outer;
    for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = block_key[i] ^ 0x5c;
    sha256_add(outer, pad, sizeof pad);
    sha256_add(outer, inner_digest, sizeof inner_digest);
    sha256_end(outer, out);
}
