// A stand-in database program for the console's catalogue runs: it records
// its arguments, working folder and CATALOGUE_MARK variable in
// catalogue.args and prints catalogue.out, both in its working folder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    std::ofstream args("catalogue.args", std::ios::app);
    for (int i = 1; i < argc; ++i) args << argv[i] << (i + 1 < argc ? " " : "");
    char cwd[4096];
    const char* mark = std::getenv("CATALOGUE_MARK");
    args << "|" << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "|" << (mark ? mark : "") << "\n";
    std::ifstream out("catalogue.out", std::ios::binary);
    std::stringstream text;
    text << out.rdbuf();
    const std::string bytes = text.str();
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
}
