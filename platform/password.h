// Passwords kept as crypt(3) hashes: making one, and checking a password
// against one. Results follow io.h: 0, or -1 with errno set, unless
// noted.
#pragma once

#include <cstddef>

// A yescrypt hash of password with a fresh salt, into out (ERANGE when it
// does not fit).
int hash_new_password(const char* password, char* out, std::size_t capacity);
// 1 when password hashes to the stored hash (any method libcrypt offers:
// the hash names its own method and salt), else 0.
int password_matches(const char* password, const char* hash);
// 1 when the texts are equal, else 0, in a time that depends on neither:
// a guess learns nothing from how long its refusal took. Texts of 1024
// bytes or more never match.
int same_secret_text(const char* a, const char* b);
// Fills out with length bytes from the kernel's random source (for keys
// that must not be guessed).
int random_bytes(void* out, std::size_t length);
