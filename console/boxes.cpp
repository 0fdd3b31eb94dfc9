// The outcome boxes and the results window that the console's pages show.
#include <string>

#include "console/console.h"

// The red outcome box with the page message, within 511 characters and
// never ending inside a character reference.
std::string error_box(const char* message) {
    static const char before[] =
        "<div class=\"status red\"> <p>An error has occurred, please contact your administrator.<br><b>(";
    static const char after[] = ")</b></p></div>";
    std::string text = html_escape(message);
    const std::size_t room = 511 - (sizeof(before) - 1) - (sizeof(after) - 1);
    if (text.size() > room) {
        text.resize(room);
        std::size_t amp = text.rfind('&');
        if (amp != std::string::npos && text.find(';', amp) == std::string::npos) text.resize(amp);
    }
    return before + text + after;
}

void append_result(std::string* results, const std::string& piece) {
    if (results->size() + piece.size() < 8000) *results += piece;
}

std::string results_block(const std::string& results) {
    std::string block = "<div class=\"results\"><h3>Results</h3><div class=code_wrapper><code>";
    block += results;
    block += "</code></div></div>";
    return block;
}
