// The demo database program of the example installation: it speaks the
// connector's output protocol and answers with an HTML page listing the
// variables it received, on its command line or on its standard input.
//
//   demo_dbprog WSK.INIT <program> <id>-<seq>-<count> <variables or %%>
//   demo_dbprog KXAPPS.STATUS      (the console's catalogue: version and apps)
//   demo_dbprog KXAPPS.INSTALLER <folder>/KX-PACKAGE   (an application package)
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fake_io.h"

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "KXAPPS.STATUS") {
        std::fputs("INSTALLER-VERSION: 1.0.0\nAPP: Demo, 1.0, demo\n", stdout);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "KXAPPS.INSTALLER") {
        // The demo keeps no catalogue: it only checks that the package arrived.
        const std::string package = argc > 2 ? argv[2] : "";
        if (package.empty() || ::access(package.c_str(), R_OK) != 0) {
            std::printf("Cannot read the package file %s\n", package.c_str());
            return 1;
        }
        std::printf("Package %s received.\nApplication Install Complete\n", package.c_str());
        return 0;
    }
    std::string program = argc > 2 ? argv[2] : "";
    std::string id = argc > 3 ? argv[3] : "";
    std::string vars = argc > 4 ? argv[4] : "";
    std::string input = read_stdin();
    if (vars == "%%" || vars.empty()) {
        // One chunk per input line: the line ends are not part of the text.
        vars.clear();
        for (char c : input)
            if (c != '\n' && c != '\r') vars += c;
    }
    std::vector<std::pair<std::string, std::string>> items;
    std::size_t start = 0;
    while (start <= vars.size() && !vars.empty()) {
        std::size_t amp = vars.find('&', start);
        std::string item = vars.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        std::size_t eq = item.find('=');
        if (!item.empty())
            items.emplace_back(decode(item.substr(0, eq)), eq == std::string::npos ? "" : decode(item.substr(eq + 1)));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }

    std::string page = "700 WSK-START\nContent-type: text/html; charset=UTF-8\n\n";
    page += "<!DOCTYPE html>\n<html><head><title>Demo database program</title>\n";
    page += "<style>body{font-family:sans-serif;margin:2em}td,th{border:1px solid #ccc;padding:4px 8px;text-align:left}"
            "table{border-collapse:collapse}</style></head><body>\n";
    page += "<h1>Hello from the demo database program</h1>\n";
    page += "<p>Program <b>" + html(program) + "</b>, request " + html(id) + ".</p>\n";
    page += "<table><tr><th>Variable</th><th>Value</th></tr>\n";
    for (const auto& [name, value] : items)
        page += "<tr><td>" + html(name) + "</td><td>" + html(value) + "</td></tr>\n";
    page += "</table>\n<form method=\"post\"><p><input name=\"greeting\" value=\"hello world\"> "
            "<button>Send a form</button></p></form>\n</body></html>\n";
    page += "800 WSK-COMPLETE\n";
    std::fwrite(page.data(), 1, page.size(), stdout);
    return 0;
}
