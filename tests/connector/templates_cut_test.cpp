// Optional sections of a command template: a section is kept or dropped
// whole, whatever its length, and a text that does not fit is never run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/connector.h"
#include "core/records.h"
#include "core/strings.h"

namespace {

TEST(OptionalSections, ALongSectionIsKeptOrDroppedWhole) {
    const std::string tail(1100, 'x');
    struct Case {
        const char* name;
        std::string text;
        const char* account;
        std::string expected;
    } cases[] = {
        {"long section kept", "run {-a [DBACCOUNT] " + tail + "} end", "SALES", "run -a [DBACCOUNT] " + tail + " end"},
        {"long section dropped", "run {-a [DBACCOUNT] " + tail + "} end", "", "run  end"},
        {"tag past 1023 bytes kept", "run {" + tail + " [DBACCOUNT]} end", "SALES", "run " + tail + " [DBACCOUNT] end"},
        {"tag past 1023 bytes dropped", "run {" + tail + " [DBACCOUNT]} end", "", "run  end"},
        {"short section", "run {-a [DBACCOUNT]} end", "", "run  end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dbParams p{};
        copy_string(c.account, p.dbAccount, sizeof p.dbAccount);
        std::vector<char> text(4096, '\0');
        copy_string(c.text.c_str(), text.data(), static_cast<int>(text.size()));
        EXPECT_EQ(resolve_optional_sections(text.data(), static_cast<int>(text.size()), &p, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr),
                  1);
        EXPECT_EQ(std::string(text.data()), c.expected);
    }
}

TEST(OptionalSections, ATextLongerThanItsCapacityIsRefusedUntouched) {
    dbParams p{};
    const std::string planted = "run {-a [DBACCOUNT]} " + std::string(40, 'y');
    std::vector<char> text(planted.begin(), planted.end());
    text.push_back('\0');
    EXPECT_EQ(resolve_optional_sections(text.data(), 16, &p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(text.data()), planted);
}

// The command of a request is built whole or not at all: a dbCommand longer
// than the command's buffer never runs as its head.
TEST(OptionalSections, ACommandLongerThanItsBufferIsNotBuilt) {
    dbParams p{};
    copy_string("/bin/prog {-a [DBACCOUNT]} [DBCMDLINE] and more words", p.dbCommand, sizeof p.dbCommand);
    copy_string("SALES", p.dbAccount, sizeof p.dbAccount);
    char out[24];
    EXPECT_EQ(build_db_command(out, sizeof out, &p, "X"), 0);
    char whole[256];
    ASSERT_EQ(build_db_command(whole, sizeof whole, &p, "X"), 1);
    EXPECT_STREQ(whole, "/bin/prog -a SALES X and more words");
}

}  // namespace
