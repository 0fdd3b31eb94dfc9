// String helpers: bounded copies and formats, fields, tags, lists and paths.
#pragma once

#include <cstddef>
#include <string>

// Editing helpers return 0, or 1 for a missing argument; fields count from 1,
// positions from 0.
//
// Copies (copy_string, copy_field, copy_field_cleared, join_path) cut at
// capacity-1 and always end the output with a NUL; they return true when the
// whole text fit and false when it was cut (or an argument is missing), so
// that each caller decides what a cut means. Only copy_field_cleared clears
// the rest of the output.
int strip_crlf(char* text);
int replace_char(char* text, char c, char replacement);
int remove_char(char* text, char c);
int strip_quotes(char* text);
int trim(char* text);
// True when trim would leave the text as it is (a missing text too).
bool is_trimmed(const char* text);
int upper_string(char* text);
int lower_string(char* text);
int replace_str(char* text, const char* searched, const char* replacement, int capacity);
// A tag and the text that takes its place (fill_tags); a null value leaves
// the tag as written.
struct tagValue {
    const char* tag;
    const char* value;
};
// Replaces the tags of the table in one left-to-right pass, matched as
// written: text inserted for a tag is never searched again, for that tag or
// any other. A replacement that would make the text longer than capacity-1
// characters is left out and its tag stays. Returns 0; 1 for a missing
// argument or when a replacement was left out.
int fill_tags(char* text, int capacity, const tagValue* tags, int count);
// Field n (from 1) of text into out, the rest of out cleared; a field past
// the last is empty (and whole).
bool copy_field_cleared(const char* text, char delimiter, int n, char* out, int capacity);
// The same without clearing the rest of out: for large records filled on every request.
bool copy_field(const char* text, char delimiter, int n, char* out, int capacity);
int find_str(const char* text, const char* searched, int n);
int count_char(const char* text, char c);
int is_empty(const char* text);
int hex_to_int(const char* text);
// Bounded copy (a null source copies as empty text).
bool copy_string(const char* source, char* dest, int capacity);
// Bounded formatted text into dest (snprintf that never overflows). Returns dest.
char* format_text(char* dest, int capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Prefix test: word begins with keyword, without regard to case (a longer
// word that begins with the keyword matches).
int starts_with_nocase(const char* word, const char* keyword);
// The same over the first length characters of prefix.
int prefix_nocase(const char* text, const char* prefix, std::size_t length);
// Whole-text comparison without regard to case (ASCII letters only).
int equals_nocase(const char* a, const char* b);
// A leading decimal integer as strtoll reads it (blanks, sign, digits; 0
// without digits), saturated to the int range instead of wrapping.
int parse_int_saturated(const char* text);
// A number setting as written: digits only, a leading "-" only when low is
// below 0, and within low..high. False (out untouched) for anything else:
// empty, blanks, "0x5", "five", a value out of the range.
bool parse_setting_number(const char* text, long long low, long long high, long long* out);
// Copies the item at start, up to the next separator, into item (cut to
// capacity - 1, then trimmed); returns where the next item starts, or null
// after the last.
const char* next_list_item(const char* start, char* item, std::size_t capacity, const char* separator = ",");
// folder, a "/" unless it ends in one, and name into out: 1 when whole, 0
// when cut (out then holds the cut text, which names some other path).
int join_path(const char* folder, const char* name, char* out, int capacity);

// HTTP's grammar (RFC 9110 section 5.6), the one definition that every
// reader of what a peer sends uses: a blank is a space or a tab and nothing
// else; a token is one or more of letters, digits and !#$%&'*+-.^_`|~; a
// field value holds no control byte but tab, and no DEL.
bool is_http_blank(unsigned char c);
bool is_token_char(unsigned char c);
bool is_token(const char* text, std::size_t length);
bool is_clean_field_value(const char* text, std::size_t length);
