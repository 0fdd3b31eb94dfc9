// A stand-in for the database side of the console's catalogue programs and
// install commands. Its state lives in a folder named on its command line:
//
//   fake_kxapps --state DIR ACTION ARGS...
//
// Actions:
//   KXAPPS.STATUS        prints "INSTALLER-VERSION: "<DIR/version>"" when
//                        DIR/version exists, then "APP: <line>" per line of DIR/apps
//   KXAPPS.INSTALLER P   reads the first line of the file P, appends it to
//                        DIR/apps and prints "Application Install Complete"
//                        (CR LF); DIR/installer-output, when present, is
//                        printed instead and nothing is installed
//   SETUP [VERSION]      writes DIR/version (default 3.1.4) and prints its
//                        standard input after "stdin: "
//   anything else        prints each argument after "arg: "
// The action is the first of these words among the arguments.
// Every run appends one line to DIR/runs.log: the arguments, the working
// folder and standard input, joined by "|" with control bytes escaped.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_io.h"

namespace {

void out(const std::string& text) { write_all(1, text); }

bool read_text(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

void append_text(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::app);
    file << text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string state = ".";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--state" && i + 1 < argc) state = argv[++i];
        else args.push_back(a);
    }
    const std::string input = read_stdin();
    char cwd[4096] = "";
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';

    std::string record;
    for (const std::string& a : args) record += "arg=" + escape(a) + "|";
    record += "cwd=" + escape(cwd) + "|stdin=" + escape(input) + "\n";
    append_text(state + "/runs.log", record);

    // The action is the first known word: a command template may put other
    // arguments (a password, say) in front of it.
    std::size_t at = 0;
    while (at < args.size() && args[at] != "KXAPPS.STATUS" && args[at] != "KXAPPS.INSTALLER" && args[at] != "SETUP")
        ++at;
    if (at == args.size()) at = 0;
    args.erase(args.begin(), args.begin() + static_cast<long>(at));
    const std::string action = args.empty() ? "" : args[0];
    if (action == "KXAPPS.STATUS") {
        std::string version;
        if (read_text(state + "/version", &version)) {
            while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
            out("INSTALLER-VERSION: \"" + version + "\"\n");
        } else {
            out("KXAPPS.STATUS: not installed\n");
        }
        std::string apps;
        if (read_text(state + "/apps", &apps)) {
            std::istringstream lines(apps);
            std::string line;
            while (std::getline(lines, line))
                if (!line.empty()) out("APP: " + line + "\n");
        }
    } else if (action == "KXAPPS.INSTALLER") {
        std::string scripted;
        if (read_text(state + "/installer-output", &scripted)) {
            out(scripted);
            return 0;
        }
        std::string package;
        const std::string path = args.size() > 1 ? args[1] : "";
        if (!read_text(path, &package)) {
            out("KX-PACKAGE not found: " + path + "\n");
            return 1;
        }
        std::string first = package.substr(0, package.find('\n'));
        out("Installing " + first + "\n");
        append_text(state + "/apps", first + "\n");
        out("Application Install Complete\r\n");
    } else if (action == "SETUP") {
        std::ofstream(state + "/version", std::ios::binary) << (args.size() > 1 ? args[1] : "3.1.4") << "\n";
        out("stdin: " + input + "\n");
    } else {
        for (std::size_t i = 1; i < args.size(); ++i) out("arg: " + args[i] + "\n");
    }
    return 0;
}
