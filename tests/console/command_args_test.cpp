// Commands filled one argument at a time: what the process layer splits
// back is each argument as filled, whatever bytes a value holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "platform/process.h"

namespace {

// Fills every "[V]" of an argument with value.
std::function<bool(std::string*)> filler(const std::string& value) {
    return [value](std::string* argument) {
        for (std::size_t at = argument->find("[V]"); at != std::string::npos; at = argument->find("[V]", at + value.size()))
            argument->replace(at, 3, value);
        return true;
    };
}

}  // namespace

TEST(CommandArguments, EachValueStaysInsideItsArgumentWhole) {
    struct Case {
        std::string template_text;
        std::string value;
        std::vector<std::string> arguments;
    } cases[] = {
        {"prog -p[V] end", "x -c EVIL", {"prog", "-px -c EVIL", "end"}},
        {"prog -p[V] end", "pa\"ss", {"prog", "-ppa\"ss", "end"}},
        {"prog [V] end", "a\\", {"prog", "a\\", "end"}},
        {"prog [V] end", "a\\\\\"", {"prog", "a\\\\\"", "end"}},
        {"prog [V] end", "\\\"", {"prog", "\\\"", "end"}},
        {"prog [V] end", "\t\"\" \\n", {"prog", "\t\"\" \\n", "end"}},
        {"prog \"[V] and more\" end", "x\"y", {"prog", "x\"y and more", "end"}},
        {"prog C:\\dir\\[V] end", "f g", {"prog", "C:\\dir\\f g", "end"}},
        // An argument the template writes and a value leaves empty goes, as
        // the text would have it; one the template writes empty stays.
        {"prog [V] \"\" end", "", {"prog", "", "end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.template_text + " / " + c.value);
        std::string line;
        ASSERT_TRUE(fill_command_arguments(c.template_text.c_str(), filler(c.value), {}, 4096, &line));
        EXPECT_EQ(split_command_line(line.c_str()), c.arguments) << line;
    }
}

TEST(CommandArguments, CommandLineWordsAndBounds) {
    std::string line;
    ASSERT_TRUE(fill_command_arguments("prog -a[V] [DBCMDLINE]", filler("a b"), {"KXAPPS.INSTALLER", "/x y/KX"}, 1023,
                                       &line));
    EXPECT_EQ(split_command_line(line.c_str()),
              (std::vector<std::string>{"prog", "-aa b", "KXAPPS.INSTALLER", "/x y/KX"}));
    // Longer than the bound, or a value that did not fit: no line.
    EXPECT_FALSE(fill_command_arguments("prog [V]", filler(std::string(1020, 'v')), {}, 1023, &line));
    EXPECT_TRUE(fill_command_arguments("prog [V]", filler(std::string(1018, 'v')), {}, 1023, &line));
    EXPECT_FALSE(fill_command_arguments("prog [V]", [](std::string*) { return false; }, {}, 1023, &line));
}
