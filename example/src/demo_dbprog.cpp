// The demo database program of the example installation: it speaks the
// connector's output protocol and answers with an HTML page listing the
// variables it received, on its command line or on its standard input.
//
//   demo_dbprog WSK.INIT <program> <id>-<seq>-<count> <variables or %%>
//   demo_dbprog KXAPPS.STATUS      (the console's catalogue: version and apps)
//   demo_dbprog KXAPPS.INSTALLER <folder>/KX-PACKAGE   (an application package,
//                                  listed from then on by KXAPPS.STATUS)
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The catalogue of installed packages: one "APP: title, version, handler"
// line each, in a file beside the program as it was called.
std::string catalogue_path(const char* program) { return std::string(program) + ".catalogue"; }

std::string read_text(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char block[4096];
        std::size_t got;
        while ((got = std::fread(block, 1, sizeof block, f)) > 0) text.append(block, got);
        std::fclose(f);
    }
    return text;
}

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Records the package that the KX-PACKAGE file describes ("title,version,
// handler" on its first line); a reinstall replaces its line. 0, or 1 with
// the reason printed.
int install_package(const char* program, const std::string& package) {
    if (package.empty() || ::access(package.c_str(), R_OK) != 0) {
        std::printf("Cannot read the package file %s\n", package.c_str());
        return 1;
    }
    const std::string description = read_text(package);
    std::vector<std::string> fields;
    const std::string first = description.substr(0, description.find('\n'));
    for (std::size_t start = 0;;) {
        const std::size_t comma = first.find(',', start);
        fields.push_back(trimmed(first.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (fields.size() != 3 || fields[0].empty() || fields[2].empty()) {
        std::printf("The package file %s does not say \"title,version,handler\" on its first line\n",
                    package.c_str());
        return 1;
    }
    const std::string path = catalogue_path(program);
    const std::string old = read_text(path);
    std::string kept;
    const std::string tail = ", " + fields[2] + "\n";
    for (std::size_t start = 0; start < old.size();) {
        std::size_t end = old.find('\n', start);
        end = end == std::string::npos ? old.size() : end + 1;
        const std::string line = old.substr(start, end - start);
        if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) kept += line;
        start = end;
    }
    kept += "APP: " + fields[0] + ", " + fields[1] + tail;
    const std::string next = path + ".new";
    FILE* f = std::fopen(next.c_str(), "wb");
    bool written = f && std::fwrite(kept.data(), 1, kept.size(), f) == kept.size();
    if (f) written = std::fclose(f) == 0 && written;
    if (!written || std::rename(next.c_str(), path.c_str()) != 0) {
        std::printf("Cannot write the catalogue %s: %s\n", path.c_str(), std::strerror(errno));
        std::remove(next.c_str());
        return 1;
    }
    std::printf("Package %s received.\nApplication Install Complete\n", package.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "KXAPPS.STATUS") {
        // Its own demo handler, then every package installed through it.
        std::fputs("INSTALLER-VERSION: 1.0.0\nAPP: Demo, 1.0, demo\n", stdout);
        const std::string installed = read_text(catalogue_path(argv[0]));
        std::fwrite(installed.data(), 1, installed.size(), stdout);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "KXAPPS.INSTALLER") return install_package(argv[0], argc > 2 ? argv[2] : "");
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
