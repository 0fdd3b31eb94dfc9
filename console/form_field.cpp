// Form fields as the browser sent them: the query string of a form sent with
// GET, where a blank became "+" and a "+" became "%2B".
#include <cstring>
#include <string>

#include "console/console.h"

int get_form_field(httpRequest* req, const char* name, char* out, int capacity) {
    if (out && capacity > 0) std::memset(out, 0, static_cast<std::size_t>(capacity));
    const char* query = req ? req->query_string() : nullptr;
    if (!query || !name) return -1;
    const char* piece = query;
    for (;;) {
        std::size_t length = std::strcspn(piece, "&");
        std::string text(piece, length);
        std::size_t equals = text.find('=');
        std::string raw_name = text.substr(0, equals);
        // Text after a second "=" is not part of the value, as for every
        // other console parameter.
        std::string raw_value;
        if (equals != std::string::npos) {
            raw_value = text.substr(equals + 1);
            raw_value = raw_value.substr(0, raw_value.find('='));
        }
        std::string decoded_name(raw_name.size() + 1, '\0');
        url_decode(decoded_name.data(), raw_name.c_str());
        if (equals_nocase(decoded_name.c_str(), name)) {
            for (char& c : raw_value)
                if (c == '+') c = ' ';
            std::string value(raw_value.size() + 1, '\0');
            url_decode(value.data(), raw_value.c_str());
            int measured = static_cast<int>(std::strlen(value.c_str()));
            if (out && capacity > 0) copy_string(value.c_str(), out, capacity);
            return measured;
        }
        if (piece[length] == '\0') return -1;
        piece += length + 1;
    }
}
