// Reading, appending and asking what a path names, as the console's pages do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "support/server_harness.h"

namespace {

TEST(Files, AppendMakesTheFileAndAddsAtItsEnd) {
    kxtest::TempDir dir{"files"};
    const std::string path = dir.path + "/main.conf";
    const mode_t old_mask = ::umask(022);
    EXPECT_EQ(append_file(path.c_str(), "one\n", 4), 0);
    ::umask(old_mask);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(append_file(path.c_str(), "two\n", 4), 0);
    EXPECT_EQ(kxtest::read_file(path), "one\ntwo\n");
    EXPECT_EQ(append_file((dir.path + "/missing/x.conf").c_str(), "x", 1), ENOENT);
}

TEST(Files, ReadsRegularFilesOnly) {
    kxtest::TempDir dir{"files"};
    const std::string file = dir.path + "/handler.conf";
    const std::string link = dir.path + "/link.conf";
    std::string big(20000, 'x');  // more than one read
    big += "end";
    ASSERT_TRUE(kxtest::write_file(file, big));
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    struct Case {
        std::string path;
        int result;
    };
    const Case cases[] = {
        {file, 0},
        {link, ELOOP},  // never followed
        {dir.path, EINVAL},
        {dir.path + "/none", ENOENT},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(read_regular_file(c.path.c_str(), &text), c.result) << c.path;
        if (c.result == 0) {
            EXPECT_EQ(text, big);
        }
    }
}

TEST(Files, PathKinds) {
    kxtest::TempDir dir{"files"};
    const std::string file = dir.path + "/f";
    ASSERT_TRUE(kxtest::write_file(file, "x"));
    EXPECT_EQ(path_kind(file.c_str()), PATH_FILE);
    EXPECT_EQ(path_kind(dir.path.c_str()), PATH_FOLDER);
    EXPECT_EQ(path_kind("/dev/null"), PATH_OTHER);
    errno = 0;
    EXPECT_EQ(path_kind((dir.path + "/none").c_str()), PATH_MISSING);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Files, ReplaceableOnlyWhenLeftWritable) {
    kxtest::TempDir dir{"files"};
    const std::string open_file = dir.path + "/open.conf";
    const std::string locked = dir.path + "/locked.conf";
    const std::string link = dir.path + "/link.conf";
    ASSERT_TRUE(kxtest::write_file(open_file, "x"));
    ASSERT_TRUE(kxtest::write_file(locked, "x"));
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    ASSERT_EQ(::symlink(open_file.c_str(), link.c_str()), 0);
    EXPECT_EQ(replaceable_file_status(open_file.c_str()), 0);
    EXPECT_EQ(replaceable_file_status(locked.c_str()), EACCES);  // for root as well
    EXPECT_EQ(replaceable_file_status(link.c_str()), ELOOP);
    EXPECT_EQ(replaceable_file_status((dir.path + "/none").c_str()), ENOENT);
}

}  // namespace
