// Base64 and URL coding.
#pragma once

#include <cstddef>
#include <string>

// The value of a hexadecimal digit, or -1 for any other byte.
int hex_value(unsigned char c);
void base64_encode(char* out, int capacity, const char* text);
int base64_decode(char* out, int capacity, const char* text);
int url_encode(const char* unsafe, const char* text, char* out, int capacity, int* needed);
int url_encode_width(const char* unsafe, unsigned char byte);
void url_decode(char* out, const char* text);
// Text made safe for HTML character data and attribute values.
std::string html_escape(const char* text);
// HMAC-SHA-256 of data under key (RFC 2104, FIPS 180-4): 32 bytes into out.
void hmac_sha256(const unsigned char* key, std::size_t key_length, const void* data, std::size_t length,
                 unsigned char out[32]);
