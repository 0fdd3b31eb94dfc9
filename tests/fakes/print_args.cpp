// A child for the process tests. Without a mode word it reports, one item a
// line: "pid", "sid" (1 when it leads its own session), each "arg", "cwd",
// each open "fd", each "env" entry, "sigign" and "sigblk" (hex masks from
// /proc), and "stdin" with the byte count and an FNV-1a hash of its input.
// Texts are escaped: "\\" for a backslash, "\xHH" for bytes outside 32-126.
//
// Mode words (first argument):
//   --echo            copies standard input to standard output
//   --interleave N    writes "out I" to stdout and "err I" to stderr in turn
//   --flood N         writes N bytes of 'x' before reading its input, then
//                     reports the input's byte count and hash on stderr
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string escape(const char* text) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '\\') {
            out += "\\\\";
        } else if (*p < 32 || *p > 126) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", *p);
            out += hex;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

std::string status_field(const char* name) {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return "?";
    char line[512];
    std::string value = "?";
    std::size_t length = strlen(name);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, name, length) == 0 && line[length] == ':') {
            const char* v = line + length + 1;
            while (*v == ' ' || *v == '\t') ++v;
            value = v;
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
            break;
        }
    }
    fclose(f);
    return value;
}

// Reads standard input to its end: byte count and FNV-1a hash.
void read_input(unsigned long long* count, unsigned long long* hash) {
    *count = 0;
    *hash = 1469598103934665603ULL;
    unsigned char chunk[65536];
    for (;;) {
        ssize_t n = read(0, chunk, sizeof chunk);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            *hash ^= chunk[i];
            *hash *= 1099511628211ULL;
        }
        *count += static_cast<unsigned long long>(n);
    }
}

int report(int argc, char** argv) {
    std::string out;
    out += "pid " + std::to_string(getpid()) + "\n";
    out += std::string("sid ") + (getsid(0) == getpid() ? "1" : "0") + "\n";
    for (int i = 0; i < argc; ++i) out += "arg " + escape(argv[i]) + "\n";
    char cwd[4096];
    out += "cwd " + escape(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    DIR* dir = opendir("/proc/self/fd");
    if (dir) {
        int own = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            if (atoi(entry->d_name) == own) continue;
            out += std::string("fd ") + entry->d_name + "\n";
        }
        closedir(dir);
    }
    for (char** e = environ; *e; ++e) out += "env " + escape(*e) + "\n";
    out += "sigign " + status_field("SigIgn") + "\n";
    out += "sigblk " + status_field("SigBlk") + "\n";
    unsigned long long count = 0, hash = 0;
    read_input(&count, &hash);
    out += "stdin " + std::to_string(count) + " " + std::to_string(hash) + "\n";
    write_all(1, out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "--echo") == 0) {
        char chunk[65536];
        for (;;) {
            ssize_t n = read(0, chunk, sizeof chunk);
            if (n <= 0) break;
            write_all(1, std::string(chunk, static_cast<std::size_t>(n)));
        }
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "--interleave") == 0) {
        int pairs = atoi(argv[2]);
        for (int i = 0; i < pairs; ++i) {
            write_all(1, "out " + std::to_string(i) + "\n");
            write_all(2, "err " + std::to_string(i) + "\n");
        }
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "--flood") == 0) {
        std::size_t size = static_cast<std::size_t>(atol(argv[2]));
        write_all(1, std::string(size, 'x'));
        unsigned long long count = 0, hash = 0;
        read_input(&count, &hash);
        write_all(2, "\nstdin " + std::to_string(count) + " " + std::to_string(hash) + "\n");
        return 0;
    }
    return report(argc, argv);
}
