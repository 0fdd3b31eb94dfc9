// The console's initialise step: the query string becomes request parameters.
#include <cstring>
#include <vector>

#include "console/console.h"
#include "core/core.h"

int mod_config_init(int sock, httpRequest* req, httpResponse* resp) {
    (void)sock;
    (void)resp;
    const char* query = req->query_string();
    if (!query) return 1;

    // Pieces of the query are never longer than the query itself.
    std::size_t room = strlen(query) + 1;
    std::vector<char> pair(room), field(room);
    char name[1024];
    char value[1024];
    int pairs = count_char(query, '&') + 1;
    for (int i = 1; i <= pairs; ++i) {
        get_field(query, '&', i, pair.data(), static_cast<int>(room));
        get_field(pair.data(), '=', 1, field.data(), static_cast<int>(room));
        field[1023 < room ? 1023 : room - 1] = '\0';
        memset(name, 0, sizeof(name));
        url_decode(name, field.data());
        get_field(pair.data(), '=', 2, field.data(), static_cast<int>(room));
        field[1023 < room ? 1023 : room - 1] = '\0';
        memset(value, 0, sizeof(value));
        url_decode(value, field.data());
        add_request_param(name, value, req);
    }
    return 1;
}
