// Command templates: optional sections, tags, commands and command lines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "connector/connector.h"
#include "core/config.h"
#include "core/records.h"
#include "core/request.h"
#include "core/strings.h"

namespace {

// Zeroes the whole record so every string field starts empty and every number zero, then sets only
// the type, the command and a maxRequest of 1024; that 1024 is the piece size the command-line
// tests rely on.
dbParams params_with(const char* command) {
    dbParams p;
    std::memset(&p, 0, sizeof p);
    copy_string("D3", p.dbType, sizeof p.dbType);
    copy_string(command, p.dbCommand, sizeof p.dbCommand);
    p.maxRequest = 1024;
    return p;
}

// A braced section survives only if each tag inside it gets a non-empty value. One empty tag drops
// the whole section, as the empty username does in "{[DBUSERNAME] [DBACCOUNT]}". The spaces around
// a dropped section stay, which gives the doubled spaces in the expected texts.
TEST(Templates, OptionalSectionsKeepOrRemove) {
    struct Case {
        const char* command;
        const char* account;
        const char* expected;
    };
    const Case cases[] = {
        {"[DBBINARY] {-a [DBACCOUNT]} [DBCMDLINE]", "", "/opt/db/bin  CMD"},
        {"[DBBINARY] {-a [DBACCOUNT]} [DBCMDLINE]", "SALES", "/opt/db/bin -a SALES CMD"},
        {"x {-x} y", "SALES", "x  y"},
        {"x {-p [PACKAGE_FOLDER]} y", "SALES", "x  y"},
        {"x {-a [dbaccount]} y", "SALES", "x -a [dbaccount] y"},
        {"x } {-a [DBACCOUNT]} y", "", "x } {-a } y"},
        {"{[DBACCOUNT]} and {[DBACCOUNT]}", "A", "A and A"},
        {"{[DBACCOUNT]} and {[DBACCOUNT]}", "", " and "},
        {"{[DBUSERNAME] [DBACCOUNT]}", "A", ""},
        {"{a{[DBACCOUNT]}b}", "A", "aAb"},
    };
    // Each case builds its own record, so an account set by one case never leaks into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        dbParams p = params_with(c.command);
        copy_string("/opt/db/bin", p.dbBinary, sizeof p.dbBinary);
        copy_string(c.account, p.dbAccount, sizeof p.dbAccount);
        char out[10240];
        // A result of 1 means the command was built whole; the 10240-byte buffer leaves every case
        // room to fit.
        ASSERT_EQ(build_db_command(out, sizeof out, &p, "CMD"), 1);
        EXPECT_STREQ(out, c.expected);
    }
}

// The braces come in through the account's value, which is filled after sections are resolved, so
// they reach the output as plain text.
TEST(Templates, BracesInValuesNeverFormSections) {
    dbParams p = params_with("run [DBACCOUNT]");
    copy_string("{x}", p.dbAccount, sizeof p.dbAccount);
    char out[256];
    ASSERT_EQ(build_db_command(out, sizeof out, &p, nullptr), 1);
    EXPECT_STREQ(out, "run {x}");
}

// Each refusal returns 0: an empty command, a null or zero-sized output, or a null record. In the
// first case the buffer still holds "before", so nothing was written to it.
TEST(Templates, EmptyCommandLeavesTheOutputAlone) {
    dbParams p = params_with("");
    char out[32] = "before";
    EXPECT_EQ(build_db_command(out, sizeof out, &p, "x"), 0);
    EXPECT_STREQ(out, "before");
    EXPECT_EQ(build_db_command(nullptr, 32, &p, "x"), 0);
    EXPECT_EQ(build_db_command(out, 0, &p, "x"), 0);
    EXPECT_EQ(build_db_command(out, sizeof out, nullptr, "x"), 0);
}

// Fields hold tags of their own to show the filling order. The working folder's [DBACCTPATH] is
// filled, so that tag comes later. The VME value's [DBBINARY] stays, so that tag came earlier.
TEST(Templates, TagsInOrderAndPackageTags) {
    dbParams p = params_with("");
    copy_string("/opt/db", p.dbAcctPath, sizeof p.dbAcctPath);
    copy_string("[DBACCTPATH]/work", p.dbWorkingDir, sizeof p.dbWorkingDir);
    copy_string("pw", p.dbPassword, sizeof p.dbPassword);
    copy_string("u-[DBACCOUNT]", p.dbUsername, sizeof p.dbUsername);
    copy_string("SALES", p.dbAccount, sizeof p.dbAccount);
    copy_string("[DBBINARY]", p.dbVME, sizeof p.dbVME);
    struct Case {
        const char* text;
        const char* package;
        const char* dm_password;
        const char* expected;
    };
    // The DM and package tags are kept while no package is given. Once a package is given, an
    // absent DM password becomes empty, and [PACKAGE_FOLDER] turns backslashes into slashes. An
    // unknown tag stays without failing the call, and a null command line fills [DBCMDLINE] with
    // nothing.
    const Case cases[] = {
        // A value is searched for the later tags, never for the earlier ones.
        {"[DBWORKINGDIR]", nullptr, nullptr, "/opt/db/work"},
        {"[DBUSERNAME]", nullptr, nullptr, "u-SALES"},
        {"[DBVME]", nullptr, nullptr, "[DBBINARY]"},
        {"[DM_USERNAME][DM_PASSWORD][DM_ACCT_NAME][DM_ACCT_PASS][DB_PACKAGE][PACKAGE_FOLDER]", nullptr, nullptr,
         "[DM_USERNAME][DM_PASSWORD][DM_ACCT_NAME][DM_ACCT_PASS][DB_PACKAGE][PACKAGE_FOLDER]"},
        {"<[DM_PASSWORD]>", "c:\\pkg\\db", nullptr, "<>"},
        {"[PACKAGE_FOLDER] [DB_PACKAGE] [DM_PASSWORD]", "c:\\pkg\\db", "secret", "c:/pkg/db c:\\pkg\\db secret"},
        {"[DBPASSWORD] [UNKNOWN] [DBCMDLINE]", nullptr, nullptr, "pw [UNKNOWN] "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 2049 bytes gives every case room, so a result of 0 here would be a real failure and not
        // a lack of space.
        char text[2049];
        copy_string(c.text, text, sizeof text);
        ASSERT_EQ(substitute_db_tags(text, sizeof text, &p, c.package, nullptr, c.dm_password, nullptr, nullptr,
                                     nullptr),
                  1);
        EXPECT_STREQ(text, c.expected);
    }
}

// The command line carries the client's text: it is never searched for a tag.
TEST(Templates, CommandLineComesLastAndStaysAsGiven) {
    dbParams p = params_with("");
    copy_string("pw", p.dbPassword, sizeof p.dbPassword);
    copy_string("[DBCMDLINE]", p.dbAccount, sizeof p.dbAccount);
    // The account's value is "[DBCMDLINE]", so after the account the text reads "[DBCMDLINE]
    // [DBPASSWORD]". The password is filled next, and the command line goes in last, its own tags
    // untouched.
    char text[256] = "[DBACCOUNT] [DBPASSWORD]";
    ASSERT_EQ(substitute_db_tags(text, sizeof text, &p, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 "WSK.INIT app/x [DBPASSWORD] [DBCMDLINE]"),
              1);
    EXPECT_STREQ(text, "WSK.INIT app/x [DBPASSWORD] [DBCMDLINE] pw");
}

// With no text the call returns 0 but still fills dbBinaryShort from dbBinary. Changing dbBinary
// afterwards has no effect, because [DBBINARY] keeps the short form made the first time.
TEST(Templates, ShortFormsAreFilledOnceEvenWithoutText) {
    dbParams p = params_with("");
    copy_string("/no/such/file", p.dbBinary, sizeof p.dbBinary);
    EXPECT_EQ(substitute_db_tags(nullptr, 10, &p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(p.dbBinaryShort, "/no/such/file");
    copy_string("/other", p.dbBinary, sizeof p.dbBinary);
    char text[64] = "[DBBINARY]";
    substitute_db_tags(text, sizeof text, &p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_STREQ(text, "/no/such/file");
}

// The 40-byte account cannot fit a 32-byte text. Its tag stays, the later [DBVME] is still filled,
// and the 0 tells the caller not to use the text. "[DBVME] [DBVME]" becomes "v v", which fits, so
// the same call returns 1.
TEST(Templates, ReplacementsThatDoNotFitAreLeftOut) {
    dbParams p = params_with("");
    copy_string(std::string(40, 'A').c_str(), p.dbAccount, sizeof p.dbAccount);
    copy_string("v", p.dbVME, sizeof p.dbVME);
    char text[32];
    copy_string("[DBACCOUNT] [DBVME]", text, sizeof text);
    // The text keeps a tag: the caller is told not to use it.
    EXPECT_EQ(substitute_db_tags(text, sizeof text, &p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(text, "[DBACCOUNT] v");
    copy_string("[DBVME] [DBVME]", text, sizeof text);
    EXPECT_EQ(substitute_db_tags(text, sizeof text, &p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

// The query is 2,500 bytes of a to z repeated, in a 4096-byte buffer. The default handler "home"
// is what the HOME case of the command-line test drops from the program path.
struct CmdlineFixture : ::testing::Test {
    std::unique_ptr<httpRequest> req = std::make_unique<httpRequest>();
    std::unique_ptr<httpResponse> resp = std::make_unique<httpResponse>();
    std::string query;
    void SetUp() override {
        Config c;
        copy_string("home", c.default_handler, sizeof c.default_handler);
        req->conf = std::make_shared<const Config>(c);
        init_request(req.get(), resp.get());
        copy_string("app", req->handler_name, sizeof req->handler_name);
        copy_string("page", req->resource_name, sizeof req->resource_name);
        copy_string("1234567", req->unique_id, sizeof req->unique_id);
        for (int i = 0; i < 2500; ++i) query += static_cast<char>('a' + i % 26);
        req->new_query(4096);
        copy_string(query.c_str(), req->query_string(), req->query_capacity);
    }
};

// A command, folder or variable that does not fit once its tags are filled
// fails the run, named with the handler, the key and the bound; the command
// is never run with a tag left in it.
TEST_F(CmdlineFixture, SettingsThatDoNotFitFailTheRun) {
    // Each path is 1,005 bytes. It fits a 1,024-byte folder once, but two of them, 2,011 bytes
    // with the slash, do not.
    const std::string long_path = "/tmp/" + std::string(1000, 'p');
    struct Case {
        const char* name;
        const char* command;
        const char* working_dir;
        const char* env_vars;
        const char* key;  // null: the run is prepared
        int bound;
    } cases[] = {
        {"fits", "run [DBCMDLINE]", "[DBACCTPATH]", "A=[DBACCTPATH]", nullptr, 0},
        {"command line", "[DBACCTPATH] [DBACCTPATH] [DBACCTPATH] [DBACCTPATH] [DBACCTPATH] [DBACCTPATH] "
                         "[DBACCTPATH] [DBACCTPATH] [DBACCTPATH] [DBCMDLINE]", "", "", "dbCommand", 10240},
        {"working folder", "run", "[DBACCTPATH]/[DBACCTPATH]", "", "dbWorkingDir", 1024},
        {"variable", "run", "", "A=[DBACCTPATH],B=[DBACCTPATH][DBACCTPATH]", "dbEnvVars", 1024},
    };
    for (const Case& c : cases) {
        dbParams p = params_with(c.command);
        // In the command-line case, nine paths and their spaces take 9,054 bytes. The "WSK.INIT
        // app/page 1234567-1-3 " head and the 2,500-byte query then pass the 10,240 bound.
        p.maxRequest = 4096;  // the whole query of 2,500 bytes in one command line
        copy_string(long_path.c_str(), p.dbAcctPath, sizeof p.dbAcctPath);
        copy_string(c.working_dir, p.dbWorkingDir, sizeof p.dbWorkingDir);
        copy_string(c.env_vars, p.dbEnvVars, sizeof p.dbEnvVars);
        // The message is cleared so each case checks only what its own run wrote.
        req->message[0] = '\0';
        char command[10240];
        dbRunSetting setting;
        // The arguments "1" and "3" become the "-1-3" after the unique id. A failure returns -1
        // with a message starting with the handler, key and bound. A success leaves no '[' in the
        // command and no message.
        const int result = prepare_db_command(&p, command, sizeof command, "1", "3", 1, 1, req.get(), &setting);
        EXPECT_EQ(result, c.key ? -1 : 1) << c.name;
        if (c.key) {
            const std::string expected = std::string("mod_kxconnector Handler \"app\": ") + c.key +
                                         " does not fit in " + std::to_string(c.bound) + " bytes";
            EXPECT_EQ(std::string(req->message).rfind(expected, 0), 0u) << c.name << ": " << req->message;
        } else {
            EXPECT_EQ(std::string(command).find('['), std::string::npos) << c.name;
            EXPECT_STREQ(req->message, "") << c.name;
        }
    }
}

// With maxRequest 1024, piece 2 carries bytes 1024 to 2047 and piece 3 the remaining 452 bytes.
// Piece 4 lies past the end and carries nothing. A var-mode argument of 0 puts "%%" in place of
// any text.
TEST_F(CmdlineFixture, ChunksAndStdinForm) {
    dbParams p = params_with("x");
    char out[10240];
    build_db_cmdline(&p, out, sizeof out, "2", "3", 1, req.get());
    EXPECT_EQ(std::string(out), "WSK.INIT app/page 1234567-2-3 " + query.substr(1024, 1024));
    build_db_cmdline(&p, out, sizeof out, "3", "3", 1, req.get());
    EXPECT_EQ(std::string(out), "WSK.INIT app/page 1234567-3-3 " + query.substr(2048));
    build_db_cmdline(&p, out, sizeof out, "4", "3", 1, req.get());
    EXPECT_STREQ(out, "WSK.INIT app/page 1234567-4-3 ");
    build_db_cmdline(&p, out, sizeof out, "2", "3", 0, req.get());
    EXPECT_STREQ(out, "WSK.INIT app/page 1234567-2-3 %%");
    // A handler name matching the default "home" apart from case is left out of the program path.
    copy_string("HOME", req->handler_name, sizeof req->handler_name);
    build_db_cmdline(&p, out, sizeof out, "1", "1", 0, req.get());
    EXPECT_STREQ(out, "WSK.INIT page 1234567-1-1 %%");
    // With the query buffer emptied, even piece 1 carries no text.
    req->query_buffer.clear();
    build_db_cmdline(&p, out, sizeof out, "1", "1", 1, req.get());
    EXPECT_STREQ(out, "WSK.INIT page 1234567-1-1 ");
}

// Brackets in the resource name are copied as written; none of them is treated as a tag.
TEST_F(CmdlineFixture, TagsInTheResourceReachTheProgramAsWritten) {
    dbParams p = params_with("x");
    const char* resources[] = {"[SEQ]", "[START.PGM]x[SEQ]", "[UNIQUEID][CNT][VAR.STRING]", "[DBPROGRAM]"};
    for (const char* resource : resources) {
        copy_string(resource, req->resource_name, sizeof req->resource_name);
        char out[10240];
        build_db_cmdline(&p, out, sizeof out, "2", "3", 0, req.get());
        EXPECT_EQ(std::string(out), "WSK.INIT app/" + std::string(resource) + " 1234567-2-3 %%");
    }
}

// Shell characters and backslashes pass, because the name stays one argument. Space, tab, double
// quote, control bytes and DEL are refused.
TEST(Templates, ProgramNamesThatStayOneArgument) {
    const char* good[] = {"page", ";", "|", "$(id)", "`id`", "*", "a\\b", "[SEQ]"};
    const char* bad[] = {"a b", "a\tb", "a\"b", "a\x01" "b", "a\x7f"};
    for (const char* g : good) EXPECT_EQ(is_safe_program_name(g), 1) << g;
    for (const char* b : bad) EXPECT_EQ(is_safe_program_name(b), 0) << b;
}

}  // namespace
