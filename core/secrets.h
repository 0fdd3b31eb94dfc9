// What the server shows (log lines, traces, results boxes, console pages)
// never shows a password. The one rule: the value of a setting or variable
// whose name holds "PASS" or "PWD" (any case) is a secret, and so is every
// password the caller knows; a secret is shown as kMaskedSecret. A command
// shown whole is built without its password instead.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

inline constexpr char kMaskedSecret[] = "********";

// 1 when the name holds "PASS" or "PWD" in any case.
int is_secret_name(const char* name);
// A copy of text with every non-empty secret, in turn, replaced by the mask.
std::string mask_values(const std::string& text, std::initializer_list<const char*> secrets);
// A copy of text with the non-empty value of every NAME=VALUE item whose NAME
// is a secret name masked. An item's NAME reaches back from its "=" to the
// last separator, its VALUE on to the next one.
std::string mask_secret_items(const std::string& text, const char* separators);
// A logged text: the password (may be null) masked, and then the secret
// items of query texts and command lines.
std::string mask_secrets(const char* text, const char* password);
// The same with the password of a database program's settings (may be null).
template <typename Settings>
std::string mask_secrets(const char* text, const Settings* settings) {
    return mask_secrets(text, settings != nullptr ? settings->dbPassword : nullptr);
}
// 1 when a NAME=VALUE setting is a secret as a whole: its name is a secret
// name, or its value holds the password (may be null or empty: none known).
int is_secret_setting(const char* name, const char* value, const char* password);
// A setting's value as a trace may show it: its comma-separated items with
// the secret ones masked.
std::string masked_setting_items(const char* value);
// A copy of a database program's settings with the password left out: what
// a command shown whole is built from.
template <typename Settings>
std::unique_ptr<Settings> without_password(const Settings& settings) {
    auto shown = std::make_unique<Settings>(settings);
    shown->dbPassword[0] = '\0';
    return shown;
}
