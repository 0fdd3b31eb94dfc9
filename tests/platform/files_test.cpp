// Files and folders: reading, appending and asking what a path names, as the
// console's pages do; the unit file's writer and checks; the member outputs of
// an archive being extracted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/io.h"
#include "support/server_harness.h"

namespace {

TEST(Files, AppendMakesTheFileAndAddsAtItsEnd) {
    kxtest::TempDir dir{"files"};
    const std::string path = dir.path + "/main.conf";
    // The mask is fixed at 022 so the mode checked below does not depend on the mask the test
    // runner was started with; the old mask goes back right after the call that creates the file,
    // before any assertion can end the test.
    const mode_t old_mask = ::umask(022);
    EXPECT_EQ(append_file(path.c_str(), "one\n", 4), 0);
    ::umask(old_mask);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The second call must add after the first bytes rather than replace them, so the file ends as
    // "one\ntwo\n".
    EXPECT_EQ(append_file(path.c_str(), "two\n", 4), 0);
    EXPECT_EQ(kxtest::read_file(path), "one\ntwo\n");
    errno = 0;
    // A missing parent folder is not created: the call fails with -1 and errno ENOENT.
    EXPECT_EQ(append_file((dir.path + "/missing/x.conf").c_str(), "x", 1), -1);
    EXPECT_EQ(errno, ENOENT);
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
        int error;  // 0: read
    };
    // Each path that fails names the errno expected: a link is refused with ELOOP, a folder with
    // EINVAL, and an absent name with ENOENT.
    const Case cases[] = {
        {file, 0},
        {link, ELOOP},  // never followed
        {dir.path, EINVAL},
        {dir.path + "/none", ENOENT},
    };
    for (const Case& c : cases) {
        std::string text;
        // errno is cleared before each call so a value left by an earlier step cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(read_regular_file(c.path.c_str(), &text), c.error == 0 ? 0 : -1) << c.path;
        if (c.error == 0) {
            EXPECT_EQ(text, big);
        } else {
            EXPECT_EQ(errno, c.error) << c.path;
        }
    }
}

// The third argument allows one link to be followed, but the target must still be a regular file:
// a link to a folder gives EINVAL, and a dangling link gives ENOENT.
TEST(Files, ReadsThroughALinkOnlyWhenAskedTo) {
    kxtest::TempDir dir{"files"};
    const std::string file = dir.path + "/page.html";
    const std::string link = dir.path + "/link.html";
    const std::string folder_link = dir.path + "/folder";
    const std::string dangling = dir.path + "/dangling";
    ASSERT_TRUE(kxtest::write_file(file, "<p>page</p>"));
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink(dir.path.c_str(), folder_link.c_str()), 0);
    ASSERT_EQ(::symlink((dir.path + "/none").c_str(), dangling.c_str()), 0);
    const struct {
        std::string path;
        int error;  // 0: read
    } cases[] = {
        {file, 0},
        {link, 0},
        {folder_link, EINVAL},
        {dangling, ENOENT},
    };
    for (const auto& c : cases) {
        // The string starts as "before:" so the check shows that read_regular_file appends to what
        // the string holds. For example, "<p>page</p>" gives "before:<p>page</p>".
        std::string text = "before:";
        errno = 0;
        EXPECT_EQ(read_regular_file(c.path.c_str(), &text, true), c.error == 0 ? 0 : -1) << c.path;
        if (c.error == 0) {
            EXPECT_EQ(text, "before:<p>page</p>") << c.path;
        } else {
            EXPECT_EQ(errno, c.error) << c.path;
        }
    }
}

TEST(Files, CurrentFolderIsWhereRelativePathsStart) {
    kxtest::TempDir dir{"files"};
    ASSERT_TRUE(kxtest::write_file(dir.path + "/marker", "here"));
    // The working folder is saved here and restored before any assertion on the results. A failed
    // assertion therefore cannot leave the process inside the temporary folder that is removed
    // afterwards.
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof(before)), nullptr);
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    char folder[4096];
    const int result = current_folder(folder, sizeof(folder));
    char small[4];
    errno = 0;
    // Four bytes cannot hold the temporary path, so the call must fail with ERANGE rather than
    // hand back a shortened path. errno is copied at once, before chdir can change it.
    const int cut = current_folder(small, sizeof(small));
    const int cut_errno = errno;
    ASSERT_EQ(::chdir(before), 0);
    ASSERT_EQ(result, 0);
    // The reported folder is checked by reading the marker through it, so another spelling of the
    // same folder still passes.
    EXPECT_EQ(kxtest::read_file(std::string(folder) + "/marker"), "here");
    EXPECT_EQ(cut, -1);  // never a cut path
    EXPECT_EQ(cut_errno, ERANGE);
}

TEST(Files, PathKinds) {
    kxtest::TempDir dir{"files"};
    const std::string file = dir.path + "/f";
    ASSERT_TRUE(kxtest::write_file(file, "x"));
    EXPECT_EQ(path_kind(file.c_str()), PATH_FILE);
    EXPECT_EQ(path_kind(dir.path.c_str()), PATH_FOLDER);
    // /dev/null is neither a regular file nor a folder, so it stands for PATH_OTHER.
    EXPECT_EQ(path_kind("/dev/null"), PATH_OTHER);
    errno = 0;
    // A missing path is a result of its own, not an error code, yet errno still carries ENOENT.
    EXPECT_EQ(path_kind((dir.path + "/none").c_str()), PATH_MISSING);
    EXPECT_EQ(errno, ENOENT);
}

// The record holds what stat says, for a path and for a descriptor alike.
TEST(Files, InfoTellsKindSizeIdentityAndTimes) {
    kxtest::TempDir dir{"files"};
    const std::string file = dir.path + "/f";
    const std::string link = dir.path + "/link";
    ASSERT_TRUE(kxtest::write_file(file, "twelve bytes"));
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const struct {
        std::string path;
        int kind;
        std::string stat_path;  // what the record must match (links followed)
    } cases[] = {
        {file, PATH_FILE, file},
        {link, PATH_FILE, file},
        {dir.path, PATH_FOLDER, dir.path},
        {"/dev/null", PATH_OTHER, "/dev/null"},
    };
    for (const auto& c : cases) {
        struct stat st;
        ASSERT_EQ(::stat(c.stat_path.c_str(), &st), 0);
        fileInfo by_path;
        ASSERT_EQ(file_info(c.path.c_str(), &by_path), 0) << c.path;
        fileInfo by_descriptor;
        // Each case, the folder included, is opened read-only so descriptor_info is checked on
        // every kind. Its record must match the stat of the link's target, just as the record by
        // path does.
        const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.path;
        EXPECT_EQ(descriptor_info(fd, &by_descriptor), 0) << c.path;
        ::close(fd);
        for (const fileInfo& info : {by_path, by_descriptor}) {
            EXPECT_EQ(info.kind, c.kind) << c.path;
            EXPECT_EQ(info.size, static_cast<long long>(st.st_size)) << c.path;
            EXPECT_EQ(info.device, static_cast<unsigned long long>(st.st_dev)) << c.path;
            EXPECT_EQ(info.inode, static_cast<unsigned long long>(st.st_ino)) << c.path;
            EXPECT_EQ(info.modified_s, static_cast<long long>(st.st_mtim.tv_sec)) << c.path;
            EXPECT_EQ(info.modified_ns, st.st_mtim.tv_nsec) << c.path;
            EXPECT_EQ(info.changed_s, static_cast<long long>(st.st_ctim.tv_sec)) << c.path;
            EXPECT_EQ(info.changed_ns, st.st_ctim.tv_nsec) << c.path;
        }
    }
    fileInfo written;
    ASSERT_EQ(file_info(file.c_str(), &written), 0);
    // "twelve bytes" is 12 characters, and write_file adds nothing to them.
    EXPECT_EQ(written.size, 12);

    // Failures leave the record as it was.
    fileInfo untouched;
    // The size of 77 marks the record. Both failing calls below must leave it, and the kind must
    // keep its default of PATH_MISSING, since the test never sets the kind.
    untouched.size = 77;
    errno = 0;
    EXPECT_EQ(file_info((dir.path + "/none").c_str(), &untouched), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(descriptor_info(-1, &untouched), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(untouched.size, 77);
    EXPECT_EQ(untouched.kind, PATH_MISSING);
}

TEST(Files, ReplaceableOnlyWhenLeftWritable) {
    kxtest::TempDir dir{"files"};
    const std::string open_file = dir.path + "/open.conf";
    const std::string locked = dir.path + "/locked.conf";
    const std::string link = dir.path + "/link.conf";
    ASSERT_TRUE(kxtest::write_file(open_file, "x"));
    ASSERT_TRUE(kxtest::write_file(locked, "x"));
    // With the mode set to 0444, no write permission is left on the file, and
    // replaceable_file_status refuses it.
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    ASSERT_EQ(::symlink(open_file.c_str(), link.c_str()), 0);
    EXPECT_EQ(replaceable_file_status(open_file.c_str()), 0);
    const struct {
        std::string path;
        int error;
    } refused[] = {
        {locked, EACCES},  // for root as well
        {link, ELOOP},
        {dir.path + "/none", ENOENT},
    };
    for (const auto& c : refused) {
        errno = 0;
        EXPECT_EQ(replaceable_file_status(c.path.c_str()), -1) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
}

TEST(Files, WritableFolderIsAFolderWeMayWriteIn) {
    kxtest::TempDir dir{"files"};
    const std::string file = dir.path + "/plain";
    // write_new_file makes a plain file so writable_folder can be shown refusing a path that
    // exists but is not a folder.
    ASSERT_EQ(write_new_file(file.c_str(), "x", 1, 0644), 0);
    struct Case {
        std::string path;
        int result;
        int error;
    } cases[] = {
        {dir.path, 0, 0},
        {file, -1, ENOTDIR},
        {dir.path + "/absent", -1, ENOENT},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(writable_folder(c.path.c_str()), c.result) << c.path;
        // errno is only compared on failure; a success says nothing about errno.
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error) << c.path;
        }
    }
}

TEST(Files, NewFileIsWrittenOnceAndNeverOverAnother) {
    kxtest::TempDir dir{"files"};
    const std::string path = dir.path + "/unit";
    ASSERT_EQ(write_new_file(path.c_str(), "first\n", 6, 0644), 0);
    EXPECT_EQ(kxtest::read_file(path), "first\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);  // the umask may take bits away, never add
    errno = 0;
    // A second write to the same name fails with EEXIST, and the first contents stay as they were.
    EXPECT_EQ(write_new_file(path.c_str(), "second\n", 7, 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(kxtest::read_file(path), "first\n");
    // entry_exists gives 0 while the name is present and -1 once remove_file has taken it away.
    EXPECT_EQ(entry_exists(path.c_str()), 0);
    EXPECT_EQ(remove_file(path.c_str()), 0);
    EXPECT_EQ(entry_exists(path.c_str()), -1);
}

TEST(Files, OutputAtANameTakesOnlyRegularFilesAndNeverWaits) {
    kxtest::TempDir dir{"files"};
    // fdOwner holds each descriptor so it is closed when the owner goes out of scope, including
    // the ones opened in the loop below.
    const fdOwner folder(open_folder(dir.path.c_str()));
    ASSERT_GE(folder.get(), 0);
    ASSERT_EQ(write_new_file((dir.path + "/old").c_str(), "old bytes", 9, 0644), 0);
    ASSERT_EQ(mkfifo((dir.path + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(make_folder_at(folder.get(), "sub"), 0);
    // The link target is relative, so it names "old" in the same folder.
    ASSERT_EQ(symlink("old", (dir.path + "/link").c_str()), 0);
    struct Case {
        const char* name;
        bool opened;
        bool special;
    } cases[] = {
        {"new", true, false},
        {"old", true, false},   // emptied
        {"pipe", false, true},  // a FIFO with no reader would hold the caller
        {"sub", false, false},
        {"link", false, false},
    };
    for (const Case& c : cases) {
        bool special = false;
        // The flag is set only for the FIFO. A folder or a link is refused without it, and for a
        // regular file it stays false.
        const fdOwner out(open_output_file_at(folder.get(), c.name, &special));
        EXPECT_EQ(out.get() >= 0, c.opened) << c.name;
        EXPECT_EQ(special, c.special) << c.name;
    }
    EXPECT_EQ(kxtest::read_file(dir.path + "/old"), "");
    // open_folder_at gives -1 for the link, while a real subfolder opens.
    EXPECT_EQ(open_folder_at(folder.get(), "link"), -1);
    const fdOwner sub(open_folder_at(folder.get(), "sub"));
    EXPECT_GE(sub.get(), 0);
}

}  // namespace

// A folder goes with everything in it; a link inside goes as a link, and
// what it points to stays.
TEST(Files, RemoveTreeTakesTheFolderButNotWhatALinkNames) {
    kxtest::TempDir dir("remove-tree");
    const std::string outside = dir.path + "/outside.txt";
    ASSERT_TRUE(kxtest::write_file(outside, "kept"));
    const std::string tree = dir.path + "/tree";
    ASSERT_TRUE(kxtest::write_file(tree + "/a/b/file.txt", "gone"));
    // One link names a file outside the tree, and the other names the folder that holds the tree
    // itself. If either were followed, outside.txt would be removed, and the check below on its
    // contents would fail.
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path.c_str(), (tree + "/folder-link").c_str()), 0);
    EXPECT_EQ(remove_tree(tree.c_str()), 0);
    EXPECT_EQ(path_kind(tree.c_str()), PATH_MISSING);
    EXPECT_EQ(kxtest::read_file(outside), "kept");
    // Nothing there is no failure.
    EXPECT_EQ(remove_tree(tree.c_str()), 0);
}
