// Configuration file syntax, includes, traces and the running configuration.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/core.h"
#include "platform/syslog.h"
#include "support/test_util.h"

namespace {

// Reads the whole file as bytes. When the file does not exist the stream yields no characters, so
// the result is the empty string; the tests rely on that after removing the log, where an empty
// result means nothing was logged.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent folders are made first, so a file can be placed in a nested folder such as config/sub.
// Binary mode and truncation write the text byte for byte: CR, NUL and other control bytes reach
// the file exactly as the cases spell them, and an older, longer file leaves no tail behind.
void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A temporary installation folder with the process-wide paths pointed at it.
class ConfigFileTest : public ::testing::Test {
protected:
    // The installation folder must exist; an empty dir_ would point every path at the root. The
    // process-wide multi_thread_logging is saved and set to 0 for the test, and TearDown puts the
    // saved value back so other tests see what the process had.
    void SetUp() override {
        ASSERT_NE(dir_, "");
        saved_threads_ = multi_thread_logging;
        multi_thread_logging = 0;
    }
    void TearDown() override { multi_thread_logging = saved_threads_; }

    std::string log_file() const { return dir_ + "/test.log"; }
    std::string main_file() const { return dir_ + "/kx_appsvr.conf"; }
    std::string log_text() const { return read_file(log_file()); }
    // A logged message as it ends its line.
    bool logged(const std::string& message) const { return log_text().find(" - " + message + "\n") != std::string::npos; }

    // Writes the text as the main configuration file and loads it into the given Config. It
    // returns what load_config returns: 1 when the load is accepted, 0 when it is refused.
    int load_text(Config& c, const std::string& text) {
        write_file(main_file(), text);
        return load_config(c, main_file().c_str());
    }

    // Members are built in the order they are declared, so install_ exists before dir_ copies its
    // folder. Moving dir_ above install_ would read the folder from an object not yet built.
    kxtest::PointedInstall install_{"config_test"};
    const std::string dir_ = install_.dir;
    int saved_threads_ = 0;
};

// Selects which lookup look_up performs for an expectation. The last five read fields or lists of
// the Config directly instead of calling a lookup function.
enum class Look { Handler, Mime, ContentType, Setting, Param, PlatformType, DefaultHandler, DefaultResource, Port, Debug };

struct Expect {
    Look look;
    const char* module;  // Setting only
    const char* key;
    const char* value;  // nullptr: not found
};

// The description the platform list holds for a code, or "<none>".
std::string platform_type(const Config& c, const char* code) {
    // Codes are compared without regard to case, and the first matching entry gives the
    // description, so "d3" finds an entry written "D3".
    for (const platformTypeEntry& e : c.platform_type_list)
        if (equals_nocase(e.code, code)) return e.description;
    return "<none>";
}

// What a lookup gives, or "<none>" when it finds nothing.
std::string look_up(const Config& c, const Expect& e) {
    char buf[2048] = "<none>";
    switch (e.look) {
        case Look::Handler: get_handler_module(c, e.key, buf, sizeof(buf)); break;
        case Look::Mime: get_mime_type(c, e.key, buf, sizeof(buf)); break;
        case Look::ContentType: find_content_type(c, e.key, buf, sizeof(buf)); break;
        case Look::Setting: get_module_setting(c, e.module, e.key, buf, sizeof(buf)); break;
        case Look::Param: get_platform_param(c, e.key, buf, sizeof(buf)); break;
        // These cases return at once and never use the buffer. The port and the debug flag are
        // turned into decimal text, so an expectation writes "81" for the default port.
        case Look::PlatformType: return platform_type(c, e.key);
        case Look::DefaultHandler: return c.default_handler;
        case Look::DefaultResource: return c.default_resource;
        case Look::Port: return std::to_string(c.tcp_port);
        case Look::Debug: return std::to_string(c.debug_flag);
    }
    return buf;
}

// Each expectation is checked on its own, so one failed lookup does not hide the rest. The message
// names the case, the module when there is one, and the key.
void check_all(const Config& c, const std::vector<Expect>& expects, const std::string& name) {
    for (const Expect& e : expects) {
        EXPECT_EQ(look_up(c, e), e.value ? e.value : "<none>")
            << name << ": lookup of " << (e.module ? e.module : "") << " " << e.key;
    }
}

// One case of the syntax table: the file text, the result load_config must return, the lookups to
// check afterwards and a message the log must hold. In logged, "@" stands for the main file's
// path.
struct SyntaxCase {
    const char* name;
    std::string text;
    int result;
    std::vector<Expect> expects;
    const char* logged;  // a message that must be in the log, or nullptr
};

const std::string k40(40, 'h');
const std::string k70(70, 'r');
const std::string h31(31, 'h');
const std::string r63(63, 'r');
// "application/" is 12 characters, so 12 plus 243 't's makes 255, the longest media type kept.
// t256 adds one more and so passes the bound by one.
const std::string t255 = "application/" + std::string(255 - 12, 't');
const std::string t256 = t255 + "t";
const std::string skipped_mime =
    "Entry \"long = " + t256 + "\" in [mime_types] at line 4 of @ is longer than 255 characters: skipped";
const std::string skipped_pattern =
    "Entry \"" + t256 + " = long\" in [content_types] at line 2 of @ is longer than 255 characters: skipped";

const std::string skipped_default_mime =
    "Entry \"DefaultMime = " + t256 + "\" in [BIG] at line 7 of @ is longer than 255 characters: skipped";

TEST_F(ConfigFileTest, SyntaxTable) {
    // Result 1 means accepted, 0 refused. A port of 81 in the expectations is the value a Config
    // has when no TcpPort was taken, so it shows that the lines after a stopping point were not
    // read. Cases that stop at a bad line also check that the entries before it remain.
    const std::vector<SyntaxCase> cases = {
        {"behavior keys are matched whole, in any case",
         "[behavior]\ntcpport = 8080\nTcpPortSecond = 19362\nDefaultHandlerName = app\nDefaultRes = x\nDEBUG = 0\n",
         1,
         {{Look::Port, nullptr, "", "8080"},
          {Look::DefaultHandler, nullptr, "", ""},
          {Look::DefaultResource, nullptr, "", ""},
          {Look::Debug, nullptr, "", "0"}},
         "Unknown key \"TcpPortSecond\" in [behavior] of @: ignored"},
        {"a behavior key that begins with a known one is unknown",
         "[behavior]\nDefaultHandlerName = app\n",
         1,
         {{Look::DefaultHandler, nullptr, "", ""}},
         "Unknown key \"DefaultHandlerName\" in [behavior] of @: ignored"},
        {"the last DefaultHandler and the first handler entry win",
         "[behavior]\nDefaultHandler=one\nDefaultHandler=two\n[handlers]\napp=first\napp=second\n",
         1,
         {{Look::DefaultHandler, nullptr, "", "two"}, {Look::Handler, nullptr, "APP", "first"}},
         "Handler \"app\" is listed twice (line 6 of @): the first entry counts"},
        {"a [mime_types] extension past 15 characters is skipped, never cut",
         "[mime_types]\nabcdefghijklmno=text/a\nabcdefghijklmnop=text/b\n",
         1,
         {{Look::Mime, nullptr, "abcdefghijklmno", "text/a"}, {Look::Mime, nullptr, "abcdefghijklmnop", nullptr}},
         "Extension \"abcdefghijklmnop\" in [mime_types] at line 3 of @ is longer than 15 characters: skipped"},
        {"DefaultHandler keeps 31 and DefaultResource 63 characters whole",
         "[behavior]\nDefaultHandler=" + h31 + "\nDefaultResource=" + r63 + "\n",
         1,
         {{Look::DefaultHandler, nullptr, "", h31.c_str()}, {Look::DefaultResource, nullptr, "", r63.c_str()}},
         nullptr},
        {"a DefaultHandler past 31 characters fails the load, never cut",
         "[behavior]\nDefaultHandler=" + h31 + "x\nDefaultResource=" + r63 + "\n",
         0,
         {{Look::DefaultHandler, nullptr, "", ""}, {Look::DefaultResource, nullptr, "", ""}},
         "DefaultHandler \"hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhx\" (line 2 of @) is longer than 31 characters"},
        {"a DefaultResource past 63 characters fails the load, never cut",
         "[behavior]\nDefaultResource=" + k70 + "\n",
         0,
         {{Look::DefaultResource, nullptr, "", ""}},
         "DefaultResource \"rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr\" (line 2 of @) is "
         "longer than 63 characters"},
        {"a handler's DefaultResource past 63 characters fails the load too",
         "[handlers]\napp=m\n[app]\nDefaultResource=" + r63 + "x\n",
         0,
         {{Look::Setting, "app", "DefaultResource", nullptr}},
         "DefaultResource \"rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrx\" (line 4 of @) is "
         "longer than 63 characters"},
        {"a handler's DefaultResource of 63 characters is whole",
         "[handlers]\napp=m\n[app]\nDefaultResource=" + r63 + "\n",
         1,
         {{Look::Setting, "app", "DefaultResource", r63.c_str()}},
         nullptr},
        {"section words in any case open their section",
         "[HaNdLeRs]\napp=m\n[Mime_Types]\nhtm=text/html\n[Content_Types]\ntext/*=text\n",
         1,
         {{Look::Handler, nullptr, "app", "m"},
          {Look::Mime, nullptr, "HTM", "text/html"},
          {Look::ContentType, nullptr, "text/plain", "text"}},
         nullptr},
        {"a longer name is no section word but an unknown handler's section",
         "[handlers]\napp=m\n[handlersx]\nother=m\n[mime_typesX]\nhtm=text/html\n",
         0,
         {{Look::Handler, nullptr, "app", "m"},
          {Look::Handler, nullptr, "other", nullptr},
          {Look::Mime, nullptr, "HTM", nullptr}},
         "Undefined module/section: HANDLERSX (line 3 of @)"},
        {"media types are kept whole up to 255 characters, a longer entry is skipped",
         "[mime_types]\ndocx=application/vnd.openxmlformats-officedocument.wordprocessingml.document\nmax=" + t255 +
             "\nlong=" + t256 + "\n",
         1,
         {{Look::Mime, nullptr, "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
          {Look::Mime, nullptr, "max", t255.c_str()},
          {Look::Mime, nullptr, "long", nullptr}},
         skipped_mime.c_str()},
        {"content-type patterns are kept whole up to 255 characters, a longer entry is skipped",
         "[content_types]\n" + t256 + "=long\napplication/vnd.api+json=json\n",
         1,
         {{Look::ContentType, nullptr, "application/vnd.api+json", "json"},
          {Look::ContentType, nullptr, t256.c_str(), nullptr}},
         skipped_pattern.c_str()},
        {"DefaultMime follows the rule of the media types",
         "[handlers]\nsite=mod_static\nbig=mod_static\n[site]\nDefaultMime=" + t255 + "\n[big]\nDefaultMime=" + t256 +
             "\nDirectory=x\n",
         1,
         {{Look::Setting, "site", "DefaultMime", t255.c_str()},
          {Look::Setting, "big", "DefaultMime", nullptr},
          {Look::Setting, "big", "Directory", "x"}},
         skipped_default_mime.c_str()},
        {"db_platforms fills the platform types, db_platform the parameters",
         "[db_platforms]\nD3=Pick D3\n[db_platform]\ninstall_files=yes\n",
         1,
         {{Look::PlatformType, nullptr, "d3", "Pick D3"},
          {Look::Param, nullptr, "install_files", "yes"},
          {Look::PlatformType, nullptr, "install_files", nullptr},
          {Look::Param, nullptr, "D3", nullptr}},
         nullptr},
        {"a misspelt section word stops the file, keeping what came before",
         "[handlers]\napp=m\n[behaviour]\nTcpPort=90\n[mime_types]\nhtm=x\n",
         0,
         {{Look::Handler, nullptr, "app", "m"}, {Look::Port, nullptr, "", "81"}, {Look::Mime, nullptr, "htm", nullptr}},
         "Undefined module/section: BEHAVIOUR (line 3 of @)"},
        {"blanks inside the brackets are kept",
         "[ behavior ]\nTcpPort=90\n",
         0,
         {{Look::Port, nullptr, "", "81"}},
         "Undefined module/section:  BEHAVIOR  (line 1 of @)"},
        // It would be an entry of the section before, and the lines after
        // it would stay there (a login meant for it lost): refused.
        {"a header followed by a comment fails the load",
         "[handlers]\napp=m\n[mime_types] ; note\nhtm=text/html\n",
         0,
         {{Look::Handler, nullptr, "[mime_types] ; note", nullptr},
          {Look::Handler, nullptr, "htm", nullptr},
          {Look::Mime, nullptr, "htm", nullptr}},
         "Configuration line 3 of @ begins with \"[\" but is no section header; the configuration is refused."},
        {"a login key nobody reads fails the load",
         "[handlers]\napp=m\n[app]\nAuthTyp = Basic\n",
         0,
         {{Look::Setting, "app", "AuthTyp", nullptr}},
         "Unknown login key \"AuthTyp\" in [APP] (line 4 of @); the configuration is refused."},
        {"a login line without its = fails the load",
         "[handlers]\napp=m\n[app]\nAuthType Basic\n",
         0,
         {{Look::Setting, "app", "AuthType Basic", nullptr}},
         "Unknown login key \"AuthType Basic\" in [APP] (line 4 of @); the configuration is refused."},
        {"the three login keys in any case are read",
         "[handlers]\napp=m\n[app]\nauthtype = Basic\nAUTHUSERNAME = u\nAuthPassword = p\n",
         1,
         {{Look::Setting, "app", "AuthType", "Basic"}, {Look::Setting, "app", "AuthUsername", "u"}},
         nullptr},
        {"a handler named as a fixed section fails the load",
         "[handlers]\ndb_platform = m\n[db_platform]\nAuthType = Basic\n",
         0,
         {},
         "Handler name \"db_platform\" (line 2 of @) is the name of a fixed section; the configuration is refused."},
        {"an import of a section without settings fails the load",
         "[handlers]\napp=m\ntmpl=m\n[app]\n%import tmpl\n[tmpl]\nAuthType = Basic\n",
         0,
         {{Look::Setting, "app", "AuthType", nullptr}},
         "Nothing to import from \"TMPL\" (line 5 of @): no section of that name holds settings before this line; "
         "the configuration is refused."},
        {"a handler section after its handler is accepted in any case",
         "[handlers]\napp=m\n[app]\ndbType=D3\n",
         1,
         {{Look::Setting, "APP", "dbType", "D3"}, {Look::Setting, "app", "DBTYPE", "D3"}},
         nullptr},
        {"a handler section before its handler stops the file",
         "[app]\ndbType=D3\n[handlers]\napp=m\n",
         0,
         {{Look::Handler, nullptr, "app", nullptr}, {Look::Setting, "APP", "dbType", nullptr}},
         "Undefined module/section: APP (line 1 of @)"},
        {"an entry before the first header stops the file",
         "TcpPort=90\n[behavior]\nTcpPort=91\n",
         0,
         {{Look::Port, nullptr, "", "81"}},
         "Undefined module/section:  (line 1 of @)"},
        {"the empty section name is undefined",
         "[handlers]\napp=m\n[]\nk=v\n",
         0,
         {{Look::Handler, nullptr, "app", "m"}},
         "Undefined module/section:  (line 3 of @)"},
        {"quotes, comments inside values and empty values",
         "[handlers]\napp=m\n[app]\ndq = \"a b\"\nsq = ' a b '\nopen = \"abc\nafter = v ; c\nempty =\nlone = '\n"
         "mixed = \"x'\ninner = '\"y\"'\n'qk' = 5\n= ignored\n",
         1,
         {{Look::Setting, "app", "dq", "a b"},
          {Look::Setting, "app", "sq", "a b"},
          {Look::Setting, "app", "open", "\"abc"},
          {Look::Setting, "app", "after", "v ; c"},
          {Look::Setting, "app", "empty", ""},
          {Look::Setting, "app", "lone", ""},
          {Look::Setting, "app", "mixed", "\"x'"},
          {Look::Setting, "app", "inner", "\"y\""},
          {Look::Setting, "app", "qk", "5"},
          {Look::Setting, "app", "", nullptr}},
         nullptr},
        {"a bare word is both key and value",
         "[handlers]\nsolo\napp=m\n[app]\nword\n",
         1,
         {{Look::Handler, nullptr, "solo", "solo"}, {Look::Setting, "APP", "word", "word"}},
         nullptr},
        {"comments and ignored keys need no section",
         ";c\n# c\n\";k\" = v\n'#x'=1\n=v\n[behavior]\nTcpPort=90\n",
         1,
         {{Look::Port, nullptr, "", "90"}},
         nullptr},
        {"carriage returns and white space around lines",
         "[behavior]\r\n\t TcpPort = 92 \r\r\n  [handlers]  \r\n\v app = m \f\r\n",
         1,
         {{Look::Port, nullptr, "", "92"}, {Look::Handler, nullptr, "app", "m"}},
         nullptr},
        {"settings before %import win over imported ones, imported ones over later ones",
         "[handlers]\nbase=m\napp=m\n[base]\ndbType=A\ndbFails=3\n[app]\ndbType=B\n%import base\ndbFails=9\n",
         1,
         {{Look::Setting, "app", "dbType", "B"}, {Look::Setting, "app", "dbFails", "3"}},
         nullptr},
        {"%import in behavior stores settings under that section without a message",
         "[handlers]\nbase=m\n[base]\nx=1\n[behavior]\n%import base\n",
         1,
         {{Look::Setting, "BEHAVIOR", "x", "1"}},
         nullptr},
        {"a directive word in capitals and a quoted argument",
         "[handlers]\nbase=m\napp=m\n[base]\nx=1\n[app]\n%IMPORT 'base'\n",
         1,
         {{Look::Setting, "app", "x", "1"}},
         nullptr},
        // A directive nobody knows fails the load: a misspelt include
        // would leave out what it holds (a login) in silence.
        {"a longer directive word is no directive, and fails the load",
         "[handlers]\nbase=m\napp=m\n[base]\nx=1\n[app]\n%IMPORTED 'base'\n",
         0,
         {{Look::Setting, "app", "x", nullptr}},
         "Unknown directive \"%IMPORTED\" (line 7 of @); the configuration is refused."},
        {"an unknown directive fails the load",
         "%frobnicate now\n[behavior]\nTcpPort=93\n",
         0,
         {},
         "Unknown directive \"%frobnicate\" (line 1 of @); the configuration is refused."},
        {"a bare %include fails the load",
         "%include\n[behavior]\nTcpPort=93\n",
         0,
         {},
         "Unknown directive \"%include\" (line 1 of @); the configuration is refused."},
        {"a misspelt include fails the load",
         "%include_fil x\n[behavior]\nTcpPort=93\n",
         0,
         {},
         "Unknown directive \"%include_fil\" (line 1 of @); the configuration is refused."},
        {"an unknown directive in capitals too",
         "%FROBNICATE now\n[behavior]\nTcpPort=93\n",
         0,
         {},
         "Unknown directive \"%FROBNICATE\" (line 1 of @); the configuration is refused."},
        {"a tab does not separate a directive's word",
         "[handlers]\nbase=m\napp=m\n[base]\nx=1\n[app]\n%import\tbase\n",
         0,
         {{Look::Setting, "app", "x", nullptr}},
         "Unknown directive \"%import\tbase\" (line 7 of @); the configuration is refused."},
    };
    // The log is removed before each case so a message left by an earlier case cannot satisfy this
    // one. Each case loads into a fresh Config.
    for (const SyntaxCase& t : cases) {
        std::filesystem::remove(log_file());
        Config c;
        EXPECT_EQ(load_text(c, t.text), t.result) << t.name;
        check_all(c, t.expects, t.name);
        if (t.logged) {
            std::string message = t.logged;
            // Only the first "@" is replaced; each message in the table names the file once.
            std::size_t at = message.find('@');
            if (at != std::string::npos) message.replace(at, 1, main_file());
            EXPECT_TRUE(logged(message)) << t.name << "\nlog:\n" << log_text();
        } else if (t.result == 1) {
            EXPECT_EQ(log_text(), "") << t.name;
        }
    }
}

// Debug is read as far as its digits go and clamped; a value that is no
// whole number is said with the number it was read as.
TEST_F(ConfigFileTest, NumbersAreReadFromTheStartAndClamped) {
    struct Case {
        const char* value;
        int number;
        bool warned;
    };
    // The number is what the value's leading digits give, as far as they go. "-12abc" reads as
    // -12, "0x10" stops at the x and reads as 0, and "+7" reads as 7 but still warns. Values past
    // the int range clamp: 2147483648 gives INT_MAX and -2147483649 gives INT_MIN. Only whole
    // numbers within range load without a warning.
    const Case cases[] = {
        {"8080", 8080, false},
        {"-12abc", -12, true},
        {"abc", 0, true},
        {"+7", 7, true},
        {"", 0, true},
        {"0x10", 0, true},
        {"2147483647", INT_MAX, false},
        {"2147483648", INT_MAX, true},
        {"99999999999999999999999", INT_MAX, true},
        {"-2147483648", INT_MIN, false},
        {"-2147483649", INT_MIN, true},
        {"-99999999999999999999999", INT_MIN, true},
    };
    for (const Case& t : cases) {
        std::filesystem::remove(log_file());
        Config c;
        // Collects the warnings and the failure of one load, so a message can be checked without
        // searching the log text.
        loadReport report;
        write_file(main_file(), std::string("[behavior]\ndebug=") + t.value + "\n");
        // A bad debug value only warns; the load must still be accepted.
        ASSERT_EQ(load_config(c, main_file().c_str(), &report), 1);
        EXPECT_EQ(c.debug_flag, t.number) << t.value;
        const std::string warning = std::string("Debug \"") + t.value + "\" at line 2 of " + main_file() +
                                    " is not a whole number: read as " + std::to_string(t.number);
        // The warning must appear in the report as one whole item. The next check then looks for
        // the same text in the log.
        const bool warned =
            std::find(report.warnings.begin(), report.warnings.end(), warning) != report.warnings.end();
        EXPECT_EQ(warned, t.warned) << t.value;
        EXPECT_EQ(logged(warning), t.warned) << t.value << "\n" << log_text();
    }
}

// Holds the second argument of every event passed to capture_event, in order. The test clears it
// before each case.
std::vector<std::string> events;
// The first argument is not needed by the tests and is dropped.
void capture_event(const char*, const char* second) { events.emplace_back(second); }

// A port that is not a whole number from 1 to 65535 fails the load, with a log
// and an event-log line that name the value.
TEST_F(ConfigFileTest, TcpPortMustBeAPortNumber) {
    // Leading zeros are allowed, so "008181" is port 8181. Anything else that is not plain digits
    // is refused. That includes "+7" and "-12", which the debug key would read with a warning, and
    // "80 81", which has a blank inside. Out-of-range values such as 0, 65536 and longer ones are
    // refused rather than clamped.
    const struct {
        const char* value;
        int port;  // 0: refused
    } cases[] = {
        {"8080", 8080}, {"1", 1},   {"65535", 65535}, {"008181", 8181}, {"abc", 0},  {"", 0},
        {"0", 0},       {"65536", 0}, {"99999", 0},   {"-12", 0},       {"+7", 0},   {"0x10", 0},
        {"8080x", 0},   {"80 81", 0}, {"99999999999999999999999", 0},
    };
    // Events go to capture_event from here on. The sink is set back to nullptr after the loop so
    // later tests do not write into events.
    set_syslog_sink(capture_event);
    for (const auto& t : cases) {
        events.clear();
        write_file(log_file(), "");
        Config c;
        // DefaultHandler comes after the port so the test can tell whether the rest of the file is
        // still read after a refused port.
        int loaded = load_text(c, std::string("[behavior]\nTcpPort = ") + t.value + "\nDefaultHandler = after\n");
        if (t.port != 0) {
            EXPECT_EQ(loaded, 1) << t.value;
            EXPECT_EQ(c.tcp_port, t.port) << t.value;
            EXPECT_STREQ(c.default_handler, "after") << t.value;
            EXPECT_TRUE(events.empty()) << t.value;
            continue;
        }
        const std::string message = std::string("Invalid TcpPort \"") + t.value +
                                    "\": the port must be a whole number from 1 to 65535.";
        EXPECT_EQ(loaded, 0) << t.value;
        EXPECT_TRUE(logged(message)) << t.value << "\nlog:\n" << log_text();
        // Exactly one event, holding the same text the log holds.
        EXPECT_EQ(events, std::vector<std::string>{message}) << t.value;
        // Said once; the file is read to its end, as a later TcpPort would count.
        const std::string log = log_text();
        // The first and the last occurrence are at the same position only when the message appears
        // once.
        EXPECT_EQ(log.find(message), log.rfind(message)) << log;
        EXPECT_STREQ(c.default_handler, "after") << t.value;
        // A refused port leaves the default 81 in place.
        EXPECT_EQ(c.tcp_port, 81) << t.value;
    }
    set_syslog_sink(nullptr);
}

// In [behavior] the last TcpPort counts, an invalid one included: one that a
// later line replaces is a warning, one left last fails the load.
TEST_F(ConfigFileTest, LastTcpPortCounts) {
    write_file(dir_ + "/port.conf", "[behavior]\nTcpPort = 7007\n");
    const std::string warning_tail = ": ignored, a later TcpPort replaces it";
    const struct {
        const char* name;
        std::string text;
        int loaded;
        int port;
        std::vector<std::string> warnings;  // the invalid values replaced, with their lines
        const char* failure;                // the value left last, or null
    } cases[] = {
        {"a valid one after an invalid one", "[behavior]\nTcpPort = abc\nTcpPort = 22003\n", 1, 22003,
         {"\"abc\" at line 2"}, nullptr},
        {"an invalid one after a valid one", "[behavior]\nTcpPort = 22003\nTcpPort = abc\n", 0, 22003, {}, "abc"},
        {"two valid ones", "[behavior]\nTcpPort = 1\nTcpPort = 2\n", 1, 2, {}, nullptr},
        {"two invalid ones", "[behavior]\nTcpPort = abc\n[handlers]\n[behavior]\nTcpPort = 0\n", 0, 81,
         {"\"abc\" at line 2"}, "0"},
        {"an include replaces it", "[behavior]\nTcpPort = 99999\n%include_file port.conf\n", 1, 7007,
         {"\"99999\" at line 2"}, nullptr},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        write_file(log_file(), "");
        Config c;
        EXPECT_EQ(load_text(c, t.text), t.loaded);
        EXPECT_EQ(c.tcp_port, t.port);
        const std::string log = log_text();
        // Each expected warning must appear with its value, its line, the main file and the tail.
        for (const std::string& w : t.warnings)
            EXPECT_TRUE(logged("Invalid TcpPort " + w + " of " + main_file() + warning_tail)) << log;
        // Counts every occurrence of the tail. Starting the next search one past the last find
        // counts each occurrence once, so an unexpected extra warning changes the count.
        std::size_t warned = 0;
        for (std::size_t at = log.find(warning_tail); at != std::string::npos; at = log.find(warning_tail, at + 1))
            ++warned;
        EXPECT_EQ(warned, t.warnings.size()) << log;
        // With no failure expected, the generic "must be a whole number" text must be absent, so
        // no refusal of any value was logged.
        const std::string failure = t.failure ? std::string("Invalid TcpPort \"") + t.failure +
                                                    "\": the port must be a whole number from 1 to 65535."
                                              : std::string("must be a whole number");
        EXPECT_EQ(log.find(failure) != std::string::npos, t.failure != nullptr) << log;
    }
}

// A line longer than 1023 bytes cannot be read whole: the load fails,
// naming file and line, and no piece of it becomes an entry.
TEST_F(ConfigFileTest, OverLongLinesRefuseTheLoad) {
    const std::string head = "[handlers]\napp=m\n[app]\n";
    // "k1=" is 3 characters, so with 1020 x's the line is 1023 bytes, the longest line that is
    // accepted.
    const std::string fits = "k1=" + std::string(1020, 'x');  // 1023 bytes
    struct Case {
        const char* name;
        std::string line;  // the fourth line of the file, line end included
        bool refused;
    } cases[] = {
        {"1023 bytes and a line feed", fits + "\n", false},
        {"1023 bytes and CR LF", fits + "\r\n", false},
        {"1023 bytes at the end of the file", fits, false},
        {"1024 bytes", fits + "x\n", true},
        {"a CR inside the tail", fits + "\rk2=y\n", true},
        {"1500 bytes whose tail looks like an entry", fits + "k2=" + std::string(474, 'y') + "\n", true},
        {"5000 bytes", fits + std::string(3977, 'z') + "\n", true},
    };
    // In "a CR inside the tail" the CR is the 1024th byte, so the line is refused for its length
    // before the CR could end it.
    for (const Case& c : cases) {
        std::filesystem::remove(log_file());
        Config config;
        loadReport report;
        // A line with no line feed ends the file. Otherwise a k3 line is added after it to show
        // that reading goes on past an accepted long line.
        const bool at_end = c.line.back() != '\n';
        write_file(main_file(), head + c.line + (at_end ? "" : "k3=z\n"));
        ASSERT_EQ(load_config(config, main_file().c_str(), &report), c.refused ? 0 : 1) << c.name;
        const std::string k1 = std::string(1020, 'x');
        // No case may produce k2, whose text sits past the 1023rd byte: a refused line must not be
        // split into entries.
        check_all(config, {{Look::Setting, "app", "k2", nullptr}}, c.name);
        if (!c.refused)
            check_all(config,
                      {{Look::Setting, "app", "k1", k1.c_str()}, {Look::Setting, "app", "k3", at_end ? nullptr : "z"}},
                      c.name);
        const std::string message =
            "Configuration line 4 of " + main_file() + " is longer than 1023 bytes; the configuration is refused.";
        EXPECT_EQ(logged(message), c.refused) << c.name << "\nlog:\n" << log_text();
        // An accepted load leaves the report's failure empty; a refused one holds the same text as
        // the log.
        EXPECT_EQ(report.failure, c.refused ? message : std::string()) << c.name;
    }

    // A piece of one character (no line end at the end of the file) is skipped;
    // two characters make an entry.
    struct Tail {
        const char* tail;
        const char* key;
        const char* value;
    };
    // After the head, a lone "x" with no line end is skipped. "xy" becomes a bare-word entry whose
    // key and value are both xy, and "x" followed by a line feed is an entry too.
    const Tail tails[] = {{"x", "x", nullptr}, {"xy", "xy", "xy"}, {"x\n", "x", "x"}};
    for (const Tail& t : tails) {
        Config d;
        EXPECT_EQ(load_text(d, head + t.tail), 1) << t.tail;
        check_all(d, {{Look::Setting, "app", t.key, t.value}}, t.tail);
    }
    // A lone character before the first header would stop the file if it were read.
    Config e;
    // After the empty-named header "[]", a lone "q" at the end of the file is skipped and the load
    // is accepted. "qq" is read as an entry of that undefined section and refuses the load. The
    // same Config e takes both loads.
    EXPECT_EQ(load_text(e, "[behavior]\nTcpPort=5\n[]\nq"), 1);
    EXPECT_EQ(load_text(e, "[behavior]\nTcpPort=5\n[]\nqq"), 0);
}

// A line holding a NUL or another control byte (tab aside) fails the load
// with a message that names the file and the line: no piece of it becomes an
// entry, and whatever it said is not lost in silence. In an included file
// too. A byte-order mark before the first line is no part of it.
TEST_F(ConfigFileTest, LinesWithControlBytesAreRefusedWhole) {
    const std::string head = "[handlers]\napp=m\n[app]\n";
    // "; comment" is 9 characters and the NUL makes 10. 1013 x's bring the line to 1023 bytes, and
    // the k2 text after them passes the bound, so this case is refused for its length, not for the
    // NUL.
    std::string padded = std::string("; comment") + '\0';
    padded += std::string(1023 - padded.size(), 'x') + "k2 = http://evil/\n";
    struct Case {
        const char* name;
        std::string line;  // the fourth line of the file
        const char* k1;
        // -1 means the line is accepted, -2 that the failure is the length message, and 0 or more
        // that the failure names that byte.
        int control;  // the byte the failure names, -1 for none, -2 for the length
    } cases[] = {
        {"a NUL between two entries", std::string("k1=a") + '\0' + "k2=b\n", nullptr, 0x00},
        {"a NUL after a comment that fills the line", padded, nullptr, -2},
        {"a NUL at the end of the file", std::string("k1=a") + '\0', nullptr, 0x00},
        {"a start-of-heading byte", "k1=a\x01" "b\n", nullptr, 0x01},
        {"a lone CR inside the line", "k1=a\rk2=b\n", nullptr, 0x0d},
        {"an escape", "k1=\x1b[31m\n", nullptr, 0x1b},
        {"DEL", "k1=a\x7f\n", nullptr, 0x7f},
        {"a tab is text", "k1=a\tb\n", "a\tb", -1},
        {"CR LF ends the line", "k1=a\r\n", "a", -1},
        {"UTF-8 is text", "k1=\xc3\xa9t\xc3\xa9\n", "\xc3\xa9t\xc3\xa9", -1},
    };
    // Each case runs twice: once with the line in the main file, and once in config/part.conf,
    // reached through %include_config. There the failure must name part.conf and the line's number
    // inside it.
    for (const bool included : {false, true}) {
        for (const Case& c : cases) {
            const std::string name = std::string(c.name) + (included ? " (included)" : "");
            std::filesystem::remove(log_file());
            Config config;
            loadReport report;
            // A k3 line follows only when the tested line has its own line end.
            const std::string body = head + c.line + (c.line.back() == '\n' ? "k3=z\n" : "");
            std::string holder = main_file();
            if (included) {
                holder = dir_ + "/config/part.conf";
                std::filesystem::create_directories(dir_ + "/config");
                write_file(holder, body);
                // %include_config finds part.conf in the config folder of the installation, where
                // it was just written.
                write_file(main_file(), "%include_config part.conf\n[behavior]\nTcpPort=5\n");
            } else {
                write_file(main_file(), body);
            }
            const bool refused = c.control != -1;
            ASSERT_EQ(load_config(config, main_file().c_str(), &report), refused ? 0 : 1) << name;
            // For refused cases k1 must be absent: nothing from a refused line is kept, not even
            // the part before the bad byte.
            check_all(config, {{Look::Setting, "app", "k1", c.k1}, {Look::Setting, "app", "k2", nullptr}}, name);
            if (!refused && c.line.back() == '\n') check_all(config, {{Look::Setting, "app", "k3", "z"}}, name);
            std::string failure;
            if (c.control == -2) {
                failure = "Configuration line 4 of " + holder + " is longer than 1023 bytes; the configuration is refused.";
            } else if (c.control >= 0) {
                char hex[16];
                // The byte is written as "0x" and two upper-case hex digits; 27, for example,
                // gives "0x1B".
                std::snprintf(hex, sizeof(hex), "0x%02X", c.control);
                failure = "Configuration line 4 of " + holder + " holds the control byte " + hex +
                          "; the configuration is refused.";
            }
            EXPECT_EQ(report.failure, failure) << name << "\nlog:\n" << log_text();
            if (refused) {
                EXPECT_TRUE(logged(failure)) << name << "\nlog:\n" << log_text();
            }
        }
    }

    // A byte-order mark before the first line.
    Config bom;
    // The three bytes EF BB BF are a UTF-8 byte-order mark. With them before "[handlers]", the
    // first line must still open the section, which the lookups of app prove.
    ASSERT_EQ(load_text(bom, "\xEF\xBB\xBF" + head + "k1=v\n"), 1) << log_text();
    check_all(bom, {{Look::Handler, nullptr, "app", "m"}, {Look::Setting, "app", "k1", "v"}}, "byte-order mark");
    Config bom_entry;
    // Same with [behavior] on the first line: TcpPort=5 is taken only when that line is read as a
    // header.
    ASSERT_EQ(load_text(bom_entry, "\xEF\xBB\xBF[behavior]\nTcpPort=5\n"), 1) << log_text();
    check_all(bom_entry, {{Look::Port, nullptr, "", "5"}}, "byte-order mark before a header");
}

// A handler name past its bound of 31 characters is refused at load with a
// message naming it and the bound; it is never cut into another name.
TEST_F(ConfigFileTest, HandlerNamesPastTheirBoundAreRefused) {
    const std::string n31(31, 'n');
    const std::string n32 = n31 + "x";
    struct Case {
        const char* name;
        std::string text;
        int result;
        const char* handler;  // looked up after the load: n31 or n32
        const char* module;
    } cases[] = {
        {"31 characters", "[handlers]\n" + n31 + " = mod_static\n[" + n31 + "]\nDirectory=/tmp\n", 1, "31",
         "mod_static"},
        {"32 characters with a section", "[handlers]\n" + n32 + " = mod_static\n[" + n32 + "]\nDirectory=/tmp\n", 0,
         "32", nullptr},
        {"32 characters alone", "[handlers]\n" + n32 + " = mod_static\n", 0, "32", nullptr},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(log_file());
        Config config;
        loadReport report;
        write_file(main_file(), c.text);
        EXPECT_EQ(load_config(config, main_file().c_str(), &report), c.result) << c.name;
        const std::string& name = std::string(c.handler) == "31" ? n31 : n32;
        // Both the case's name and the 31-character one are looked up. In the refused cases
        // neither exists, so the 32-character name was not cut down to the 31 n's.
        check_all(config, {{Look::Handler, nullptr, name.c_str(), c.module}, {Look::Handler, nullptr, n31.c_str(),
                                                                             c.module}},
                  c.name);
        const std::string message =
            "Handler name \"" + n32 + "\" (line 2 of " + main_file() + ") is longer than 31 characters";
        EXPECT_EQ(report.failure, c.result ? std::string() : message) << c.name;
        // No "Undefined module/section" message may appear for the header that follows the long
        // name; the refusal of the name is the only failure reported.
        EXPECT_EQ(log_text().find("Undefined module/section"), std::string::npos) << c.name << log_text();
    }

    // A reload that meets one keeps what runs, and says why.
    write_file(main_file(), "[handlers]\ndocs = mod_static\n");
    ASSERT_EQ(load_config(main_file().c_str()), 1);
    write_file(main_file(), "[handlers]\ndocs = mod_static\n" + n32 + " = mod_static\n");
    std::filesystem::remove(log_file());
    EXPECT_EQ(reload_config(), 0);
    EXPECT_TRUE(logged("Handler name \"" + n32 + "\" (line 3 of " + main_file() + ") is longer than 31 characters"))
        << log_text();
    check_all(*config_snapshot(), {{Look::Handler, nullptr, "docs", "mod_static"}, {Look::Handler, nullptr,
                                                                                      n31.c_str(), nullptr}},
              "reload");
}

// A handler name past its bound fails the load from an included file as
// from the main one, at the start and at a reload, and nothing after it in
// either file is read.
TEST_F(ConfigFileTest, HandlerNamesPastTheirBoundInAnIncludeFailTheLoad) {
    const std::string n32(32, 'n');
    const std::string included = dir_ + "/more.conf";
    write_file(included, "[handlers]\nfirst = mod_static\n" + n32 + " = mod_static\nlast = mod_static\n");
    const std::string message =
        "Handler name \"" + n32 + "\" (line 3 of " + included + ") is longer than 31 characters";
    struct Case {
        const char* name;
        std::string main;
    } cases[] = {
        {"include first", "%include_file " + included + "\n[handlers]\nafter = mod_static\n"},
        {"include in a section", "[handlers]\nbefore = mod_static\n%include_file " + included +
                                     "\n[handlers]\nafter = mod_static\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(log_file());
        Config config;
        loadReport report;
        write_file(main_file(), c.main);
        EXPECT_EQ(load_config(config, main_file().c_str(), &report), 0) << c.name;
        EXPECT_EQ(report.failure, message) << c.name;
        // Neither last, after the bad line in more.conf, nor after, in the main file past the
        // include, is read.
        check_all(config, {{Look::Handler, nullptr, "after", nullptr}, {Look::Handler, nullptr, "last", nullptr}},
                  c.name);
    }
    // A reload that meets one keeps what runs.
    write_file(main_file(), "[handlers]\ndocs = mod_static\n");
    ASSERT_EQ(load_config(main_file().c_str()), 1);
    write_file(main_file(), "[handlers]\nother = mod_static\n%include_file " + included + "\n");
    std::filesystem::remove(log_file());
    EXPECT_EQ(reload_config(), 0);
    EXPECT_TRUE(logged(message)) << log_text();
    // The reload published nothing. docs from the earlier load remains, and other and first, read
    // before the failure, are not in the running configuration.
    check_all(*config_snapshot(), {{Look::Handler, nullptr, "docs", "mod_static"},
                                   {Look::Handler, nullptr, "other", nullptr},
                                   {Look::Handler, nullptr, "first", nullptr}},
              "reload");
}

// Every published configuration carries its handlers' records, made again
// by each writer: what a request reads follows a load, a console change and
// a reload alike.
TEST_F(ConfigFileTest, PublishedConfigurationsCarryTheHandlersRecords) {
    // app carries all the login fields, a default resource and extra headers; open carries none of
    // them.
    write_file(main_file(), "[handlers]\napp = m\nopen = m\n[app]\nAuthType = BASIC\nAuthUsername = ann\n"
                            "AuthPassword = pw\nDefaultResource = start\nextraHeaders = X-A, X-B\n");
    ASSERT_EQ(load_config(main_file().c_str()), 1) << log_text();
    // Steps run in order and share the running state. The username set by the console stays when
    // the type changes, and the reload rereads the file, bringing back ann and Basic.
    struct Step {
        const char* name;
        std::function<int()> write;
        const char* user;
        bool basic;
    } steps[] = {
        {"load", [] { return 1; }, "ann", true},
        {"console change", [] { return set_module_setting("app", "AuthUsername", "bob"); }, "bob", true},
        {"change of the type", [] { return set_module_setting("APP", "AuthType", "None"); }, "bob", false},
        {"reload", [] { return reload_config(); }, "ann", true},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(step.write(), 1) << step.name;
        const std::shared_ptr<const Config> c = config_snapshot();
        // There is one record for each handler in [handlers], in file order, so app comes first.
        ASSERT_EQ(c->core_settings.size(), 2u) << step.name;
        EXPECT_EQ(c->core_settings[0].first, "app") << step.name;
        const auto& app = *c->core_settings[0].second;
        EXPECT_EQ(app.user, step.user) << step.name;
        EXPECT_EQ(app.basic_login, step.basic) << step.name;
        EXPECT_EQ(app.password, "pw") << step.name;
        EXPECT_EQ(app.default_resource, "start") << step.name;
        EXPECT_EQ(app.extra_headers, "X-A, X-B") << step.name;
        // The lookup by handler name ignores case: "OPEN" and "App" find the records of open and
        // app.
        const auto& open = *handler_core_settings(*c, "OPEN");
        EXPECT_FALSE(open.basic_login || open.has_default_resource || open.has_extra_headers) << step.name;
        // The record found is the one the snapshot holds.
        EXPECT_EQ(handler_core_settings(*c, "App").get(), c->core_settings[0].second.get()) << step.name;
    }
}

// A case of the include table. Files and expected messages use "@" for the temporary folder, and
// install decides whether the installation path is set with a trailing slash.
struct IncludeCase {
    const char* name;
    std::string install;  // "" : the temporary folder; "/": it with a trailing slash
    std::map<std::string, std::string> files;  // relative to the folder; "@" stands for it
    std::string main;
    int result;
    std::vector<Expect> expects;
    std::vector<std::string> logged;  // "@" stands for the folder
};

// Each "@" is replaced by dir, and the next search starts after the inserted folder, so an "@"
// inside the folder's own name is not replaced again. For example, "@/a.conf" with dir "/t" gives
// "/t/a.conf", and the search resumes at index 2.
std::string with_dir(std::string text, const std::string& dir) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size()))
        text.replace(at, 1, dir);
    return text;
}

TEST_F(ConfigFileTest, IncludesTable) {
    // In these cases a missing %include_file is logged and the load goes on, while a missing
    // %include_config is passed over without a message. A folder where a file is expected refuses
    // the load. A file already being read is refused with a message, and the load is still
    // accepted.
    const std::vector<IncludeCase> cases = {
        {"%include_file joins a relative name to the installation folder",
         "",
         {{"extra.conf", "[mime_types]\nhtm=text/html\n"}},
         "[handlers]\napp=m\n%include_file extra.conf\n",
         1,
         {{Look::Mime, nullptr, "htm", "text/html"}},
         {}},
        {"%include_file uses a name beginning with a slash unchanged",
         "",
         {{"sub/abs.conf", "[mime_types]\ngif=image/gif\n"}},
         "%include_file \"@/sub/abs.conf\"\n",
         1,
         {{Look::Mime, nullptr, "gif", "image/gif"}},
         {}},
        {"%include_config in capitals reads from the config folder",
         "",
         {{"config/c.conf", "[behavior]\nTcpPort=444\n"}},
         "%INCLUDE_CONFIG c.conf\n",
         1,
         {{Look::Port, nullptr, "", "444"}},
         {}},
        {"%include_config with a trailing slash on the installation folder",
         "/",
         {{"config/c.conf", "[behavior]\nTcpPort=445\n"}},
         "%include_config c.conf\n",
         1,
         {{Look::Port, nullptr, "", "445"}},
         {}},
        {"the includer's section stays after an include",
         "",
         {{"a.conf", "[behavior]\nTcpPort=95\n"}},
         "[handlers]\n%include_file a.conf\nafter=m\n",
         1,
         {{Look::Port, nullptr, "", "95"}, {Look::Handler, nullptr, "after", "m"}},
         {}},
        // An included file that cannot be read whole fails the load: what
        // it held must not be lost in silence.
        {"an included file starts in the empty section",
         "",
         {{"a.conf", "stray=1\n[behavior]\nTcpPort=95\n"}},
         "[handlers]\n%include_file a.conf\nafter=m\n",
         0,
         {{Look::Port, nullptr, "", "81"}, {Look::Handler, nullptr, "after", nullptr}},
         {"Undefined module/section:  (line 1 of @/a.conf)"}},
        {"a section nobody defined is named with the included file and the line of its header",
         "",
         {{"a.conf", "[mime_types]\nhtm=text/html\n\n[brokn]\nk=v\n"}},
         "[handlers]\napp=m\n%include_file a.conf\nafter=m\n",
         0,
         {{Look::Mime, nullptr, "htm", "text/html"}, {Look::Handler, nullptr, "after", nullptr}},
         {"Undefined module/section: BROKN (line 4 of @/a.conf)"}},
        {"an included file's section does not leak into the includer",
         "",
         {{"a.conf", "[mime_types]\nhtm=text/html\n"}},
         "[handlers]\n%include_file a.conf\nafter=m\n",
         1,
         {{Look::Mime, nullptr, "htm", "text/html"}, {Look::Handler, nullptr, "after", "m"},
          {Look::Mime, nullptr, "after", nullptr}},
         {}},
        {"a missing include is logged and the includer reads on",
         "",
         {},
         "[handlers]\n%include_file missing.conf\nafter=m\n",
         1,
         {{Look::Handler, nullptr, "after", "m"}},
         {"Cannot open configuration file @/missing.conf"}},
        {"a %include_config file not written yet (the console writes it) is no failure",
         "",
         {},
         "[handlers]\n%include_config dbc_database.conf\nafter=m\n",
         1,
         {{Look::Handler, nullptr, "after", "m"}},
         {}},
        {"a %include_config that is there but is no file is refused",
         "",
         {{"config/folder/keep.conf", ""}},
         "[handlers]\n%include_config folder\nafter=m\n",
         0,
         {{Look::Handler, nullptr, "after", nullptr}},
         {"Configuration file @/config/folder refused: it is not a regular file"}},
        {"a folder is no configuration file",
         "",
         {{"folder/keep.conf", ""}},
         "[handlers]\n%include_file folder\nafter=m\n",
         0,
         {{Look::Handler, nullptr, "after", nullptr}},
         {"Configuration file @/folder refused: it is not a regular file"}},
        {"includes are read at their place, in file order",
         "",
         {{"a.conf", "[handlers]\napp=second\nb=x\n"}},
         "[handlers]\napp=first\n%include_file a.conf\napp=third\n[app]\nk=v\n",
         1,
         {{Look::Handler, nullptr, "app", "first"}, {Look::Handler, nullptr, "b", "x"},
          {Look::Setting, "app", "k", "v"}},
         {"Handler \"app\" is listed twice (line 2 of @/a.conf): the first entry counts",
          "Handler \"app\" is listed twice (line 4 of @/kx_appsvr.conf): the first entry counts"}},
        {"a file that includes itself is refused once and the load goes on",
         "",
         {},
         "[handlers]\napp=m\n%include_file kx_appsvr.conf\nb=n\n",
         1,
         {{Look::Handler, nullptr, "app", "m"}, {Look::Handler, nullptr, "b", "n"}},
         {"Include of @/kx_appsvr.conf refused: the file is already being read"}},
        {"a circle of two files is refused",
         "",
         {{"a.conf", "[mime_types]\na=1\n%include_file b.conf\n"}, {"b.conf", "[mime_types]\nb=2\n%include_file a.conf\n"}},
         "%include_file a.conf\n[handlers]\nafter=m\n",
         1,
         {{Look::Mime, nullptr, "a", "1"}, {Look::Mime, nullptr, "b", "2"}, {Look::Handler, nullptr, "after", "m"}},
         {"Include of @/a.conf refused: the file is already being read"}},
    };
    for (const IncludeCase& t : cases) {
        // The whole folder, log included, is removed and made again, so files from earlier cases
        // cannot be included by this one.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // For install "/" the installation path gets a trailing slash, and the include must still
        // find config/c.conf, as the port check proves.
        std::string install = dir_ + (t.install == "/" ? "/" : "");
        copy_string(install.c_str(), install_path, sizeof(install_path));
        // Written files have "@" replaced too, so one file can name another by its full path.
        for (const auto& [name, text] : t.files) write_file(dir_ + "/" + name, with_dir(text, dir_));
        Config c;
        EXPECT_EQ(load_text(c, with_dir(t.main, dir_)), t.result) << t.name;
        check_all(c, t.expects, t.name);
        for (const std::string& message : t.logged) {
            EXPECT_TRUE(logged(with_dir(message, dir_))) << t.name << "\nlog:\n" << log_text();
        }
        // A case with no expected messages must leave the log empty: an accepted load without the
        // debug flag logs nothing.
        if (t.logged.empty()) {
            EXPECT_EQ(log_text(), "") << t.name;
        }
        // Puts the installation path back without the trailing slash for the next case.
        copy_string(dir_.c_str(), install_path, sizeof(install_path));
    }
}

// A FIFO would hold the load in open, /dev/zero would never end it: only a
// regular file is read, and anything else fails the load.
TEST_F(ConfigFileTest, IncludesOfAnythingButARegularFileAreRefused) {
    const std::string fifo = dir_ + "/pipe.conf";
    // A FIFO opened for reading blocks until a writer opens it, which is why the load runs on its
    // own thread below.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir_ + "/config/sub");
    const struct {
        std::string directive;
        std::string named;
    } cases[] = {
        {"%include_file pipe.conf", fifo},
        {"%include_file /dev/zero", "/dev/zero"},
        {"%include_config sub", dir_ + "/config/sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directive);
        std::filesystem::remove(log_file());
        // -1 means the load has not returned. Both objects are held by shared pointers captured by
        // the thread, so they stay alive if the thread has to be detached.
        auto result = std::make_shared<std::atomic<int>>(-1);
        auto config = std::make_shared<Config>();
        write_file(main_file(), "[handlers]\nbefore=m\n" + c.directive + "\nafter=m\n");
        std::thread loader([result, config, path = main_file()] { result->store(load_config(*config, path.c_str())); });
        // Waits at most 1000 rounds of 10 ms, about ten seconds.
        for (int waited = 0; result->load() < 0 && waited < 1000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (result->load() < 0) {
            // Let a reader held by the FIFO go, so the failure is reported.
            int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) close(writer);
            loader.detach();
            ADD_FAILURE() << "the load did not end";
            continue;
        }
        loader.join();
        EXPECT_EQ(result->load(), 0);
        char buf[64];
        // before is read and after is not: the refusal stops the load at the include.
        EXPECT_EQ(get_handler_module(*config, "before", buf, sizeof(buf)), 1);
        EXPECT_EQ(get_handler_module(*config, "after", buf, sizeof(buf)), 0);
        EXPECT_TRUE(logged("Configuration file " + c.named + " refused: it is not a regular file")) << log_text();
    }
}

// A cut path would name another file: the include is not read, and the
// load fails.
TEST_F(ConfigFileTest, IncludePathThatWouldBeCutIsNotRead) {
    // The folder, a slash and 1000 characters pass the 1023 of a path.
    const std::string name(1000, 'n');
    Config c;
    // The load is refused and the handler after the include is not read. The log names the start
    // of the long path, and no open of it is attempted.
    ASSERT_EQ(load_text(c, "%include_file " + name + "\n[handlers]\nafter=m\n"), 0);
    char buf[64];
    EXPECT_EQ(get_handler_module(c, "after", buf, sizeof(buf)), 0);
    EXPECT_NE(log_text().find(" - Include path too long, not read: nnnnnnnnnn"), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("Cannot open"), std::string::npos);
}

// An include that is not there is passed over; a link to a file that is
// gone is there, and what it stood for (a login) is lost: the load fails.
TEST_F(ConfigFileTest, IncludeThroughALinkToNothingFailsTheLoad) {
    std::filesystem::create_directories(dir_ + "/config");
    // The link itself exists but points to a file that does not.
    std::filesystem::create_symlink(dir_ + "/gone.conf", dir_ + "/config/login.conf");
    for (const bool linked : {false, true}) {
        std::filesystem::remove(log_file());
        Config c;
        const std::string name = linked ? "login.conf" : "absent.conf";
        // A name with nothing behind it is passed over: the load is accepted and after is read.
        // The dangling link is opened and fails, which refuses the load and names the link's path.
        EXPECT_EQ(load_text(c, "[handlers]\napp=m\n%include_config " + name + "\nafter=m\n"), linked ? 0 : 1) << name;
        char buf[64];
        EXPECT_EQ(get_handler_module(c, "after", buf, sizeof(buf)), linked ? 0 : 1) << name;
        EXPECT_EQ(logged("Cannot open configuration file " + dir_ + "/config/login.conf"),
                  linked)
            << log_text();
    }
}

TEST_F(ConfigFileTest, CircularIncludesReadEachFileOnce) {
    write_file(dir_ + "/a.conf", "[handlers]\nha=1\n%include_file b.conf\n");
    write_file(dir_ + "/b.conf", "[handlers]\nhb=1\n%include_file a.conf\n%include_file kx_appsvr.conf\n");
    Config c;
    // a.conf includes b.conf, and b.conf names a.conf and the main file, which are both still
    // being read and so are refused. These refusals do not fail the load. The second include of
    // a.conf from the main file is read again because the first one had finished.
    ASSERT_EQ(load_text(c, "[handlers]\nmain=1\n%include_file a.conf\n%include_file a.conf\n"), 1);
    // a.conf is read twice from the main file (not circular), b.conf inside each.
    std::vector<std::string> names;
    for (const handlerEntry& e : c.handler_list) names.push_back(e.name);
    // The list keeps each entry in reading order, repeats included: main, then ha and hb from each
    // of the two reads of a.conf.
    EXPECT_EQ(names, (std::vector<std::string>{"main", "ha", "hb", "ha", "hb"}));
    // The text joins each name once, in the order first met, with "<br>" between them.
    EXPECT_STREQ(c.handler_list_text, "main<br>ha<br>hb");
}

TEST_F(ConfigFileTest, IncludesNestAtMost16Deep) {
    // file0 is the main file; file i includes file i+1.
    for (int i = 1; i <= 20; ++i)
        write_file(dir_ + "/f" + std::to_string(i) + ".conf",
                   "[handlers]\nh" + std::to_string(i) + "=m\n%include_file f" + std::to_string(i + 1) + ".conf\n");
    // Each file holds a handler h with its number and includes the next file. f20 names f21, which
    // does not exist, but reading never gets that far.
    Config c;
    // Deeper than 16 fails the load: the deepest file's settings would be lost.
    ASSERT_EQ(load_text(c, "[handlers]\nh0=m\n%include_file f1.conf\nlast=m\n"), 0);
    char buf[64];
    // The main file is depth 0 and f1 to f16 are read, so h0 through h16 exist. f17 would be the
    // seventeenth level and is refused, which fails the load, so h17 and the main file's last
    // entry are missing.
    for (int i = 0; i <= 16; ++i) EXPECT_EQ(get_handler_module(c, ("h" + std::to_string(i)).c_str(), buf, 64), 1) << i;
    EXPECT_EQ(get_handler_module(c, "h17", buf, 64), 0);
    EXPECT_EQ(get_handler_module(c, "last", buf, 64), 0);
    EXPECT_TRUE(logged("Include of " + dir_ + "/f17.conf refused: includes nest deeper than 16 levels")) << log_text();
}

TEST_F(ConfigFileTest, TraceLinesWithDebug) {
    write_file(dir_ + "/config/c.conf", "[mime_types]\nhtm=text/html\n");
    write_file(dir_ + "/f.conf", "[content_types]\ntext/*=text\n");
    write_file(dir_ + "/abs.conf", "[db_platforms]\nD3=Pick\n");
    // The text goes through every traced step. It has handler entries, module settings, %import,
    // both include directives with relative and absolute names, and platform parameters. A debug=0
    // then turns the trace off before the last [handlers].
    const std::string text =
        "[handlers]\napp=m\nbase=m\n[base]\nk=v\n[app]\n%import base\n%include_config c.conf\n"
        "%include_file f.conf\n%include_file " + dir_ + "/abs.conf\n[db_platform]\nu=1\n[behavior]\ndebug=0\n"
        "[handlers]\nquiet=m\n";
    Config c;
    // The flag is set on the Config before loading so the trace starts with the first line.
    c.debug_flag = 1;
    ASSERT_EQ(load_text(c, text), 1);
    const std::string log = log_text();
    const std::string expected[] = {
        "Loading configuration from: " + main_file(),
        "Starting new configuration section HANDLERS",
        "Processing configuration entry: Key: \"app\", Value: \"m\", Section: \"HANDLERS\"",
        "Adding new document handler: app",
        "Adding new module configuration entry for module BASE: k",
        "Copying settings for 'APP' from parent 'BASE'",
        "Including Config: '" + dir_ + "/config/c.conf'",
        "Loading configuration from: " + dir_ + "/config/c.conf",
        "Adding new mime type: htm",
        "Including File: '" + dir_ + "/f.conf'",
        "Adding new content type: text/*",
        "Loading configuration from: " + dir_ + "/abs.conf",
        "Adding new platform type: D3",
        "Adding platform parameter: u",
        "Processing configuration entry: Key: \"debug\", Value: \"0\", Section: \"BEHAVIOR\"",
    };
    // Each message must be found at or after the previous one, so the test checks order as well as
    // presence.
    std::size_t from = 0;
    for (const std::string& message : expected) {
        std::size_t at = log.find(" - " + message + "\n", from);
        EXPECT_NE(at, std::string::npos) << message << "\nlog:\n" << log;
        if (at != std::string::npos) from = at;
    }
    // No empty trace line: a section header has its own line alone.
    EXPECT_EQ(log.find(" - \n", 0), std::string::npos) << log;
    // An absolute include gets no "Including File" line; nothing is traced after debug=0.
    EXPECT_EQ(log.find("Including File: '" + dir_ + "/abs.conf'"), std::string::npos);
    EXPECT_EQ(log.find("quiet"), std::string::npos);
    // The file's debug=0 is stored in the Config.
    EXPECT_EQ(c.debug_flag, 0);

    // Without the debug flag only failures are logged.
    std::filesystem::remove(log_file());
    // A fresh Config has the flag at 0, and an accepted load must then log nothing.
    Config quiet;
    ASSERT_EQ(load_text(quiet, text), 1);
    EXPECT_EQ(log_text(), "");
}

TEST_F(ConfigFileTest, TraceNeverShowsPasswords) {
    // Every name the run-time masking takes for a secret.
    const char* keys[] = {"AuthPassword", "dbPassword", "dm_password", "dm_acct_pass", "AUTHPASSWORD", "DBPASSWORD",
                          "Dm_Password", "DM_ACCT_PASS", "dbPasswordHint", "LdapPwd"};
    // Each of these keys is stored with its value but traced with an empty value, so no part of
    // the value reaches the log.
    for (const char* key : keys) {
        std::filesystem::remove(log_file());
        Config c;
        c.debug_flag = 1;
        ASSERT_EQ(load_text(c, std::string("[handlers]\napp=m\n[app]\n") + key + " = s3cret-value\n"), 1);
        EXPECT_TRUE(logged(std::string("Processing configuration entry: Key: \"") + key +
                           "\", Value: \"\", Section: \"APP\""))
            << key << "\n" << log_text();
        EXPECT_EQ(log_text().find("s3cret"), std::string::npos) << key;
        char buf[64] = "";
        // The stored value is whole; only the trace hides it.
        EXPECT_EQ(get_module_setting(c, "app", key, buf, sizeof(buf)), 1);
        EXPECT_STREQ(buf, "s3cret-value");
    }
    // Other keys show their value; NAME=VALUE items of a secret NAME do not.
    struct Item {
        const char* entry;
        const char* shown;
    } items[] = {
        {"dbUsername = visible", "Key: \"dbUsername\", Value: \"visible\""},
        {"dbEnvVars = KXT_DBPASS=s3cret-1, KXT_USER=u, DB_PWD = s3cret-2,OTHER=x=y",
         "Key: \"dbEnvVars\", Value: \"KXT_DBPASS=********, KXT_USER=u, DB_PWD =********,OTHER=x=y\""},
        {"dbEnvVars = KXT_PASSWORD=[DBPASSWORD], PLAIN", "Key: \"dbEnvVars\", Value: \"KXT_PASSWORD=********, PLAIN\""},
        {"dbEnvVars = KXT_PASS=", "Key: \"dbEnvVars\", Value: \"KXT_PASS=\""},
    };
    // In dbEnvVars, NAME=VALUE items whose NAME is a secret show ******** in place of the value.
    // Blanks after the = are dropped, as the DB_PWD item shows, and a value in brackets is masked
    // the same way. Other items, and items without =, show as written. A secret name with an empty
    // value stays empty.
    for (const Item& item : items) {
        std::filesystem::remove(log_file());
        Config c;
        c.debug_flag = 1;
        ASSERT_EQ(load_text(c, std::string("[handlers]\napp=m\n[app]\n") + item.entry + "\n"), 1);
        EXPECT_NE(log_text().find(std::string("Processing configuration entry: ") + item.shown), std::string::npos)
            << item.entry << "\n" << log_text();
        EXPECT_EQ(log_text().find("s3cret"), std::string::npos) << item.entry;
    }
}

TEST_F(ConfigFileTest, UnopenableMainFile) {
    Config c;
    // The message names the path asked for.
    EXPECT_EQ(load_config(c, (dir_ + "/none.conf").c_str()), 0);
    EXPECT_TRUE(logged("Cannot open configuration file " + dir_ + "/none.conf"));
    // The empty and the null path stand for config_path.
    std::filesystem::remove(log_file());
    // Both the empty path and nullptr load config_path, which points at the main file. That file
    // does not exist yet, so both loads are refused.
    EXPECT_EQ(load_config(c, ""), 0);
    EXPECT_EQ(load_config(c, nullptr), 0);
    EXPECT_TRUE(logged("Cannot open configuration file " + main_file()));
    write_file(main_file(), "[behavior]\nTcpPort=77\n");
    // Once the main file is written, nullptr loads it.
    EXPECT_EQ(load_config(c, nullptr), 1);
    EXPECT_EQ(c.tcp_port, 77);
}

TEST_F(ConfigFileTest, SectionNamesAreMatchedWithoutRegardToCase) {
    Config c;
    // [APP] and [App] both add to the handler app, and [DB_PLATFORMS] fills the platform list. The
    // unknown key in [BEHAVIOR] is ignored without refusing the load.
    ASSERT_EQ(load_text(c, "[HANDLERS]\napp=m\nx=y\n[BEHAVIOR]\nTcpPort=1\nunknown=1\n"
                           "[APP]\nk=v\n[App]\nk2=v2\n[DB_PLATFORMS]\nk=v\n"),
              1);
    char buf[64] = "";
    EXPECT_EQ(get_handler_module(c, "x", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "y");
    EXPECT_EQ(get_module_setting(c, "app", "k", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "v");
    EXPECT_EQ(get_module_setting(c, "app", "k2", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "v2");
    EXPECT_EQ(platform_type(c, "k"), "v");
    EXPECT_EQ(c.tcp_port, 1);
}

TEST_F(ConfigFileTest, ImportOfItselfAddsOneCopy) {
    Config c;
    // %import app while reading [app] appends copies of k and j, the settings the section holds so
    // far; k2 comes after. The list keeps every entry, repeats included, with the module name in
    // upper case.
    ASSERT_EQ(load_text(c, "[handlers]\napp=m\n[app]\nk=1\nj=2\n%import app\nk2=3\n"), 1);
    std::vector<std::string> keys;
    for (const moduleSettingEntry& e : c.module_setting_list) keys.push_back(std::string(e.module) + ":" + e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"APP:k", "APP:j", "APP:k", "APP:j", "APP:k2"}));
    // Without a target the import returns 0. Into NEW it copies app's entries, and the lookup
    // under "new" finds k2 without regard to case.
    EXPECT_EQ(import_module_settings(c, nullptr, "APP"), 0);
    EXPECT_EQ(import_module_settings(c, "NEW", "app"), 1);
    char buf[16] = "";
    EXPECT_EQ(get_module_setting(c, "new", "k2", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "3");
}

// ---- the running configuration ----

TEST_F(ConfigFileTest, LoadPublishesOnTopOfTheRunningConfiguration) {
    write_file(main_file(), "[behavior]\nTcpPort=8081\nDefaultHandler=app\n[handlers]\napp=m\n[app]\nk=main\n");
    // Publishes a running configuration at debug level 0 for the load to start from.
    kxtest::publish_running(0);
    // The empty path stands for config_path, the main file, and the single-argument load publishes
    // what it reads.
    ASSERT_EQ(load_config(""), 1);
    EXPECT_EQ(config_snapshot()->tcp_port, 8081);
    EXPECT_STREQ(config_snapshot()->default_handler, "app");

    // A second file adds to what runs; a refused entry keeps what was read before it.
    write_file(dir_ + "/more.conf", "[mime_types]\nhtm=text/html\n[nosuch]\nk=v\n[mime_types]\ngif=image/gif\n");
    auto before = config_snapshot();
    // The load of more.conf is refused at [nosuch]. Yet htm, read before that, is published on top
    // of what runs, while gif after it is not read. APP's k from the first load remains: a second
    // file adds to the running configuration.
    EXPECT_EQ(load_config((dir_ + "/more.conf").c_str()), 0);
    char buf[64] = "<default>";
    EXPECT_EQ(get_mime_type(*config_snapshot(), "htm", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "text/html");
    EXPECT_EQ(get_mime_type(*config_snapshot(), "gif", buf, sizeof(buf)), 0);
    EXPECT_EQ(get_module_setting(*config_snapshot(), "APP", "k", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "main");
    // A snapshot taken before stays as it was.
    EXPECT_EQ(get_mime_type(*before, "htm", buf, sizeof(buf)), 0);
}

TEST_F(ConfigFileTest, CommandLineDebugSurvivesALoadThatDoesNotSetIt) {
    write_file(main_file(), "[handlers]\napp=m\n");
    // The level stays 1 through a load whose file has no debug key.
    kxtest::publish_running(1);  // as -d sets it after the defaults
    testing::internal::CaptureStdout();
    int loaded = load_config(nullptr);
    const std::string echoed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(loaded, 1);
    // With the flag at 1 the trace also reaches standard output.
    EXPECT_NE(echoed.find(" - Adding new document handler: app\n"), std::string::npos);
    EXPECT_EQ(config_debug_level(), 1);
    EXPECT_EQ(config_snapshot()->debug_flag, 1);
    EXPECT_TRUE(logged("Adding new document handler: app"));
    // A file that sets debug=0 brings the level down.
    write_file(main_file(), "[behavior]\ndebug=0\n");
    testing::internal::CaptureStdout();
    loaded = load_config(nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(loaded, 1);
    EXPECT_EQ(config_debug_level(), 0);
}

TEST_F(ConfigFileTest, TraceEchoFollowsTheLevelTheFileSets) {
    // The level a file sets decides the echo of the lines read after it.
    struct Case {
        int start;
        const char* level;
        bool echoed;
    };
    // In these cases a level of 1 read from the file echoes the lines after it to standard output.
    // A level of 2 logs them without echo, and 0 neither logs nor echoes. The level before the
    // load does not change the outcome.
    const Case cases[] = {{0, "1", true}, {1, "2", false}, {2, "1", true}, {1, "0", false}};
    for (const Case& t : cases) {
        std::filesystem::remove(log_file());
        // An empty configuration is published first so each case starts with nothing left by the
        // one before.
        config_publish(std::make_shared<const Config>());
        kxtest::publish_running(t.start);
        write_file(main_file(), std::string("[behavior]\ndebug=") + t.level + "\n[handlers]\napp=m\n");
        testing::internal::CaptureStdout();
        const int loaded = load_config(nullptr);
        const std::string echoed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(loaded, 1);
        EXPECT_EQ(echoed.find(" - Adding new document handler: app\n") != std::string::npos, t.echoed)
            << t.start << " -> " << t.level << "\n" << echoed;
        EXPECT_EQ(logged("Adding new document handler: app"), std::string(t.level) != "0") << t.level;
    }
    // Leaves the level at 0 for later tests.
    kxtest::publish_running(0);
}

TEST_F(ConfigFileTest, ReloadStartsFromEmptyTextsAndListsButKeepsPortAndDebug) {
    write_file(main_file(),
               "[behavior]\nTcpPort=9000\nDefaultHandler=app\nDefaultResource=index.html\n[handlers]\napp=m\nold=m\n"
               "[app]\nk=1\n[db_platform]\np=1\n");
    ASSERT_EQ(load_config(nullptr), 1);
    // A console change adds a setting the file does not hold.
    ASSERT_EQ(set_module_setting("APP", "extra", "x"), 1);

    write_file(main_file(), "[handlers]\napp=n\n");
    // The reload starts from empty lists and texts. The default handler and resource, the old
    // handler, the console setting and the platform parameter are all gone. The port 9000 stays,
    // although the new file names none.
    ASSERT_EQ(reload_config(), 1);
    auto c = config_snapshot();
    EXPECT_EQ(c->tcp_port, 9000);
    EXPECT_STREQ(c->default_handler, "");
    EXPECT_STREQ(c->default_resource, "");
    EXPECT_STREQ(c->handler_list_text, "app");
    char buf[64] = "<default>";
    EXPECT_EQ(get_handler_module(*c, "old", buf, sizeof(buf)), 0);
    EXPECT_EQ(get_handler_module(*c, "app", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "n");
    EXPECT_EQ(get_module_setting(*c, "APP", "extra", buf, sizeof(buf)), 0);
    EXPECT_EQ(get_platform_param(*c, "p", buf, sizeof(buf)), 0);
}

// The listening socket is bound once: a reload that names another port
// keeps the one the server listens on, and says when the new one counts.
TEST_F(ConfigFileTest, ReloadKeepsTheListeningPortAndSaysWhenTheNewOneCounts) {
    write_file(main_file(), "[behavior]\nTcpPort=24080\n[handlers]\napp=m\n");
    ASSERT_EQ(load_config(nullptr), 1);
    // A new port warns once that it counts at the next start; the same port, or no TcpPort, says
    // nothing. In every case the published configuration keeps 24080.
    const struct {
        const char* port_line;
        bool warned;
    } cases[] = {{"TcpPort=24085\n", true}, {"TcpPort=24080\n", false}, {"", false}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.port_line);
        std::filesystem::remove(log_file());
        write_file(main_file(), std::string("[behavior]\n") + t.port_line + "[handlers]\napp=n\n");
        std::shared_ptr<const Config> published;
        // The configuration the reload publishes is also handed back through the pointer, and it
        // must carry 24080 as well.
        ASSERT_EQ(reload_config(&published), 1);
        EXPECT_EQ(config_snapshot()->tcp_port, 24080);
        EXPECT_EQ(published->tcp_port, 24080);
        // "n" plus its terminator fits in 8 bytes.
        char buf[8] = "";
        EXPECT_EQ(get_handler_module(*config_snapshot(), "app", buf, sizeof(buf)), 1);
        EXPECT_STREQ(buf, "n");
        EXPECT_EQ(logged("TcpPort 24085 takes effect at the next start; the server still listens on port 24080."),
                  t.warned)
            << log_text();
    }
}

TEST_F(ConfigFileTest, FailedReloadKeepsTheRunningConfiguration) {
    write_file(main_file(), "[behavior]\nDefaultHandler=app\n[handlers]\napp=m\n");
    ASSERT_EQ(load_config(nullptr), 1);
    auto running = config_snapshot();
    // The empty text stands for a removed main file; the other text fails on the undefined section
    // [nosuch].
    const std::string broken[] = {"", "[handlers]\nnew=m\n[nosuch]\nk=v\n"};
    for (const std::string& text : broken) {
        std::filesystem::remove(log_file());
        if (text.empty())
            std::filesystem::remove(main_file());
        else
            write_file(main_file(), text);
        EXPECT_EQ(reload_config(), 0);
        // The pointer is the same: the failed reload published nothing, not even a copy.
        EXPECT_EQ(config_snapshot(), running);
        EXPECT_STREQ(config_snapshot()->default_handler, "app");
        EXPECT_TRUE(logged("Configuration reload failed; keeping the running configuration.")) << log_text();
    }
}

TEST_F(ConfigFileTest, RunningChangesAndDefaults) {
    write_file(main_file(), "[db_platforms]\nD3=Pick\n[db_platform]\nu=1\n[handlers]\napp=m\n[app]\nk=1\n");
    ASSERT_EQ(load_config(nullptr), 1);
    char buf[64] = "";
    // Module and key are matched without regard to case: "app" and "K" change APP's k.
    EXPECT_EQ(set_module_setting("app", "K", "2"), 1);
    EXPECT_EQ(get_module_setting(*config_snapshot(), "APP", "k", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "2");
    // A null module changes nothing and returns 0.
    EXPECT_EQ(set_module_setting(nullptr, "K", "2"), 0);

    EXPECT_EQ(get_handler_module(*config_snapshot(), "app", buf, sizeof(buf)), 1);

    kxtest::publish_running(1, 1234);
    // Resets the process-wide paths and the logging flag, and publishes a fresh default
    // configuration: port 81, debug 0, a read timeout of 15, and no handlers or settings, whatever
    // the running one held.
    config_set_defaults();
    EXPECT_STREQ(install_path, "/opt/kxappsvr");
    EXPECT_STREQ(log_path, "/opt/kxappsvr/kxappsvr.log");
    EXPECT_STREQ(config_path, "");
    EXPECT_EQ(config_snapshot()->read_timeout_secs, 15);
    EXPECT_EQ(multi_thread_logging, 0);
    EXPECT_EQ(config_snapshot()->tcp_port, 81);
    EXPECT_EQ(config_debug_level(), 0);
    EXPECT_EQ(get_handler_module(*config_snapshot(), "app", buf, sizeof(buf)), 0);
    EXPECT_TRUE(config_snapshot()->module_setting_list.empty());
}

}  // namespace

// A module name counts whole and in any case: a name that only begins with a
// module's is unknown, named at load, and serves nothing.
TEST_F(ConfigFileTest, ModuleNamesCountWhole) {
    // Two known modules. set_module_table makes them what find_module searches, and the table is
    // cleared at the end of the test.
    const moduleEntry table[] = {{.name = "mod_static"}, {.name = "mod_embedded"}};
    set_module_table(table, 2);
    // st names a module that only begins with mod_static, ok names mod_static in capitals, and em
    // adds a character to mod_embedded.
    write_file(main_file(), "[handlers]\nst = mod_static_disabled\nok = MOD_STATIC\nem = mod_embeddedX\n");
    // Unknown modules only warn; the load is accepted.
    ASSERT_EQ(load_config(main_file().c_str()), 1) << log_text();
    struct Case {
        const char* handler;
        const char* module;
        bool known;
    } cases[] = {{"st", "mod_static_disabled", false}, {"ok", "MOD_STATIC", true}, {"em", "mod_embeddedX", false}};
    for (const Case& c : cases) {
        const std::string warning = std::string("Unknown module \"") + c.module + "\" for handler \"" + c.handler +
                                    "\" in " + main_file();
        EXPECT_EQ(logged(warning), !c.known) << c.handler << "\nlog:" << log_text();
        EXPECT_EQ(find_module(c.module) != nullptr, c.known) << c.module;
    }
    set_module_table(nullptr, 0);
}

// Texts kept cut to their fields (a platform's code and description, a
// platform parameter's name, a content class) are cut as the records hold
// them, and each cut is said with the entry, its file and its line.
TEST_F(ConfigFileTest, TextsCutToTheirFieldsAreSaid) {
    // DefaultHandler refuses the load and media types are skipped, but these fields are kept cut
    // with a warning. Codes are cut at 31 characters, descriptions at 63, parameter names at 31
    // and content classes at 7.
    const std::string code32(32, 'c'), description64(64, 'd'), name32(32, 'n');
    struct Case {
        const char* name;
        std::string text;
        std::string warning;  // empty: none
    } cases[] = {
        {"a code of 31 characters", "[db_platforms]\n" + std::string(31, 'c') + " = D\n", ""},
        {"a code of 32 characters", "[db_platforms]\n" + code32 + " = D\n",
         "Entry \"" + code32 + "\" in [db_platforms] at line 2 of @: its code is longer than 31 characters and is cut"},
        {"a description of 64 characters", "[db_platforms]\nD3 = " + description64 + "\n",
         "Entry \"D3\" in [db_platforms] at line 2 of @: its description is longer than 63 characters and is cut"},
        {"a parameter name of 32 characters", "[db_platform]\n" + name32 + " = v\n",
         "Entry \"" + name32 + "\" in [db_platform] at line 2 of @: its name is longer than 31 characters and is cut"},
        {"a content class of 8 characters", "[content_types]\ntext/* = textuals\n",
         "Entry \"text/*\" in [content_types] at line 2 of @: its class is longer than 7 characters and is cut"},
        {"a content class of 7 characters", "[content_types]\ntext/* = textual\n", ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(log_file());
        Config config;
        loadReport report;
        write_file(main_file(), c.text);
        ASSERT_EQ(load_config(config, main_file().c_str(), &report), 1) << c.name;
        std::string warning = c.warning;
        // Each warning holds one "@", which is replaced by the main file's path.
        if (!warning.empty()) warning.replace(warning.find('@'), 1, main_file());
        // The report holds exactly that one warning, or none for the cases at their bound.
        EXPECT_EQ(report.warnings, warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{warning})
            << c.name;
    }
}
