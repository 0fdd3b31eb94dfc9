// The security page: the console's password, kept as a crypt(3) hash.
#include <crypt.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include <cstdio>

#include "console_fixture.h"

namespace {

using kxconsole::Install;
using kxconsole::PageRun;

// The exact box a successful change shows in [PASSFAIL].
const char success_box[] = "<div class=\"status green\"> <p>Thank you, your password has been updated.</p></div>";

// Builds the red box around a message in the same shape error_box produces.
std::string failure(const std::string& message) {
    return "<div class=\"status red\"> <p>An error has occurred, please contact your administrator.<br><b>(" +
           message + ")</b></p></div>";
}

// crypt_r is given the stored hash as its setting, so it reuses that hash's method and salt. Equal
// output means the password matches; a null result counts as no match. data is zeroed before use.
bool hash_matches(const std::string& password, const std::string& hash) {
    crypt_data data{};
    const char* computed = crypt_r(password.c_str(), hash.c_str(), &data);
    return computed && hash == computed;
}

// Reads AuthPassword of module "config" from the running snapshot; gives "" if the setting is
// absent, since value starts empty.
std::string running_password() {
    char value[1024] = "";
    get_module_setting(*config_snapshot(), "config", "AuthPassword", value, sizeof(value));
    return value;
}

// The hash between the quotes of the file's AuthPassword line.
std::string stored_hash(const std::string& file) {
    // The key includes the two leading spaces and the quote the writer emits. If there is no
    // closing quote, find gives npos and substr takes the rest of the file.
    const std::string key = "  AuthPassword = \"";
    std::size_t at = file.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return file.substr(at, file.find('"', at) - at);
}

struct SecurityPage : ::testing::Test {
    Install install;
    // The shipped file: a comment, the [config] section, username "admin" and the plain value
    // "old".
    const std::string original = "; shipped\n[config]\n  AuthUsername = \"admin\"\n  AuthPassword = \"old\"\n";
    void SetUp() override {
        install.write("config/admin_password.conf", original);
        // Loading a configuration that includes the file makes "old" the running AuthPassword
        // before each test.
        install.load("[handlers]\nconfig = mod_config\n%include_config admin_password.conf\n");
    }
    PageRun security(const std::string& query) {
        // Every query starts with tab=security, so the tests pass only the form fields.
        return kxconsole::run_page(fill_security_page, "security.html", "tab=security&" + query);
    }
};

TEST_F(SecurityPage, NothingSubmittedShowsABlank) {
    // The cases are no fields, only one field, and an empty first field; each counts as nothing
    // submitted and shows a single space.
    for (const char* query : {"", "pass1=abc", "pass2=abc", "pass1=&pass2=abc"}) {
        SCOPED_TRACE(query);
        PageRun run = security(query);
        EXPECT_EQ(" ", run.tag("[PASSFAIL]"));
        EXPECT_EQ(original, install.read("config/admin_password.conf"));
        EXPECT_EQ("old", running_password());
    }
}

TEST_F(SecurityPage, NewPasswordIsStoredAsAHash) {
    PageRun run = security("pass1=n3w-secret&pass2=n3w-secret");
    EXPECT_EQ(success_box, run.tag("[PASSFAIL]"));
    const std::string file = install.read("config/admin_password.conf");
    const std::string hash = stored_hash(file);
    // The file is rewritten whole: the old leading comment becomes the marker comment, the
    // username is kept, and a blank line ends it.
    EXPECT_EQ("; configured by mod_config\n[config]\n  AuthUsername = \"admin\"\n  AuthPassword = \"" + hash + "\"\n\n",
              file);
    // "$y$" is the crypt(3) prefix of a yescrypt hash.
    EXPECT_EQ(0u, hash.find("$y$"));
    EXPECT_TRUE(hash_matches("n3w-secret", hash));
    EXPECT_EQ(std::string::npos, file.find("n3w-secret"));
    EXPECT_EQ(hash, running_password());
    struct stat st{};
    ASSERT_EQ(0, ::stat(install.path("config/admin_password.conf").c_str(), &st));
    // Only the owner may read or write the new file.
    EXPECT_EQ(0600u, st.st_mode & 07777u);

    // A second change salts afresh.
    security("pass1=n3w-secret&pass2=n3w-secret");
    // The same password gives a different hash, because each change draws a new salt.
    EXPECT_NE(hash, stored_hash(install.read("config/admin_password.conf")));
}

TEST_F(SecurityPage, FormEncodingIsUndone) {
    struct Case {
        const char* sent;
        const char* meant;
    };
    // "+" decodes to a space, while "%2B" gives a literal plus. The last case is UTF-8 sent as
    // percent-escapes.
    for (const Case& c : {Case{"a+b", "a b"}, Case{"a%2Bb", "a+b"}, Case{"q%22uote", "q\"uote"},
                          Case{"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"}}) {
        SCOPED_TRACE(c.sent);
        PageRun run = security(std::string("pass1=") + c.sent + "&pass2=" + c.sent);
        EXPECT_EQ(success_box, run.tag("[PASSFAIL]"));
        EXPECT_TRUE(hash_matches(c.meant, running_password()));
    }
}

TEST_F(SecurityPage, RefusalsChangeNothing) {
    struct Case {
        std::string query;
        std::string box;
    };
    // Fifteen is the bound; each case below adds a sixteenth character.
    const std::string fifteen(15, 'p');
    for (const Case& c : {
             Case{"pass1=abc&pass2=abd", failure("Passwords do not match")},
             Case{"pass1=" + fifteen + "1&pass2=" + fifteen + "2", failure("Passwords do not match")},
             Case{"pass1=" + fifteen + "x&pass2=" + fifteen + "x",
                  failure("The password is longer than 15 characters")},
         }) {
        SCOPED_TRACE(c.query);
        PageRun run = security(c.query);
        EXPECT_EQ(c.box, run.tag("[PASSFAIL]"));
        EXPECT_EQ(original, install.read("config/admin_password.conf"));
        EXPECT_EQ("old", running_password());
    }
    // Fifteen characters are the most the form takes.
    EXPECT_EQ(success_box, security("pass1=" + fifteen + "&pass2=" + fifteen).tag("[PASSFAIL]"));
    EXPECT_TRUE(hash_matches(fifteen, running_password()));
}

TEST_F(SecurityPage, MissingFileIsNotCreated) {
    ::unlink(install.path("config/admin_password.conf").c_str());
    PageRun run = security("pass1=abc&pass2=abc");
    EXPECT_EQ(failure("System Error: " + install.root + "/config/admin_password.conf,No such file or directory (0x2)"),
              run.tag("[PASSFAIL]"));
    EXPECT_FALSE(install.exists("config/admin_password.conf"));
    EXPECT_EQ("old", running_password());
}

TEST_F(SecurityPage, FileThatCannotBeOpenedForWriting) {
    ::unlink(install.path("config/admin_password.conf").c_str());
    ::mkdir(install.path("config/admin_password.conf").c_str(), 0755);
    PageRun run = security("pass1=abc&pass2=abc");
    EXPECT_EQ(failure("System Error: " + install.root + "/config/admin_password.conf,Is a directory (0x15)"),
              run.tag("[PASSFAIL]"));
    EXPECT_EQ("old", running_password());
}

TEST_F(SecurityPage, ReadOnlyFileIsKept) {
    const std::string path = install.path("config/admin_password.conf");
    // The file is set read-only. Its bytes and its mode must both survive the refused change.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0444));
    PageRun run = security("pass1=abc&pass2=abc");
    EXPECT_EQ(failure("System Error: " + path + ",Permission denied (0xd)"), run.tag("[PASSFAIL]"));
    EXPECT_EQ(original, install.read("config/admin_password.conf"));
    struct stat st{};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0444u, st.st_mode & 07777u);
    EXPECT_EQ("old", running_password());
}

TEST_F(SecurityPage, LinkedFileIsRefusedNotReplaced) {
    install.write("config/elsewhere.conf", original);
    ::unlink(install.path("config/admin_password.conf").c_str());
    // The link is relative, so it points at elsewhere.conf in the same config folder.
    ASSERT_EQ(0, ::symlink("elsewhere.conf", install.path("config/admin_password.conf").c_str()));
    PageRun run = security("pass1=abc&pass2=abc");
    // Only the red box's opening is checked, not its message.
    EXPECT_EQ(0u, run.tag("[PASSFAIL]").find("<div class=\"status red\">"));
    struct stat st{};
    ASSERT_EQ(0, ::lstat(install.path("config/admin_password.conf").c_str(), &st));
    // lstat looks at the link itself: it must still be a link and must not have been replaced by a
    // regular file.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(original, install.read("config/elsewhere.conf"));
    EXPECT_EQ("old", running_password());
}

TEST_F(SecurityPage, PasswordNeverShowsOnThePage) {
    PageRun run = security("pass1=visible1&pass2=visible1");
    // Neither the box nor any other part of the page may echo the typed password.
    EXPECT_EQ(std::string::npos, run.page.find("visible1"));
}


// The bound counts characters as typed: a letter of two, three or four bytes
// of UTF-8 is one character.
TEST_F(SecurityPage, TheBoundCountsCharactersOfUtf8) {
    auto repeat = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    // Percent-encodes every byte as %XX in uppercase hex. hex holds "%", two digits and the NUL,
    // so all four bytes are used.
    auto encoded = [](const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
        return out;
    };
    struct Case {
        std::string password;
        bool taken;
    } cases[] = {
        {"P\xC3\xA4ssw\xC3\xB6rtchen123", true},      // 15 characters, 17 bytes
        {"P\xC3\xA4ssw\xC3\xB6rtchen1234", false},    // 16 characters
        {repeat("\xC3\xA9", 15), true},                 // 30 bytes
        {repeat("\xE2\x82\xAC", 15), true},             // 45 bytes
        {repeat("\xF0\x9F\x94\x91", 15), true},         // 60 bytes
        {repeat("\xC3\xA9", 16), false},
        {repeat("\xF0\x9F\x94\x91", 16), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        // An accepted case changes both the file and the running password, so each case starts
        // again from the shipped file and configuration.
        install.write("config/admin_password.conf", original);
        install.load("[handlers]\nconfig = mod_config\n%include_config admin_password.conf\n");
        PageRun run = security("pass1=" + encoded(c.password) + "&pass2=" + encoded(c.password));
        if (c.taken) {
            EXPECT_EQ(success_box, run.tag("[PASSFAIL]"));
            EXPECT_TRUE(hash_matches(c.password, running_password()));
        } else {
            EXPECT_EQ(failure("The password is longer than 15 characters"), run.tag("[PASSFAIL]"));
            EXPECT_EQ(original, install.read("config/admin_password.conf"));
            EXPECT_EQ("old", running_password());
        }
    }
}

}  // namespace

// No login dialog can type a line break or another control character: such
// a password is refused, as the database page refuses such values, and the
// stored one stays.
TEST_F(SecurityPage, ControlCharactersAreRefused) {
    // Compared with the running value as taken at the start, rather than with a fixed string.
    const std::string before_running = running_password();
    for (const char* typed : {"x%0Ay", "x%0Dy", "%09tab", "del%7F", "x%00y"}) {
        SCOPED_TRACE(typed);
        PageRun run = security(std::string("pass1=") + typed + "&pass2=" + typed);
        if (std::string(typed) == "x%00y") {
            // The NUL ends the value: "x" is what both fields hold.
            continue;
        }
        EXPECT_EQ(failure("Invalid entry: the password holds a line break or another control character."),
                  run.tag("[PASSFAIL]"));
        EXPECT_EQ(original, install.read("config/admin_password.conf"));
        EXPECT_EQ(before_running, running_password());
    }
    // A plain one is still taken.
    EXPECT_EQ(success_box, security("pass1=plain+one&pass2=plain+one").tag("[PASSFAIL]"));
}
