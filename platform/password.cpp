// Password hashes through libcrypt: the reentrant calls with their work area
// on the heap (it is tens of kilobytes, too much for a connection's stack).
#include "platform/password.h"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// The hash of password with the method and salt that setting names, or null
// with errno set (by libcrypt, which marks a failed hash with a leading "*").
const char* hash_with_setting(const char* password, const char* setting, crypt_data* data) {
    std::memset(data, 0, sizeof(crypt_data));
    const char* hash = crypt_r(password, setting, data);
    return hash && hash[0] != '*' ? hash : nullptr;
}

}  // namespace

int hash_new_password(const char* password, char* out, std::size_t capacity) {
    if (!password || !out || capacity == 0) {
        errno = EINVAL;
        return -1;
    }
    out[0] = '\0';
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof(salt))) return -1;
    auto data = std::make_unique<crypt_data>();
    const char* hash = hash_with_setting(password, salt, data.get());
    if (!hash) return -1;
    const std::size_t length = std::strlen(hash);
    if (length >= capacity) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(out, hash, length + 1);
    return 0;
}

int password_matches(const char* password, const char* hash) {
    auto data = std::make_unique<crypt_data>();
    const char* computed = hash_with_setting(password, hash, data.get());
    return computed && same_secret_text(computed, hash) ? 1 : 0;
}

int same_secret_text(const char* a, const char* b) {
    constexpr std::size_t span = 1024;
    unsigned char diff = 0;
    bool a_ended = false;
    bool b_ended = false;
    for (std::size_t i = 0; i < span; ++i) {
        unsigned char ca = a_ended ? 0 : static_cast<unsigned char>(a[i]);
        unsigned char cb = b_ended ? 0 : static_cast<unsigned char>(b[i]);
        diff |= static_cast<unsigned char>(ca ^ cb);
        if (ca == 0) a_ended = true;
        if (cb == 0) b_ended = true;
    }
    // Texts longer than the span are refused.
    diff |= static_cast<unsigned char>(!a_ended) | static_cast<unsigned char>(!b_ended);
    return diff == 0 ? 1 : 0;
}

int random_bytes(void* out, std::size_t length) {
    unsigned char* p = static_cast<unsigned char*>(out);
    while (length > 0) {
        const ssize_t got = getrandom(p, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += got;
        length -= static_cast<std::size_t>(got);
    }
    return 0;
}
