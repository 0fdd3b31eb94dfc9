// A stand-in for systemctl that records its calls.
//   KX_FAKE_SYSTEMCTL_LOG     file to which each call's arguments are appended as one line
//   KX_FAKE_SYSTEMCTL_STATES  file of unit states, one a line: each "is-active" prints and
//                             drops the first (the last one stays); no file: "inactive"
//   KX_FAKE_SYSTEMCTL_FAIL    a verb that fails with exit code 1
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    if (const char* log = getenv("KX_FAKE_SYSTEMCTL_LOG")) {
        std::ofstream out(log, std::ios::app);
        out << line << "\n";
    }
    std::string verb = argc > 1 ? argv[1] : "";
    const char* fail = getenv("KX_FAKE_SYSTEMCTL_FAIL");
    if (fail && verb == fail) {
        fprintf(stderr, "Failed to %s unit: fake failure.\n", verb.c_str());
        return 1;
    }
    if (verb == "is-active") {
        std::string state = "inactive";
        if (const char* path = getenv("KX_FAKE_SYSTEMCTL_STATES")) {
            std::ifstream in(path);
            std::vector<std::string> states;
            std::string s;
            while (std::getline(in, s)) {
                if (!s.empty()) states.push_back(s);
            }
            in.close();
            if (!states.empty()) {
                state = states.front();
                if (states.size() > 1) {
                    std::ofstream out(path, std::ios::trunc);
                    for (std::size_t i = 1; i < states.size(); ++i) out << states[i] << "\n";
                }
            }
        }
        printf("%s\n", state.c_str());
        return state == "active" ? 0 : 3;
    }
    return 0;
}
