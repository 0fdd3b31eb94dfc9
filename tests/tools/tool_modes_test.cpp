// The tool modes as the console and a user meet them: the built kxappsvr run
// with the mode word, its usage texts, exit codes and exact output.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "support/server_harness.h"

namespace {

// Takes args by value so the insert of the built server path as argv[0] leaves the caller's vector
// alone; each test then names only the mode word and its options, and the program runs with empty
// standard input.
kxtest::RunResult run_mode(std::vector<std::string> args) {
    args.insert(args.begin(), KX_SERVER_PATH);
    return kxtest::run_program(args, "", {}, 60000);
}

// The usage text with its build-date line taken out (checked on its own).
std::string without_date_line(const std::string& usage, std::string* date_line) {
    // Finds the first three newlines, because the build date is the third line. For "A\nB\nC\nD",
    // first=1, second=3, third=5, so date_line becomes "C" and "A\nB\nD" is returned.
    std::size_t first = usage.find('\n');
    std::size_t second = first == std::string::npos ? first : usage.find('\n', first + 1);
    std::size_t third = second == std::string::npos ? second : usage.find('\n', second + 1);
    // With fewer than three lines the text comes back whole and date_line is left as the caller
    // set it, so the separate date check fails instead of this code reading out of range.
    if (third == std::string::npos) return usage;
    *date_line = usage.substr(second + 1, third - second - 1);
    return usage.substr(0, second + 1) + usage.substr(third + 1);
}

// Expected usage texts as without_date_line leaves them: the two header lines, then the rest with
// the date line already cut out.
const std::string kArchiveUsage =
    "Kalvora Skelvane ZarUruziz by Brellix v1.7.1.1\n"
    "Archive mode\n"
    "\n\n"
    "-v/-?\t\t\tDisplay Version and Usage Information\n"
    "-p <dir>\t\tThe parent directory that the archive files will be extracted into.\n"
    "-i <file>\t\tSystem path to the archive file.\n"
    "-l\t\t\tOnly list the contents of the archive, do not extract them.\n"
    "\n";

const std::string kHttpUsage =
    "Kalvora Skelvane ZarUruziz by Brellix v1.7.1.1\n"
    "HTTP Client mode\n"
    "\n\n"
    "-v/-?\t\t\tDisplay Version and Usage Information\n"
    "-u <url>\t\tThe URL that you wish to connect to.\n"
    "-m <method>\tThe http request method, one of POST,GET, or HEAD.\n"
    "-o <file>\t\tOutput file.  By default, the results are shown in stanard out.\n"
    "-p <file>\t\tThe system path to a file containing your url-encoded post data if applicable.\n"
    "-h\t\t\t\tIf specified, the http headers from the server will be included in the output.\n"
    "-s\t\t\t\tDisplay a status bar.  Requires the -o flag.\n"
    "\n";

const std::string kArchiveCreationUsage =
    "Kalvora Skelvane ZarUruziz by Brellix v1.7.1.1\n"
    "Archive creation mode\n"
    "\n\n"
    "-v/-?\t\t\tDisplay Version and Usage Information\n"
    "Archive creation is not supported: unarchive lists and extracts archives.\n"
    "\n";

const std::string kPackageUsage =
    "Kalvora Skelvane ZarUruziz by Brellix v1.7.1.1\n"
    "Package mode\n"
    "\n\n"
    "-v/-?\t\t\tDisplay Version and Usage Information\n"
    "<file>\t\t\tThe application package whose .pkginfo member is printed.\n"
    "\n";

// A mode called without what it needs says what is missing, then how to call
// it, and ends with 2 as after a refused option.
TEST(ToolModes, MissingArgumentsShowTheUsage) {
    // The archive is 1024 zero bytes and really exists, so the "-l archive" case shows that a bare
    // path is not taken as the -i value.
    kxtest::TempDir dir("usage");
    const std::string archive = dir.path + "/a.tar";
    ASSERT_TRUE(kxtest::write_file(archive, std::string(1024, '\0')));
    struct Case {
        std::vector<std::string> args;
        std::string error;
        // A reference to one of the namespace-scope usage constants, which outlive the cases
        // array.
        const std::string& usage;
    } cases[] = {
        // Nothing was read: no line says the archive was extracted or listed.
        {{"unarchive"}, "ERROR: -i is a required flag.\n", kArchiveUsage},
        {{"unarchive", "-l", archive}, "ERROR: -i is a required flag.\n", kArchiveUsage},
        {{"unarchive", "-i", archive}, "ERROR: -p is a required flag.\n", kArchiveUsage},
        {{"readpkg"}, "ERROR: <file> is a required argument.\n", kPackageUsage},
        {{"http_request"}, "ERROR: URL (-u) is a required parameter.\n", kHttpUsage},
        {{"http_request", "-u", ""}, "ERROR: URL (-u) is a required parameter.\n", kHttpUsage},
        {{"http_request", "-m", "post", "-h"}, "ERROR: URL (-u) is a required parameter.\n", kHttpUsage},
    };
    // Each case checks one argument list: exit code 2, the error line first on standard output,
    // then the full usage text.
    for (const Case& c : cases) {
        const std::string shown = ::testing::PrintToString(c.args);
        kxtest::RunResult r = run_mode(c.args);
        EXPECT_EQ(2, r.exit_code) << shown;
        // Offset 0 means the error is the very first thing printed, before the usage text.
        ASSERT_EQ(0u, r.out.find(c.error)) << shown << r.out;
        std::string date_line;
        // Only what follows the error line is compared, with the date line taken out and checked
        // on its own below.
        EXPECT_EQ(c.usage, without_date_line(r.out.substr(c.error.size()), &date_line)) << shown;
        EXPECT_EQ(std::string(get_build_date()) + ", (tamsel@Brellix)", date_line) << shown;
    }
}

// The usage ends the run with 0 when asked for, with 2 after an option that
// getopt rejected.
TEST(ToolModes, UsageTextsEndTheRunAndTellARejectedOption) {
    // The missing path is never created, so the -v case ends with 0 only if the usage stops the
    // run before the archive would be opened.
    kxtest::TempDir dir("modes");
    std::string missing = dir.path + "/missing";
    struct Case {
        std::vector<std::string> args;
        const std::string& usage;
        // Set when getopt itself refused an option or a missing option argument; this decides both
        // the exit code and whether standard error may hold text.
        bool getopt_message;
    } cases[] = {
        {{"unarchive", "-v", "-i", missing, "-p", missing}, kArchiveUsage, false},
        {{"unarchive", "-l", "-?"}, kArchiveUsage, false},
        {{"unarchive", "-x"}, kArchiveUsage, true},
        {{"unarchive", "-l", "-i"}, kArchiveUsage, true},
        {{"http_request", "-v", "-u", "http://127.0.0.1:1/"}, kHttpUsage, false},
        {{"http_request", "-?"}, kHttpUsage, false},
        {{"http_request", "-x", "-u", "http://127.0.0.1:1/"}, kHttpUsage, true},
        {{"http_request", "-u"}, kHttpUsage, true},
        {{"readpkg", "-?"}, kPackageUsage, false},
        {{"readpkg", "-v"}, kPackageUsage, false},
        {{"archive", "-?"}, kArchiveCreationUsage, false},
        {{"archive", "-v"}, kArchiveCreationUsage, false},
        // A method is named whole: any other word would be sent as a GET.
        {{"http_request", "-m", "put", "-u", "http://127.0.0.1:1/"}, kHttpUsage, true},
        {{"http_request", "-m", "headers", "-u", "http://127.0.0.1:1/"}, kHttpUsage, true},
        {{"http_request", "-m", "head", "-m", "GETX", "-u", "http://127.0.0.1:1/"}, kHttpUsage, true},
    };
    for (Case& c : cases) {
        std::string shown = ::testing::PrintToString(c.args);
        kxtest::RunResult r = run_mode(c.args);
        // 0 when -v or -? asked for the usage, 2 when getopt rejected something.
        EXPECT_EQ(c.getopt_message ? 2 : 0, r.exit_code) << shown;
        std::string date_line;
        // The whole of standard output must be the usage, so a -v with a URL on port 1 shows that
        // no fetch output followed.
        EXPECT_EQ(c.usage, without_date_line(r.out, &date_line)) << shown;
        // The same build date as the server's own usage text shows.
        EXPECT_EQ(std::string(get_build_date()) + ", (tamsel@Brellix)", date_line) << shown;
        // getopt's own complaint goes to standard error and contains the word "option"; a
        // requested usage leaves standard error empty.
        if (c.getopt_message)
            EXPECT_NE(std::string::npos, r.err.find("option")) << shown << r.err;
        else
            EXPECT_EQ("", r.err) << shown;
    }
}

// A usage that never reached standard output is no success.
TEST(ToolModes, UsageThatCannotBeWrittenFails) {
    // Standard output is /dev/full, where every write fails with ENOSPC, so even a requested usage
    // must end with 1 and name that error on standard error.
    for (const char* mode : {"unarchive", "http_request", "readpkg", "archive"}) {
        kxtest::RunResult r = kxtest::run_program({KX_SERVER_PATH, mode, "-?"}, "", {}, 60000, "/dev/full");
        EXPECT_EQ(1, r.exit_code) << mode;
        EXPECT_EQ("ERROR: Cannot write standard output: " + std::string(strerror(ENOSPC)) + "\n", r.err) << mode;
    }
}

TEST(ToolModes, ArchiveRefusesWhateverItIsGiven) {
    // The loop variable copies each vector; both a bare "archive" and a full set of options get
    // the same refusal, so no option is looked at.
    for (std::vector<std::string> args : {std::vector<std::string>{"archive"},
                                          std::vector<std::string>{"archive", "-c", "-f", "x.tar", "dir"}}) {
        kxtest::RunResult r = run_mode(args);
        EXPECT_EQ(1, r.exit_code);
        EXPECT_EQ("ERROR: Archive creation is not supported.\n", r.out);
        EXPECT_EQ("", r.err);
    }
}

// A package as the console installs it: readpkg for its description, then
// unarchive into the document folder.
TEST(ToolModes, PackageIsReadAndUnpackedAsTheConsoleRunsIt) {
    kxtest::TempDir dir("pkg");
    std::string src = dir.path + "/src";
    // The .pkginfo is 11 + 11 + 19 = 41 bytes and index.html is 12, the sizes the unarchive
    // listing below must show.
    ASSERT_TRUE(kxtest::write_file(src + "/.pkginfo", "Name: demo\nVersion: 2\nHandler: demo.conf\n"));
    ASSERT_TRUE(kxtest::write_file(src + "/demo/index.html", "<p>demo</p>\n"));
    std::string package = dir.path + "/demo.pkg";
    // --no-recursion with every entry named fixes the member order (.pkginfo, the demo directory,
    // then its file), which is the order the exact listing expects.
    kxtest::RunResult tar = kxtest::run_program(
        {"/usr/bin/tar", "--no-recursion", "-cf", package, "-C", src, ".pkginfo", "demo", "demo/index.html"});
    ASSERT_EQ(0, tar.exit_code) << tar.err;
    // The target folder is made beforehand, as the console's document folder would already exist.
    ASSERT_EQ(0, mkdir((dir.path + "/docroot").c_str(), 0755));

    kxtest::RunResult info = run_mode({"readpkg", package});
    EXPECT_EQ(0, info.exit_code);
    EXPECT_EQ("Name: demo\nVersion: 2\nHandler: demo.conf\n", info.out);

    // The -p value ends in a slash here; the failing call below passes it without one.
    kxtest::RunResult unpack = run_mode({"unarchive", "-i", package, "-p", dir.path + "/docroot/"});
    EXPECT_EQ(0, unpack.exit_code);
    // One line per member, "f" for files with their size and "d" for directories, then the success
    // summary.
    EXPECT_EQ("f .pkginfo (41)\nd demo/\nf demo/index.html (12)\n\nArchive file was extracted successfully\n\n",
              unpack.out);
    EXPECT_EQ("<p>demo</p>\n", kxtest::read_file(dir.path + "/docroot/demo/index.html"));

    // A missing archive is reported from stat, and the summary says "with errors" with exit code
    // 1.
    kxtest::RunResult missing = run_mode({"unarchive", "-i", dir.path + "/none.pkg", "-p", dir.path + "/docroot"});
    EXPECT_EQ(1, missing.exit_code);
    EXPECT_EQ("ERROR: stat failed, cannot open archive file.\n\nArchive file was extracted with errors\n\n",
              missing.out);

    kxtest::RunResult no_package = run_mode({"readpkg"});
    EXPECT_EQ(2, no_package.exit_code);
    // Only the start is compared: the error line, then the first words of the usage.
    EXPECT_EQ(0u, no_package.out.find("ERROR: <file> is a required argument.\nKalvora Skelvane")) << no_package.out;
}

TEST(ToolModes, HttpRequestFetchesFromTheServer) {
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    // No handler is configured for "nohandler", so the server answers with a 404 page.
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/nohandler/page";

    kxtest::RunResult with_headers = run_mode({"http_request", "-h", "-u", url});
    EXPECT_EQ(0, with_headers.exit_code);
    // With -h the raw status line and headers come first, with CRLF line ends as the server sent
    // them.
    EXPECT_EQ(0u, with_headers.out.find("HTTP/1.1 404 Not Found\r\n")) << with_headers.out;
    std::size_t blank = with_headers.out.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, blank) << with_headers.out;
    // The body starts after the first empty CRLF line; it is kept to compare with the -o run.
    std::string body = with_headers.out.substr(blank + 4);
    EXPECT_NE(std::string::npos, body.find("Unsupported handler")) << body;

    // The file lies beside server.dir rather than inside it, so it is unlinked at the end.
    std::string out_file = server.dir + "-fetched.html";
    kxtest::RunResult to_file = run_mode({"http_request", "-u", url, "-o", out_file});
    EXPECT_EQ(0, to_file.exit_code);
    EXPECT_EQ("", to_file.out);
    // Without -h, the file must hold exactly the body of the first run, and standard output stays
    // empty.
    EXPECT_EQ(body, kxtest::read_file(out_file));
    ::unlink(out_file.c_str());
}

// The usage promises url-encoded post data: a database program of this
// server gets the fields of the -p file as the form's items, as from a
// browser's form.
TEST(ToolModes, HttpRequestPostsFormFieldsToAProgram) {
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    // The "form" handler starts the fake database program in its echo scenario, which prints what
    // it received.
    setup.config = "[handlers]\nform = mod_kxconnector\n"
                   "[form]\ndbType = D3\ndbRequired = dbBinary\ndbBinary = " +
                   std::string(KX_FAKES_DIR) + "/fake_dbprog\ndbCommand = [DBBINARY] --scenario echo [DBCMDLINE]\n";
    // The fields are still url-encoded, as a browser would send them.
    setup.files = {{"post.txt", "name=Bob&city=New+York"}};
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/form/show";

    kxtest::RunResult r = run_mode({"http_request", "-m", "POST", "-p", server.dir + "/post.txt", "-u", url});
    EXPECT_EQ(0, r.exit_code) << r.out;
    // The fields arrive unchanged and still encoded ("New+York"), joined with '&' after the
    // program's own leading part.
    EXPECT_NE(std::string::npos, r.out.find("/bin/kxappsvr&name=Bob&city=New+York\n")) << r.out;
}

}  // namespace

// A run that printed an "ERROR:" line says so in its exit code; its output is
// the same as ever.
TEST(ToolModes, ErrorLinesEndWithExitCodeOne) {
    kxtest::TempDir dir("errors");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"http_request", "-u", "https://127.0.0.1:1/"}, "ERROR: Only http:// URLs can be fetched: \"https://127.0.0.1:1/\"\n"},
        {{"readpkg", dir.path + "/none.pkg"}, "ERROR: stat failed, cannot open archive file.\n"},
        {{"unarchive", "-l", "-i", dir.path + "/none.pkg"},
         "ERROR: stat failed, cannot open archive file.\n\nArchive file was listed with errors\n\n"},
    };
    for (Case& c : cases) {
        std::string shown = ::testing::PrintToString(c.args);
        kxtest::RunResult r = run_mode(c.args);
        // Every case must end with 1 and print exactly the expected lines, with no usage text
        // after them.
        EXPECT_EQ(1, r.exit_code) << shown;
        EXPECT_EQ(c.out, r.out) << shown;
    }
}
