// A stand-in database program for the connector's tests. It records what it
// received (arguments, working directory, KXT_* environment, standard input)
// and plays a scenario: named by --scenario, else by the last segment of the
// program argument that follows WSK.INIT.
//
//   fake_dbprog [--record DIR] [--scenario NAME] [--sleep-ms N] [--ignore X] ARGS...
//
// The scenarios hang, hangterm (SIGTERM ignored) and stall (a head, then
// nothing) stay silent for two minutes and append their pids to DIR/pids;
// big prints a 16 MiB body, bigcontentfile names data/big.bin as its content;
// leavehelper answers and ends, leaving a helper (its pid recorded too) that
// holds the output open for 100 s; orphans answers and ends, leaving three
// descendants (pids recorded) that hold none of it.
//
// DIR/runs.log gets one line per run: fields "key=value" joined by "|", with
// "\", "|" and control bytes written as escapes (\\, \x7c, \n, \r, \t, \xHH).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

#include "fake_io.h"

namespace {

void out(const std::string& text) { write_all(1, text); }

// The body of the scenario "big" (16 MiB).
constexpr int kBigLines = 32768;

// Counts runs per request id in DIR/count-ID (one byte appended per run).
int bump_counter(const std::string& dir, const std::string& id) {
    if (dir.empty()) return 1;
    std::string path = dir + "/count-" + id;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    write_all(fd, "x");
    ::close(fd);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[256];
    ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : 0;
    if (fd >= 0) ::close(fd);
    return n > 0 ? static_cast<int>(n) : 1;
}

// Appends "SCENARIO PID..." to DIR/pids, so a test can watch the processes.
void record_pids(const std::string& dir, const std::string& scenario, const std::vector<pid_t>& pids) {
    if (dir.empty()) return;
    std::string line = scenario;
    for (pid_t pid : pids) line += " " + std::to_string(pid);
    line += "\n";
    int fd = ::open((dir + "/pids").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, line);
    ::close(fd);
}

// A program that never answers: two minutes of silence (or the seconds
// given), whatever signals (but SIGKILL) arrive.
[[noreturn]] void stay_silent(int seconds = 120) {
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string record_dir, scenario;
    int sleep_ms = 0;
    std::vector<std::string> args;  // what the command line gave besides our options
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--record" && i + 1 < argc) record_dir = argv[++i];
        else if (a == "--scenario" && i + 1 < argc) scenario = argv[++i];
        else if (a == "--sleep-ms" && i + 1 < argc) sleep_ms = std::atoi(argv[++i]);
        else if (a == "--ignore" && i + 1 < argc) ++i;
        else args.push_back(a);
    }
    std::string program, id, seq = "1", cnt = "1";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "WSK.INIT" && i + 2 < args.size()) {
            program = args[i + 1];
            std::string ids = args[i + 2];
            std::size_t b = ids.rfind('-');
            std::size_t a = b == std::string::npos ? std::string::npos : ids.rfind('-', b - 1);
            if (a != std::string::npos) {
                id = ids.substr(0, a);
                seq = ids.substr(a + 1, b - a - 1);
                cnt = ids.substr(b + 1);
            }
            break;
        }
    }
    if (scenario.empty()) {
        std::size_t slash = program.rfind('/');
        scenario = slash == std::string::npos ? program : program.substr(slash + 1);
    }
    std::string input = read_stdin();
    if (sleep_ms > 0) {
        timespec ts{sleep_ms / 1000, (sleep_ms % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
    }

    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    std::vector<std::string> fields;
    fields.push_back("argc=" + std::to_string(args.size()));
    for (std::size_t i = 0; i < args.size(); ++i) fields.push_back("arg" + std::to_string(i + 1) + "=" + escape(args[i]));
    fields.push_back("cwd=" + escape(cwd));
    fields.push_back("stdin=" + escape(input));
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KXT_", 4) == 0) fields.push_back("env:" + escape(*e));
    if (!record_dir.empty()) {
        std::string line;
        for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "|" : "") + fields[i];
        line += "\n";
        int fd = ::open((record_dir + "/runs.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            write_all(fd, line);
            ::close(fd);
        }
    }

    // With the variables on standard input there is one run, whatever the count says.
    const bool last = seq == cnt || (!args.empty() && args.back() == "%%");
    if (scenario == "hang") {
        // A helper of its own in the same process group stays silent too.
        pid_t helper = ::fork();
        if (helper == 0) stay_silent();
        record_pids(record_dir, scenario, {::getpid(), helper});
        stay_silent();
    } else if (scenario == "orphans") {
        // Answers and ends, leaving three descendants that hold none of its
        // output: one in its group, one in a session of its own (100 s each),
        // and one that ends by itself after a second.
        int ready[2];
        if (::pipe(ready) != 0) return 1;
        std::vector<pid_t> pids = {::getpid()};
        for (int kind = 0; kind < 3; ++kind) {
            pid_t child = ::fork();
            if (child == 0) {
                if (kind == 1) ::setsid();
                int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
                ::close(ready[0]);
                write_all(ready[1], "x");
                ::close(ready[1]);
                stay_silent(kind == 2 ? 1 : 100);
            }
            pids.push_back(child);
        }
        ::close(ready[1]);
        // Only once none of them holds the output does the answer go.
        char got[3];
        std::size_t have = 0;
        while (have < sizeof got) {
            ssize_t n = ::read(ready[0], got + have, sizeof got - have);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        record_pids(record_dir, scenario, pids);
        out("700 WSK-START\nContent-type: text/plain\n\nleft three behind\n800 WSK-COMPLETE\n");
    } else if (scenario == "leavehelper") {
        // A whole answer, and a helper that keeps the output open long after.
        pid_t helper = ::fork();
        if (helper == 0) stay_silent(100);
        record_pids(record_dir, scenario, {::getpid(), helper});
        out("700 WSK-START\nContent-type: text/plain\n\nthe whole answer\n800 WSK-COMPLETE\n");
    } else if (scenario == "hangterm") {
        ::signal(SIGTERM, SIG_IGN);
        record_pids(record_dir, scenario, {::getpid()});
        stay_silent();
    } else if (scenario == "stall") {
        out("700 WSK-START\nContent-type: text/plain\n\npartial answer\n");
        record_pids(record_dir, scenario, {::getpid()});
        stay_silent();
    } else if (scenario == "controls") {
        out("some noise\n500 ERROR bad\x1b]0;owned\x07\rforged\n");
    } else if (scenario == "error") {
        out("some noise\n500 ERROR Something failed\n");
    } else if (scenario == "userlimit") {
        out("User limit reached (3 of 3)\n");
    } else if (scenario == "nocomplete") {
        out("700 WSK-START\nContent-type: text/plain\n\npartial\n");
    } else if (scenario == "nostart") {
        out("Content-type: text/plain\n\nnever shown\n800 WSK-COMPLETE\n");
    } else if (scenario == "failtwice") {
        int run = bump_counter(record_dir, id);
        if (run <= 2) out("500 ERROR attempt " + std::to_string(run) + "\n");
        else out("700 WSK-START\nContent-type: text/plain\n\nsucceeded on run " + std::to_string(run) + "\n800 WSK-COMPLETE\n");
    } else if (scenario == "status") {
        out("X-KXSK-STATUS: 404\n700 WSK-START\nContent-type: text/html\r\n\r\nnot here\n800 WSK-COMPLETE\n");
    } else if (scenario == "contentfile") {
        out("X-KXSK-CONTENT-FILE: data/content.bin\n700 WSK-START\nContent-type: application/octet-stream\n800 WSK-COMPLETE\n");
    } else if (scenario == "contentdir") {
        // A folder where a file belongs, and nothing sent before it.
        out("X-KXSK-CONTENT-FILE: data\n700 WSK-START\n800 WSK-COMPLETE\n");
    } else if (scenario == "contentmissing") {
        // No file of that name, and a header line printed before it is sent.
        out("X-KXSK-CONTENT-FILE: data/none.bin\n700 WSK-START\nX-A: b\n800 WSK-COMPLETE\n");
    } else if (scenario == "redirect") {
        out("X-KXSK-STATUS: 307\n700 WSK-START\nLocation: /x/y\nContent-type: text/html\n\nmoved\n800 WSK-COMPLETE\n");
    } else if (scenario == "silent") {
        out("700 WSK-START\n800 WSK-COMPLETE\n");
    } else if (scenario == "big") {
        // More than the socket buffers on both sides hold: kBigLines lines of 512 bytes.
        out("700 WSK-START\nContent-type: text/plain\n\n");
        const std::string line = std::string(511, 'b') + "\n";
        std::string block;
        for (int i = 0; i < 64; ++i) block += line;
        for (int i = 0; i < kBigLines / 64; ++i) out(block);
        out("800 WSK-COMPLETE\n");
    } else if (scenario == "bigcontentfile") {
        out("X-KXSK-CONTENT-FILE: data/big.bin\n700 WSK-START\nContent-type: application/octet-stream\n"
            "800 WSK-COMPLETE\n");
    } else if (scenario == "minimal") {
        out("700 WSK-START\nContent-type: text/plain\n\nok\n800 WSK-COMPLETE\n");
    } else {  // echo: show what arrived
        if (!last) {
            out("800 WSK-COMPLETE\n");
            return 0;
        }
        std::string body = "700 WSK-START\nContent-type: text/plain\n\n";
        for (const std::string& f : fields) body += f + "\n";
        body += "800 WSK-COMPLETE\n";
        out(body);
    }
    return 0;
}
