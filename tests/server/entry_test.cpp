// The program's command line: tool modes, options, version and usage, and
// how a run ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/core.h"
#include "support/server_harness.h"
#include "support/test_util.h"

namespace {

const char* const USAGE_OPTIONS =
    "\n\n"
    "-v/-?\t\t\tDisplay Version and Usage Information\n"
    "-d\t\t\tEnable debugging code.  [extra logging]\n"
    "-l <logfile>\t\tSpecify the path to the log file.\n"
    "-b <install_path>\tSpecify the alternate installation path.\n"
    "-i\t\t\tInstall the service\n"
    "-u\t\t\tUn-install the service\n"
    "\n"
    "Tool modes, named by the first argument (each shows its usage with -?):\n"
    "http_request\t\tFetch one URL: -u <url> [-m <method>] [-o <file>] [-p <file>] [-h] [-s]\n"
    "unarchive\t\tExtract a tar archive: -i <file> -p <dir>, or list it: -l -i <file>\n"
    "readpkg <file>\t\tPrint the .pkginfo member of an application package\n"
    "archive\t\t\tCreating archives is not supported\n"
    "\n";

// The usage text; its date is the one the program was built with.
void expect_usage(const std::string& out) {
    const std::string first = "Kalvora Skelvane ZarUruziz by Brellix v1.7.1.1\n";
    ASSERT_EQ(out.substr(0, first.size()), first) << out;
    std::size_t end = out.find('\n', first.size());
    ASSERT_NE(end, std::string::npos);
    std::string date_line = out.substr(first.size(), end - first.size());
    EXPECT_EQ(date_line, std::string(get_build_date()) + ", (tamsel@Brellix)");
    EXPECT_EQ(out.substr(end + 1), USAGE_OPTIONS);
}

kxtest::RunResult run(std::vector<std::string> args, int timeout_ms = 60000) {
    args.insert(args.begin(), KX_SERVER_PATH);
    return kxtest::run_program(args, "", {}, timeout_ms);
}

// A folder with a configuration on a port nobody listens on.
struct Installation {
    kxtest::TempDir dir{"entry"};
    int port = 0;
    Installation() {
        port = kxtest::free_port();
        kxtest::write_file(dir.path + "/kx_appsvr.conf",
                           "[behavior]\nTcpPort = " + std::to_string(port) + "\n[handlers]\nconfig = mod_config\n");
        kxtest::write_file(dir.path + "/logs/.keep", "");
    }
    std::string log() const { return dir.path + "/logs/kxappsvr.log"; }
};

}  // namespace

TEST(Entry, VersionAndUsage) {
    const char* const ways[] = {"-v", "-?"};
    for (const char* way : ways) {
        kxtest::RunResult r = run({way});
        EXPECT_EQ(r.exit_code, 0) << way;
        expect_usage(r.out);
        EXPECT_EQ(r.err, "") << way;
    }
}

TEST(Entry, RejectedOptionsShowTheUsage) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-x"}, "invalid option -- 'x'"},
        {{"-b"}, "option requires an argument -- 'b'"},
        {{"-c"}, "option requires an argument -- 'c'"},
        {{"-d", "-i"}, "option requires an argument -- 'i'"},
    };
    for (const Case& c : cases) {
        kxtest::RunResult r = run(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        std::size_t at = r.out.find("Kalvora Skelvane");
        ASSERT_NE(at, std::string::npos) << r.out;
        expect_usage(r.out.substr(at));
    }
}

TEST(Entry, OptionTextsAndTheirOrder) {
    kxtest::TempDir empty("noconf");
    const std::string log = empty.path + "/kx.log";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-d", "-t", "-b", empty.path, "-l", log}, "Debugging Service...\nMulti-Thread Logging enabled."},
        {{"-t", "-d", "-b", empty.path, "-l", log}, "Debugging Service...\n"},
        {{"-b", empty.path, "-c", "other.conf", "-l", log}, ""},
    };
    for (const Case& c : cases) {
        kxtest::RunResult r = run(c.args);
        // No configuration in the folder: the run ends with -1.
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        EXPECT_EQ(r.out.find("Debugging Service"), c.out.empty() ? std::string::npos : 0u);
    }
    // -v ends the run where it stands.
    kxtest::RunResult r = run({"-d", "-v", "-b", empty.path});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("Debugging Service...\nKalvora Skelvane ZarUruziz", 0), 0u) << r.out;
}

TEST(Entry, ToolModesByTheFirstArgument) {
    kxtest::TempDir empty("noconf");
    struct Case {
        std::vector<std::string> args;
        bool archive_mode;
    } cases[] = {
        {{"archive"}, true},
        {{"archived", "-d"}, true},
        {{"Archive", "-b", empty.path, "-l", empty.path + "/kx.log"}, false},
        {{"-b", empty.path, "-l", empty.path + "/kx.log", "archive"}, false},
    };
    for (const Case& c : cases) {
        kxtest::RunResult r = run(c.args);
        if (c.archive_mode) {
            EXPECT_EQ(r.exit_code, 1) << c.args[0];
            EXPECT_EQ(r.out, "ERROR: Archive creation is not supported.\n");
        } else {
            // A word that names no mode is no option either: the usage, nothing run.
            EXPECT_EQ(r.exit_code, 2) << c.args[0];
            EXPECT_NE(r.out.find("Kalvora Skelvane"), std::string::npos);
            EXPECT_EQ(r.out.find("Archive creation"), std::string::npos);
        }
    }
}

const char* const NOT_UNDER_SYSTEMD =
    "kxappsvr: not started by systemd; run it in the foreground with -d, or install the service with -i <folder>\n";

TEST(Entry, PlainStartOutsideTheServiceManagerSaysWhatToDo) {
    Installation inst;
    kxtest::RunResult r = run({"-b", inst.dir.path, "-l", inst.log()}, 30000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, NOT_UNDER_SYSTEMD);
    EXPECT_EQ(kxtest::connect_port(inst.port, 1000), -1);
}

// The configuration loads from either form of the folder: the run gets as far
// as the missing service manager (a failed load would end with 255).
TEST(Entry, ConfigurationFolderWithAndWithoutTrailingSlash) {
    Installation inst;
    for (const std::string& folder : {inst.dir.path, inst.dir.path + "/"}) {
        kxtest::RunResult r = run({"-b", folder, "-l", inst.log()}, 30000);
        EXPECT_EQ(r.exit_code, 1) << folder;
        EXPECT_EQ(r.err, NOT_UNDER_SYSTEMD) << folder;
    }
}

TEST(Entry, ForegroundListenerThatCannotBindEndsWithFailure) {
    Installation inst;
    // Hold a port and name it in the configuration (a port freed earlier
    // could be taken by anyone before we bind it again).
    int port = 0;
    int holder = kxtest::hold_port(&port);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(kxtest::write_file(inst.dir.path + "/kx_appsvr.conf",
                                   "[behavior]\nTcpPort = " + std::to_string(port) +
                                       "\n[handlers]\nconfig = mod_config\n"));
    kxtest::RunResult r = run({"-d", "-b", inst.dir.path, "-l", inst.log()}, 30000);
    close(holder);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    // With the debug flag the event-log message reaches the log too.
    EXPECT_NE(kxtest::read_file(inst.log()).find("Cannot bind to port"), std::string::npos);
}

// The date as the compiler writes it: "Mmm dd yyyy", a one-digit day padded
// with a blank ("Dec  4 2026"), not with a zero and not left out.
TEST(Version, BuildDateAsTheCompilerWritesIt) {
    const std::string date = get_build_date();
    ASSERT_EQ(date.size(), 11u) << date;
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string month = date.substr(0, 3);
    EXPECT_EQ(months.find(month) % 3, 0u) << date;
    EXPECT_NE(months.find(month), std::string::npos) << date;
    int day = 0;
    int year = 0;
    ASSERT_EQ(sscanf(date.c_str() + 3, "%d %d", &day, &year), 2) << date;
    EXPECT_GE(day, 1);
    EXPECT_LE(day, 31);
    char rebuilt[32];
    snprintf(rebuilt, sizeof(rebuilt), "%s %2d %4d", month.c_str(), day, year);
    EXPECT_EQ(date, rebuilt);
}

// A port that is no port stops the start with exit code 255 and says which value.
TEST(Entry, TcpPortThatIsNoPortStopsTheStart) {
    for (const char* value : {"abc", "99999", "0", ""}) {
        Installation inst;
        ASSERT_TRUE(kxtest::write_file(inst.dir.path + "/kx_appsvr.conf",
                                       std::string("[behavior]\nTcpPort = ") + value + "\n"));
        kxtest::RunResult r = run({"-d", "-b", inst.dir.path, "-l", inst.log()}, 30000);
        EXPECT_FALSE(r.timed_out) << value;
        EXPECT_EQ(r.exit_code, 255) << value;
        std::string log = kxtest::read_file(inst.log());
        EXPECT_NE(log.find(std::string("Invalid TcpPort \"") + value +
                           "\": the port must be a whole number from 1 to 65535."),
                  std::string::npos)
            << value << "\n" << log;
        EXPECT_NE(log.find("Unable to parse configuration file!"), std::string::npos) << log;
    }
}

// A start whose configuration cannot be read says why on standard error,
// naming the file: the log may be out of reach with the rest of the folder.
TEST(Entry, ConfigurationThatCannotBeReadIsNamedOnStandardError) {
    kxtest::TempDir dir("badconf");
    const std::string conf = dir.path + "/kx_appsvr.conf";
    const struct {
        const char* name;
        const char* text;  // null: no file; "": a folder in its place
        std::string err;
    } cases[] = {
        {"missing", nullptr, "Cannot open configuration file " + conf + ": No such file or directory"},
        {"a folder", "", "Configuration file " + conf + " refused: it is not a regular file"},
        {"an entry outside any section", "stray = 1\n", "Undefined module/section:  (line 1 of " + conf + ")"},
        {"a misspelt section", "[handlers]\ndocs = mod_static\n\n[DOCS]\nDirectory = htdocs\n[brokn]\nx = 1\n",
         "Undefined module/section: BROKN (line 6 of " + conf + ")"},  // its header's line
        {"a port that is no port", "[behavior]\nTcpPort = abc\n",
         "Invalid TcpPort \"abc\": the port must be a whole number from 1 to 65535."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(conf);
        if (c.text && c.text[0]) kxtest::write_file(conf, c.text);
        if (c.text && !c.text[0]) std::filesystem::create_directory(conf);
        for (bool foreground : {false, true}) {
            std::vector<std::string> args = {"-b", dir.path, "-l", dir.path + "/logs/kx.log"};
            if (foreground) args.insert(args.begin(), "-d");
            kxtest::RunResult r = run(args, 30000);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, 255);
            // The log's folder is missing with the rest: said first.
            EXPECT_EQ(r.err, "kxappsvr: Cannot open log file " + dir.path +
                                 "/logs/kx.log: No such file or directory; the server runs without its log.\n"
                                 "kxappsvr: " + c.err + "\n");
        }
    }
}

// What the configuration gets wrong without stopping the start is named at
// once: a handler's unknown module, a misspelt behavior key, a console with
// no password.
TEST(Entry, StartNamesWhatTheConfigurationGetsWrong) {
    Installation inst;
    // A port held here: the foreground run ends at its listener.
    int port = 0;
    int holder = kxtest::hold_port(&port);
    ASSERT_GE(holder, 0);
    const std::string conf = inst.dir.path + "/kx_appsvr.conf";
    ASSERT_TRUE(kxtest::write_file(conf, "[behavior]\nTcpPort = " + std::to_string(port) +
                                             "\nTcpPrt = 82\ndebug = 0\n[handlers]\ndocs = mod_statik\n"
                                             "site = mod_static\nconfig = mod_config\n"
                                             "[config]\nAuthType = Basic\nAuthUsername = admin\n"));
    const std::string handler_line = "Unknown module \"mod_statik\" for handler \"docs\" in " + conf;
    const std::string key_line = "Unknown key \"TcpPrt\" in [behavior] of " + conf + ": ignored";
    const std::string password_line =
        "No console password is set: /config refuses every request until config/admin_password.conf holds one.";

    kxtest::RunResult r = run({"-d", "-b", inst.dir.path, "-l", inst.log()}, 30000);
    close(holder);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("kxappsvr: " + key_line + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kxappsvr: " + handler_line + "\n"), std::string::npos) << r.err;
    // Once on the terminal, whatever level the file had set when each was read.
    const std::string terminal = r.out + r.err;
    for (const std::string& line : {handler_line, key_line}) {
        std::size_t count = 0;
        for (std::size_t at = terminal.find(line); at != std::string::npos; at = terminal.find(line, at + 1)) ++count;
        EXPECT_EQ(count, 1u) << line << "\n" << terminal;
    }
    std::string log = kxtest::read_file(inst.log());
    for (const std::string& line : {handler_line, key_line, password_line})
        EXPECT_NE(log.find(" - " + line + "\n"), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("\"mod_static\""), std::string::npos) << log;

    // With a password the console's line is not there; outside the
    // foreground the warnings go to the log only.
    std::filesystem::remove(inst.log());
    ASSERT_TRUE(kxtest::write_file(conf, kxtest::read_file(conf) + "AuthPassword = secret\n"));
    r = run({"-b", inst.dir.path, "-l", inst.log()}, 30000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find(handler_line), std::string::npos) << r.err;
    log = kxtest::read_file(inst.log());
    EXPECT_NE(log.find(" - " + handler_line + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("No console password"), std::string::npos) << log;
}

namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace

// A start that fails says why on the terminal of a foreground run once,
// whatever Debug the file sets: a port in use, a port that is no port.
TEST(Entry, StartFailuresReachTheTerminalOnceAtEveryDebugLevel) {
    int port = 0;
    int holder = kxtest::hold_port(&port);
    ASSERT_GE(holder, 0);
    const std::string bind_line = "Cannot bind to port " + std::to_string(port) + ": Address already in use";
    const std::string port_line = "Invalid TcpPort \"abc\": the port must be a whole number from 1 to 65535.";
    for (const char* debug : {"0", "1", "2", "3"}) {
        SCOPED_TRACE(std::string("Debug = ") + debug);
        const struct {
            std::string config;
            int exit_code;
            const std::string& said;
        } cases[] = {
            {"TcpPort = " + std::to_string(port), 1, bind_line},
            {"TcpPort = abc", 255, port_line},
        };
        for (const auto& c : cases) {
            Installation inst;
            ASSERT_TRUE(kxtest::write_file(inst.dir.path + "/kx_appsvr.conf",
                                           std::string("[behavior]\nDebug = ") + debug + "\n" + c.config + "\n"));
            kxtest::RunResult r = run({"-d", "-b", inst.dir.path, "-l", inst.log()}, 30000);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, c.exit_code);
            EXPECT_EQ(occurrences(r.out + r.err, c.said), 1u) << r.out << r.err;
            EXPECT_EQ(occurrences(kxtest::read_file(inst.log()), c.said), 1u) << kxtest::read_file(inst.log());
        }
    }
    close(holder);
}

// A log that cannot be opened is said at the start on standard error; the
// server goes on (here to its listener, whose failure the terminal shows).
TEST(Entry, LogThatCannotBeOpenedIsSaidAtTheStart) {
    Installation inst;
    int port = 0;
    int holder = kxtest::hold_port(&port);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(kxtest::write_file(inst.dir.path + "/kx_appsvr.conf",
                                   "[behavior]\nDebug = 0\nTcpPort = " + std::to_string(port) + "\n"));
    const std::string log = inst.dir.path + "/nonexistent/dir/k.log";
    kxtest::RunResult r = run({"-d", "-b", inst.dir.path, "-l", log}, 30000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("kxappsvr: Cannot open log file " + log +
                              ": No such file or directory; the server runs without its log.\n",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("Cannot bind to port " + std::to_string(port)), std::string::npos) << r.err;
    // A log that can be opened is not mentioned.
    r = run({"-d", "-b", inst.dir.path, "-l", inst.log()}, 30000);
    close(holder);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find("log file"), std::string::npos) << r.err;
}

// The version and usage that never reached standard output is no success.
TEST(Entry, UsageThatCannotBeWrittenFails) {
    for (const char* way : {"-v", "-?"}) {
        kxtest::RunResult r = kxtest::run_program({KX_SERVER_PATH, way}, "", {}, 30000, "/dev/full");
        EXPECT_EQ(r.exit_code, 1) << way;
        EXPECT_EQ(r.err, "kxappsvr: cannot write the version and usage: No space left on device\n") << way;
    }
}
