// mod_static over a socket pair: files byte for byte with their headers,
// folders and DefaultResource, every refusal with and without 404Redirect,
// configuration failures, and the announced length held when a file changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "content_test_util.h"

namespace {

using contenttest::Exchange;
using contenttest::header_value;
using contenttest::make_records;
using contenttest::run_module;

// One module setting, which configure adds under SITE; the value is a std::string so paths can be
// built in place.
struct Setting {
    const char* key;
    std::string value;
};

class ModStatic : public ::testing::Test {
protected:
    contenttest::LogCapture log;
    kxtest::TempDir root{"content-static"};
    // This is initialised from root, which works only because root is declared above docs and so
    // is constructed first.
    std::string docs = root.path + "/htdocs";
    // install_path is a process-wide buffer that SetUp and several tests overwrite, so TearDown
    // copies this back and later tests see the original.
    char saved_install[sizeof install_path];
    httpRequest req;
    httpResponse resp;

    void SetUp() override {
        std::memcpy(saved_install, install_path, sizeof saved_install);
        // Relative Directory values are resolved below this prefix, as
        // <install>/docroot/<directory> in RelativeFoldersLieBelowTheInstallationDocroot.
        copy_string((root.path + "/").c_str(), install_path, sizeof install_path);
        ASSERT_TRUE(kxtest::write_file(docs + "/page.html", "<p>page</p>\n"));
        configure({{"Directory", docs}, {"DefaultMime", "application/octet-stream"}});
    }
    void TearDown() override { std::memcpy(install_path, saved_install, sizeof saved_install); }

    // Each call builds a fresh Config and publishes it, so settings from an earlier call do not
    // carry over, and records made afterwards pick it up.
    void configure(const std::vector<Setting>& settings) {
        Config c;
        add_document_handler(c, "site", "mod_static");
        add_mime_type(c, "html", "text/html");
        add_mime_type(c, "css", "text/css");
        add_mime_type(c, "txt", "text/plain");
        for (const Setting& s : settings) add_module_setting(c, "SITE", s.key, s.value.c_str());
        contenttest::use_config(c);
    }
    // It uses EXPECT rather than ASSERT, since gtest's fatal assertions can only be used in
    // functions returning void.
    std::string put(const std::string& relative, const std::string& content) {
        std::string path = docs + "/" + relative;
        EXPECT_TRUE(kxtest::write_file(path, content)) << path;
        return path;
    }
    void make_folder(const std::string& relative) { ASSERT_EQ(mkdir((docs + "/" + relative).c_str(), 0755), 0); }
    // No resource name is passed, so the module works from the path info alone; during is passed
    // on to run_module for tests that change the file mid-send.
    Exchange get(const std::string& path_info, const char* method = "GET",
                 const std::function<void()>& during = {}) {
        make_records(req, resp, method, path_info.c_str(), "site");
        return run_module(mod_static_execute, req, resp, during);
    }
};

// Sets both access and modification time to whole seconds; flags 0 follows a symlink at path.
void set_mtime(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(ModStatic, InitialiseDoesNothingButSucceed) {
    make_records(req, resp, "GET", "/site/page.html", "site");
    // With descriptor -1, success with the status untouched shows that initialisation does no I/O.
    EXPECT_EQ(mod_static_init(-1, &req, &resp), 1);
    EXPECT_EQ(resp.status, 200);
}

TEST_F(ModStatic, AFileGoesOutByteForByteWithItsHeaders) {
    // The 19 written bytes plus the literal's terminating NUL make the 20 announced in
    // Content-Length, and the NUL, CR LF and high bytes show nothing is handled as text.
    std::string content("GIF\0binary\r\n\xff\x80 text", 20);
    std::string path = put("data.html", content);
    set_mtime(path, 784111777);  // the example date of RFC 7231
    Exchange ex = get("/site/data.html");
    ASSERT_EQ(ex.result, 1);
    std::string head = ex.head();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(header_value(head, "Content-type"), "text/html");
    EXPECT_EQ(header_value(head, "Content-Length"), "20");
    EXPECT_EQ(header_value(head, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    bool closes = false;
    header_value(head, "Connection", &closes);
    EXPECT_FALSE(closes) << head;
    EXPECT_EQ(ex.body(), content);
    EXPECT_EQ(resp.status, 200);
    EXPECT_STREQ(req.message, "") << "failures go to the log alone";
}

TEST_F(ModStatic, LastModifiedDatesUseEnglishNamesAndUtc) {
    struct Case {
        time_t when;
        const char* text;
    };
    // The fixed cases cover the epoch, the leap days of 1972, 2000 and 2024, the first of March
    // after February in 1970 and 2001, and two year ends.
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {1293839999, "Fri, 31 Dec 2010 23:59:59 GMT"},
        {68191628, "Tue, 29 Feb 1972 06:07:08 GMT"},
        {5097600, "Sun, 01 Mar 1970 00:00:00 GMT"},
        {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},
        {983404800, "Thu, 01 Mar 2001 00:00:00 GMT"},
        {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},
    };
    std::string path = put("dated.txt", "x");
    for (const Case& c : cases) {
        set_mtime(path, c.when);
        Exchange ex = get("/site/dated.txt");
        EXPECT_EQ(header_value(ex.head(), "Last-Modified"), c.text);
    }
    // A spread of past times against the C library's own calendar (the
    // test runs in the "C" locale, so its names are the English ones).
    const time_t now = time(nullptr);
    // Each step adds 397 days and 3607 seconds, so weekday, month and time of day drift from one
    // sample to the next; stopping a day short of now keeps every time in the past, where
    // Last-Modified is sent.
    for (time_t when = 12345; when < now - 86400; when += 86400 * 397 + 3607) {
        struct tm utc {};
        ASSERT_NE(gmtime_r(&when, &utc), nullptr);
        char expected[64];
        ASSERT_GT(strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &utc), 0u);
        set_mtime(path, when);
        Exchange ex = get("/site/dated.txt");
        EXPECT_EQ(header_value(ex.head(), "Last-Modified"), expected) << when;
    }
}

TEST_F(ModStatic, AFileModifiedInTheFutureHasNoLastModified) {
    std::string path = put("future.txt", "later");
    // One hour ahead: the header is dropped but the body still goes out.
    set_mtime(path, time(nullptr) + 3600);
    Exchange ex = get("/site/future.txt");
    ASSERT_EQ(ex.result, 1);
    bool found = true;
    header_value(ex.head(), "Last-Modified", &found);
    EXPECT_FALSE(found) << ex.head();
    EXPECT_EQ(ex.body(), "later");
}

TEST_F(ModStatic, ContentTypesComeFromTheMimeListOrDefaultMime) {
    // The folder must exist before put can write v1.2/README.
    make_folder("v1.2");
    struct Case {
        const char* file;
        const char* type;
    };
    // Extensions match without regard to case, the last dot decides (tar.html counts as html), and
    // an unknown extension takes DefaultMime.
    const Case cases[] = {
        {"A.CSS", "text/css"},
        {"b.Txt", "text/plain"},
        {"archive.tar.html", "text/html"},
        {"notes.xyz", "application/octet-stream"},
        {"v1.2/README", "application/octet-stream"},  // extension "2/README"
        {"my%20file.txt", "text/plain"},              // not decoded: the name holds %20
    };
    for (const Case& c : cases) {
        // Each file holds its own name, so the body check shows that the right file was read.
        put(c.file, c.file);
        Exchange ex = get(std::string("/site/") + c.file);
        ASSERT_EQ(ex.result, 1) << c.file;
        EXPECT_EQ(header_value(ex.head(), "Content-type"), c.type) << c.file;
        EXPECT_EQ(ex.body(), c.file);
    }
}

// Whole up to 255 characters, as the media types (the load refuses a longer one).
TEST_F(ModStatic, DefaultMimeIsKeptWhole) {
    put("thing.bin", "z");
    for (const std::string& type : {std::string("application/x-a-very-long-default-mime-type-name"),
                                    "application/" + std::string(255 - 12, 'x')}) {
        configure({{"Directory", docs}, {"DefaultMime", type}});
        Exchange ex = get("/site/thing.bin");
        EXPECT_EQ(header_value(ex.head(), "Content-type"), type);
    }
}

TEST_F(ModStatic, FoldersServeTheirDefaultResource) {
    // DefaultMime is text/plain here, so the text/html expected below shows the type comes from
    // the default resource's own extension.
    configure({{"Directory", docs}, {"DefaultMime", "text/plain"}, {"DefaultResource", "index.html"}});
    put("index.html", "top index");
    make_folder("docs");
    put("docs/index.html", "docs index");
    struct Case {
        const char* path;
        const char* body;
    };
    // A missing, trailing or doubled slash must all reach the same folder.
    const Case cases[] = {
        {"/site", "top index"},
        {"/site/", "top index"},
        {"/site/docs", "docs index"},
        {"/site/docs/", "docs index"},
        {"/site//docs", "docs index"},
    };
    for (const Case& c : cases) {
        Exchange ex = get(c.path);
        EXPECT_EQ(ex.result, 1) << c.path;
        EXPECT_EQ(header_value(ex.head(), "Content-type"), "text/html") << c.path;
        EXPECT_EQ(ex.body(), c.body) << c.path;
    }
}

TEST_F(ModStatic, FoldersWithoutAUsableDefaultResourceAreMissing) {
    make_folder("docs");
    struct Case {
        const char* what;
        std::vector<Setting> extra;
    };
    // All three end with the same directory message as having no DefaultResource, so an empty one
    // or one too long to fit is treated as absent.
    const Case cases[] = {
        {"no DefaultResource", {}},
        {"empty DefaultResource", {{"DefaultResource", ""}}},
        {"DefaultResource that would not fit", {{"DefaultResource", std::string(1010, 'i')}}},
    };
    for (const Case& c : cases) {
        std::vector<Setting> settings = {{"Directory", docs}, {"DefaultMime", "text/plain"}};
        settings.insert(settings.end(), c.extra.begin(), c.extra.end());
        configure(settings);
        Exchange ex = get("/site/docs");
        EXPECT_EQ(ex.result, 0) << c.what;
        EXPECT_EQ(resp.status, 404) << c.what;
        EXPECT_EQ(ex.raw, "") << c.what;
        EXPECT_TRUE(log.has("mod_static " + docs + "/docs is a directory (unsupported)")) << c.what << log.text();
    }
}

// A path to request and the log line it must leave.
struct Refusal {
    const char* path;
    const char* log;  // with @ for the document folder
};

std::string with_docs(const std::string& text, const std::string& docs) {
    std::string out = text;
    // After each replacement the search resumes past the inserted folder path, so an @ inside docs
    // is never replaced again.
    for (std::size_t at = out.find('@'); at != std::string::npos; at = out.find('@', at + docs.size())) {
        out.replace(at, 1, docs);
    }
    return out;
}

class ModStaticRefusals : public ModStatic {
protected:
    std::vector<Refusal> cases;
    std::string long_path;
    // Builds the tree the cases below need: names beginning with a dot, a real file with a
    // backslash in its name, a folder and a FIFO.
    void SetUp() override {
        ModStatic::SetUp();
        make_folder("a");
        make_folder("x");
        put("secret", "s");
        put(".hidden", "h");
        put("x/.profile", "p");
        put("a\\b.txt", "backslash");
        // Opening a FIFO for reading blocks until a writer appears, so a module that did not
        // refuse it would hang; the timing check in the next test bounds each request.
        ASSERT_EQ(mkfifo((docs + "/pipe").c_str(), 0644), 0);
        long_path = "/site/" + std::string(1100, 'L');
        // The logged names show the checks run component by component from the left: ../secret is
        // refused at "..", missing/page.html at missing and page.html/extra at page.html, never at
        // a later part.
        cases = {
            {"/site/../secret", "mod_static \"@/..\" begins with a dot (unsupported)"},
            {"/site/a/..", "mod_static \"@/a/..\" begins with a dot (unsupported)"},
            {"/site/.", "mod_static \"@/.\" begins with a dot (unsupported)"},
            {"/site/.hidden", "mod_static \"@/.hidden\" begins with a dot (unsupported)"},
            {"/site/x/.profile", "mod_static \"@/x/.profile\" begins with a dot (unsupported)"},
            {"/site/a\\b.txt", "mod_static \"@/a\\b.txt\" holds a backslash (unsupported)"},
            {"/site/a\\..\\secret", "mod_static \"@/a\\..\\secret\" holds a backslash (unsupported)"},
            {"/site/missing/page.html", "mod_static \"@/missing\" is not a file or directory (unsupported)"},
            {"/site/page.html/extra", "mod_static \"@/page.html\" is not a file or directory (unsupported)"},
            {"/site/nothere.html", "mod_static Cannot locate resource at @/nothere.html"},
            {"/site/a", "mod_static @/a is a directory (unsupported)"},
            {"/site/pipe", "mod_static @/pipe is not a regular file (unsupported)"},
        };
    }
};

TEST_F(ModStaticRefusals, WithoutRedirectEachIsA404WithNothingSent) {
    for (const Refusal& c : cases) {
        auto started = std::chrono::steady_clock::now();
        Exchange ex = get(c.path);
        // Ten seconds bounds each request, so a hang, such as on the pipe, fails here instead of
        // stalling the run.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.path;
        EXPECT_EQ(ex.result, 0) << c.path;
        EXPECT_EQ(resp.status, 404) << c.path;
        EXPECT_EQ(ex.raw, "") << c.path;
        EXPECT_TRUE(log.has(with_docs(c.log, docs))) << c.path << "\n" << log.text();
        // Refusals go only to the log, and req.message stays empty.
        EXPECT_STREQ(req.message, "") << c.path;
    }
}

TEST_F(ModStaticRefusals, WithRedirectEachIsA307ToTheTarget) {
    // The redirect target carries a query string, which must reach Location unchanged.
    configure({{"Directory", docs}, {"DefaultMime", "text/plain"}, {"404Redirect", "/site/missing.html?from=x"}});
    for (const Refusal& c : cases) {
        Exchange ex = get(c.path);
        EXPECT_EQ(ex.result, 1) << c.path;
        EXPECT_EQ(resp.status, 307) << c.path;
        std::string head = ex.head();
        EXPECT_EQ(head.rfind("HTTP/1.1 307 Temporary Redirect\r\n", 0), 0u) << head;
        EXPECT_EQ(header_value(head, "Location"), "/site/missing.html?from=x") << c.path;
        // A redirect closes the connection and sends no type, no length and no body.
        EXPECT_EQ(header_value(head, "Connection"), "close") << c.path;
        bool typed = true, sized = true;
        header_value(head, "Content-type", &typed);
        header_value(head, "Content-Length", &sized);
        EXPECT_FALSE(typed) << head;
        EXPECT_FALSE(sized) << head;
        EXPECT_EQ(ex.body(), "") << c.path;
        // The reason is logged even though the client gets a redirect.
        EXPECT_TRUE(log.has(with_docs(c.log, docs))) << c.path;
    }
}

TEST_F(ModStaticRefusals, APathThatWouldBeCutIsRefused) {
    // A file named by a shorter run of L's exists, so the request would be served if the long path
    // were shortened rather than refused.
    put(std::string(200, 'L'), "short name");
    Exchange ex = get(long_path);
    EXPECT_EQ(ex.result, 0);
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(ex.raw, "");
    // The reason comes first, so the log's cut of a long line keeps it.
    EXPECT_NE(log.text().find(" - mod_static path too long (unsupported): " + long_path.substr(0, 900)),
              std::string::npos)
        << log.text();
}

// These failures return 0 but keep status 200, unlike a missing resource's 404, which leaves the
// answer to the dispatcher.
TEST_F(ModStatic, ConfigurationFailuresLeaveStatus200ForTheDispatcher) {
    put("plain.txt", "x");
    struct Case {
        std::vector<Setting> settings;
        std::string log;
        // The default path for cases that do not name one.
        const char* path = "/site/plain.txt";
    };
    // A Directory that does not exist and one that names a file fail the same check and share one
    // message.
    const std::vector<Setting> missing = {{"Directory", docs + "/nowhere"}, {"DefaultMime", "text/plain"}};
    const std::vector<Setting> a_file = {{"Directory", docs + "/plain.txt"}, {"DefaultMime", "text/plain"}};
    const std::string missing_log = "mod_static Directory: " + docs + "/nowhere does not exist or is not readable.";
    const std::string file_log = "mod_static Directory: " + docs + "/plain.txt does not exist or is not readable.";
    // The folder is at fault before anything the request asks for.
    const Case cases[] = {
        {{{"DefaultMime", "text/plain"}}, "mod_static \"Directory\" element is missing in module configuration."},
        {{{"Directory", docs + "/nowhere"}}, missing_log},
        {a_file, file_log},
        {{{"Directory", docs}}, "mod_static \"DefaultMime\" element is missing in module configuration."},
        {missing, missing_log, "/site"},
        {missing, missing_log, "/site/"},
        {missing, missing_log, "/site/../secret"},
        {missing, missing_log, "/site/a\\b"},
        {missing, missing_log, "/site/sub/page.html"},
        {a_file, file_log, "/site"},
        {a_file, file_log, "/site/.x"},
        {a_file, file_log, "/site/sub/page.html"},
        {{{"Directory", docs + "/plain.txt"}, {"DefaultMime", "text/plain"}, {"DefaultResource", "x"}}, file_log, "/site"},
    };
    // Each iteration reconfigures and reuses the fixture's records and log, so the checks after
    // the loop cover every case.
    for (const Case& c : cases) {
        configure(c.settings);
        Exchange ex = get(c.path);
        EXPECT_EQ(ex.result, 0) << c.log << " " << c.path;
        EXPECT_EQ(resp.status, 200) << c.log << " " << c.path;
        EXPECT_EQ(ex.raw, "") << c.log << " " << c.path;
        EXPECT_TRUE(log.has(c.log)) << c.log << " " << c.path << "\n" << log.text();
    }
    // The missing folder is reported, not the DefaultMime missing with it.
    std::string text = log.text();
    // find equals rfind only when the DefaultMime message appears at most once, which is the
    // fourth case alone.
    EXPECT_EQ(text.find("\"DefaultMime\" element"), text.rfind("\"DefaultMime\" element"));
    // No request path was ever checked, since each configuration fault is found first.
    EXPECT_EQ(text.find("(unsupported)"), std::string::npos) << text;
    EXPECT_EQ(text.find("Cannot locate"), std::string::npos) << text;
}

// A relative Directory resolves to <install>/docroot/<directory> whether or not install_path ends
// in a slash, and an empty one names docroot itself.
TEST_F(ModStatic, RelativeFoldersLieBelowTheInstallationDocroot) {
    ASSERT_TRUE(kxtest::write_file(root.path + "/docroot/web/w.txt", "in web"));
    ASSERT_TRUE(kxtest::write_file(root.path + "/docroot/d.txt", "in docroot"));
    struct Case {
        std::string install;
        const char* directory;
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {root.path + "/", "web", "/site/w.txt", "in web"},
        {root.path, "web", "/site/w.txt", "in web"},
        {root.path, "", "/site/d.txt", "in docroot"},
        {root.path + "/", "", "/site/d.txt", "in docroot"},
    };
    for (const Case& c : cases) {
        // This overwrites the global prefix for each case, and TearDown restores it.
        copy_string(c.install.c_str(), install_path, sizeof install_path);
        configure({{"Directory", c.directory}, {"DefaultMime", "text/plain"}});
        Exchange ex = get(c.path);
        EXPECT_EQ(ex.result, 1) << c.install << " " << c.directory;
        EXPECT_EQ(ex.body(), c.body) << c.install << " " << c.directory;
    }
    copy_string(root.path.c_str(), install_path, sizeof install_path);
    configure({{"Directory", "absent"}, {"DefaultMime", "text/plain"}});
    get("/site/w.txt");
    // The logged path joins install, docroot and the name with single slashes, although
    // install_path here has no trailing slash.
    EXPECT_TRUE(log.has("mod_static Directory: " + root.path + "/docroot/absent does not exist or is not readable."))
        << log.text();
}

TEST_F(ModStatic, AnEmptyFileHasNoLengthAndClosesTheConnection) {
    put("empty.txt", "");
    Exchange ex = get("/site/empty.txt");
    ASSERT_EQ(ex.result, 1);
    EXPECT_EQ(resp.status, 200);
    // Without a length, the client finds the end only when the connection closes, hence
    // Connection: Close; its value is compared exactly, with a capital C, unlike the redirect's
    // close.
    bool sized = true;
    header_value(ex.head(), "Content-Length", &sized);
    EXPECT_FALSE(sized);
    EXPECT_EQ(header_value(ex.head(), "Connection"), "Close");
    EXPECT_EQ(ex.body(), "");
}

TEST_F(ModStatic, HeadGetsTheHeaderBlockAlone) {
    put("big.txt", std::string(100000, 'h'));
    Exchange ex = get("/site/big.txt", "HEAD");
    ASSERT_EQ(ex.result, 1);
    EXPECT_EQ(header_value(ex.head(), "Content-Length"), "100000");
    // Nothing follows the header block, though 100000 bytes are announced.
    EXPECT_EQ(ex.raw.size(), ex.head().size());
}

// Byte i is (i*131 + i/977) mod 256: byte 1 is 131 and byte 977 is 244. The i/977 term shifts the
// run every 977 bytes, so a block sent twice or out of place does not match.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return s;
}

TEST_F(ModStatic, LargeFilesArriveWhole) {
    // That is 3145745 bytes; with the 8191-byte writes seen in the trace test, this makes 384 full
    // writes and a last one of 401 bytes.
    const std::string content = pattern(3 * 1024 * 1024 + 17);
    put("large.bin", content);
    Exchange ex = get("/site/large.bin");
    ASSERT_EQ(ex.result, 1);
    EXPECT_EQ(header_value(ex.head(), "Content-Length"), std::to_string(content.size()));
    // Comparing with EXPECT_TRUE keeps a failure from printing both multi-megabyte strings.
    EXPECT_TRUE(ex.body() == content) << "body of " << ex.body().size() << " bytes differs";
}

TEST_F(ModStatic, AFileThatGrowsWhileSentIsCutAtTheAnnouncedLength) {
    const std::string content = pattern(4 * 1024 * 1024);
    std::string path = put("growing.bin", content);
    // during runs once the first bytes have been read, so the 2 MiB append lands while the send is
    // under way.
    Exchange ex = get("/site/growing.bin", "GET", [&] {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string more(2 * 1024 * 1024, 'G');
        ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        close(fd);
    });
    ASSERT_EQ(ex.result, 1);
    // The body stops at the length announced before the file grew, not at the file's new end.
    EXPECT_EQ(header_value(ex.head(), "Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(ex.body().size(), content.size());
    EXPECT_TRUE(ex.body() == content);
}

TEST_F(ModStatic, AFileThatShrinksWhileSentCutsTheAnswer) {
    const std::string content = pattern(8 * 1024 * 1024);
    std::string path = put("shrinking.bin", content);
    // The file is cut to 1000 bytes after the first byte is read; 8 MiB is far more than a socket
    // buffer holds, so most of the file is still unsent.
    Exchange ex = get("/site/shrinking.bin", "GET", [&] { ASSERT_EQ(truncate(path.c_str(), 1000), 0); });
    ASSERT_EQ(ex.result, 1);
    EXPECT_EQ(header_value(ex.head(), "Content-Length"), std::to_string(content.size()));
    EXPECT_LT(ex.body().size(), content.size());
    // A body shorter than its Content-Length leaves the client unable to tell where the answer
    // ends, so the response is marked cut and the connection is closed.
    EXPECT_TRUE(resp.was_cut());
    EXPECT_EQ(keep_alive_decision(&req, &resp), keepAlive::CLOSE);
}

// run_module reads until the close, so this test drives the module itself, with a reader that
// leaves after at most 16 bytes.
TEST_F(ModStatic, AClientThatGoesAwayEndsTheSendingAndCutsTheAnswer) {
    put("gone.bin", pattern(8 * 1024 * 1024));
    make_records(req, resp, "GET", "/site/gone.bin", "site");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    char first[16];
    std::thread reader([&] {
        ASSERT_GT(read(fds[1], first, sizeof first), 0);
        // Closing the read end makes later sends fail; SIGPIPE is ignored in the helper header, so
        // they return an error instead of ending the program.
        close(fds[1]);
    });
    // The module still returns 1, though the client left.
    EXPECT_EQ(mod_static_execute(fds[0], &req, &resp), 1);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(resp.was_cut());
    EXPECT_EQ(keep_alive_decision(&req, &resp), keepAlive::CLOSE);
}

TEST_F(ModStatic, AMissingFileGetsTheMissingResourceAnswer) {
    struct Case {
        const char* target;  // null: no 404Redirect key
        int result;
        int status;
        const char* raw;
    };
    // An empty 404Redirect acts like none; only a non-empty target gives the redirect, whose exact
    // bytes are the status line, the Status, Connection and Location headers, and a blank line.
    const Case cases[] = {
        {nullptr, 0, 404, ""},
        {"", 0, 404, ""},
        {"http://example.invalid/gone", 1, 307,
         "HTTP/1.1 307 Temporary Redirect\r\nStatus: 307\r\nConnection: close\r\n"
         "Location: http://example.invalid/gone\r\n\r\n"},
    };
    for (const Case& c : cases) {
        std::vector<Setting> settings = {{"Directory", docs}, {"DefaultMime", "text/plain"}};
        if (c.target) settings.push_back({"404Redirect", c.target});
        configure(settings);
        make_records(req, resp, "GET", "/site/x", "site");
        Exchange ex = run_module(mod_static_execute, req, resp);
        EXPECT_EQ(ex.result, c.result);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(ex.raw, c.raw);
    }
}

TEST_F(ModStatic, TheDebugTraceFollowsEachStepAndEverySendOfTheBuffer) {
    configure({{"Directory", docs}, {"DefaultMime", "application/octet-stream"}, {"404Redirect", "/site/gone.html"}});
    // 2*8191 + 3618 = 20000 bytes, so the trace shows two full 8191-byte writes and one of 3618.
    const std::string content = pattern(2 * 8191 + 3618);
    put("t.txt", content);
    put("raw.xyz", "raw");
    struct Case {
        const char* path;
        std::vector<std::string> trace;
    };
    // raw.xyz logs no "Setting content type" line, and none.txt logs the miss before the redirect
    // lines; other lines may come between the listed ones.
    const Case cases[] = {
        {"/site/t.txt",
         {"Setting content type to \"text/plain\" for \".txt\".", "Gathering file information for this resource.",
          "Sending the HTTP response String.", "Sending the HTTP response headers.", "Serving File.",
          "Wrote 8191 of 8191 bytes to buffer.", "Wrote 8191 of 8191 bytes to buffer.",
          "Wrote 3618 of 3618 bytes to buffer.", "mod_static - module execution complete."}},
        {"/site/raw.xyz",
         {"Cannot determine mime type for extension \"xyz\"", "Gathering file information for this resource.",
          "Serving File.", "Wrote 3 of 3 bytes to buffer.", "mod_static - module execution complete."}},
        {"/site/none.txt",
         {"mod_static Cannot locate resource at " + docs + "/none.txt", "404 Redirect per configuration file to:",
          "/site/gone.html", "Sending the HTTP response String.", "Sending the HTTP response headers."}},
    };
    for (const Case& c : cases) {
        // Each case gets a new capture, so its trace is checked alone, and DebugTrace's destructor
        // sets the level back to 0 at the end of each iteration.
        contenttest::LogCapture traced;
        contenttest::DebugTrace on(1);
        Exchange ex = get(c.path);
        EXPECT_EQ(ex.result, 1) << c.path;
        EXPECT_EQ(traced.first_out_of_order(c.trace), "") << c.path << "\n" << traced.text();
        if (std::string(c.path) == "/site/t.txt") {
            EXPECT_TRUE(ex.body() == content);
        }
    }
    // Without the debug flag only the failures are logged.
    contenttest::LogCapture quiet;
    get("/site/t.txt");
    get("/site/none.txt");
    EXPECT_EQ(quiet.text().find("Wrote "), std::string::npos) << quiet.text();
    EXPECT_EQ(quiet.text().find("Serving File."), std::string::npos) << quiet.text();
    EXPECT_EQ(quiet.text().find("404 Redirect per"), std::string::npos) << quiet.text();
    // The miss is logged even with the debug level at 0.
    EXPECT_TRUE(quiet.has("mod_static Cannot locate resource at " + docs + "/none.txt")) << quiet.text();
}

// The result is nonzero for a folder, with or without a trailing slash, and for a symlink to one,
// so links are followed; it is zero for a file, a missing path, the empty string and null.
TEST(IsDirectory, OnlyExistingFoldersCount) {
    kxtest::TempDir dir("content-isdir");
    ASSERT_TRUE(kxtest::write_file(dir.path + "/file", "x"));
    ASSERT_EQ(symlink(dir.path.c_str(), (dir.path + "/link").c_str()), 0);
    EXPECT_NE(is_directory(dir.path.c_str()), 0);
    EXPECT_NE(is_directory((dir.path + "/").c_str()), 0);
    EXPECT_NE(is_directory((dir.path + "/link").c_str()), 0);
    EXPECT_EQ(is_directory((dir.path + "/file").c_str()), 0);
    EXPECT_EQ(is_directory((dir.path + "/none").c_str()), 0);
    EXPECT_EQ(is_directory(""), 0);
    EXPECT_EQ(is_directory(nullptr), 0);
}

}  // namespace
