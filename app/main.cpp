// Entry of kxappsvr: a tool mode chosen by the first argument, else the server.
#include <cstring>

#include "core/entry.h"
#include "core/strings.h"
#include "tools/tools.h"

void install_module_table();

namespace {

using toolEntry = int (*)(int argc, char** argv);

struct toolMode {
    const char* word;
    toolEntry run;
};

// Matched in this order, with regard to case, over the mode word's length.
const toolMode tool_modes[] = {
    {"http_request", http_request_main},
    {"unarchive", unarchive_main},
    {"archive", archive_main},
    {"readpkg", readpkg_main},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1]) {
        char first[16];
        copy_string(argv[1], first, sizeof(first));
        for (const toolMode& mode : tool_modes) {
            if (strncmp(first, mode.word, strlen(mode.word)) == 0) return mode.run(argc, argv);
        }
    }
    install_module_table();
    return server_main(argc, argv);
}
