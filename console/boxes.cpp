// The outcome boxes and the results window that the console's pages show.
#include <string>

#include "console/console.h"
#include "core/coding.h"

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

namespace {

// Each part of the results window: the first pieces, then the last ones.
constexpr std::size_t kResultsHeadRoom = 3900;
constexpr std::size_t kResultsTailRoom = 3900;
const char left_out_mark[] = "<br>...<br>";

}  // namespace

void append_result(resultsBox* results, const std::string& piece) {
    if (results->tail.empty() && results->head.size() + piece.size() < kResultsHeadRoom) {
        results->head += piece;
        return;
    }
    results->tail.push_back(piece);
    results->tail_size += piece.size();
    while (results->tail_size > kResultsTailRoom) {
        results->tail_size -= results->tail.front().size();
        results->tail.pop_front();
        results->left_out = true;
    }
}

std::string resultsBox::text() const {
    std::string joined = head;
    if (left_out) joined += left_out_mark;
    for (const std::string& piece : tail) joined += piece;
    return joined;
}

std::string results_block(const std::string& results) {
    std::string block = "<div class=\"results\"><h3>Results</h3><div class=code_wrapper><code>";
    block += results;
    block += "</code></div></div>";
    return block;
}
