// Base64 and URL coding.
#pragma once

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
