// The archive reader: header decoding, listing, extraction and its refusals,
// against archives made by GNU tar and by hand.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_harness.h"
#include "support/test_util.h"
#include "tools/tools.h"

// Members are written with designated initializers that name only what differs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using kxtest::capture_stdout;

// ---- hand-made archives ----

struct Member {
    // Copied into the 100-byte name field at offset 0; a longer name is cut at 100 bytes with no
    // NUL after it, which is how the long-name tests build the cut header name.
    std::string name;
    // Stored at offset 156 as the type byte; the default '0' makes a regular file member.
    char type = '0';
    std::string data;
    // Any other value goes into the size field as given, even when it differs from the data
    // written after the header. For example, a hard link declares 512 while carrying no data.
    long long size = -1;           // -1: data.size()
    // Written at offset 257, at most 8 bytes; the ustar tests pass the POSIX form so that the
    // prefix field is honoured.
    std::string magic = std::string("ustar  \0", 8);  // GNU; POSIX is "ustar\0" "00"
    // Copied to offset 345, at most 155 bytes; a ustar reader joins it before the name with a '/'.
    std::string prefix;
    // When set, the stored checksum is one more than the true sum, so the header fails its check
    // while every other field stays valid.
    bool bad_checksum = false;
    // When set, the octal size is overwritten by the base-256 form: a 0x80 marker byte followed by
    // the size in big-endian bytes.
    bool base256_size = false;
    // Copied to offset 157, at most 100 bytes.
    std::string linkname;
};

// Writes value as width-1 zero-padded octal digits followed by a NUL, the way tar stores numbers.
// For example, width 8 and 0644 give "0000644\0". The 32-byte buffer holds any 64-bit value in
// octal.
void put_octal(std::string& block, int offset, int width, long long value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%0*llo", width - 1, value);
    std::memcpy(&block[offset], text, static_cast<std::size_t>(width - 1));
    block[offset + width - 1] = '\0';
}

unsigned checksum_of(const std::string& block) {
    unsigned sum = 0;
    for (int i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? 32u : static_cast<unsigned char>(block[i]);
    return sum;
}

// Stores the sum as six octal digits, a NUL and a blank, the layout GNU tar writes. For example, a
// sum of 1234 is stored as "002322\0 ".
void set_checksum(std::string& block, unsigned sum) {
    char text[16];
    std::snprintf(text, sizeof(text), "%06o", sum);
    std::memcpy(&block[148], text, 6);
    block[154] = '\0';
    block[155] = ' ';
}

// Builds one 512-byte header with fixed mode 0644, uid and gid 1000 and a fixed mtime. Only the
// fields a Member names vary. The checksum is set last because it covers every other byte.
std::string header_block(const Member& m) {
    std::string block(512, '\0');
    std::memcpy(&block[0], m.name.data(), std::min<std::size_t>(m.name.size(), 100));
    put_octal(block, 100, 8, 0644);
    put_octal(block, 108, 8, 1000);
    put_octal(block, 116, 8, 1000);
    long long size = m.size >= 0 ? m.size : static_cast<long long>(m.data.size());
    put_octal(block, 124, 12, size);
    // The octal size is written first and then overwritten. Byte 124 gets 0x80, and the loop fills
    // bytes 135 down to 125 with the size's low byte first, so bytes 125..127 stay zero. For
    // example, size 1 ends as 0x80, ten zero bytes, then 0x01.
    if (m.base256_size) {
        block[124] = static_cast<char>(0x80);
        for (int i = 0; i < 11; i++) block[124 + 11 - i] = static_cast<char>(i < 8 ? (size >> (8 * i)) & 0xFF : 0);
    }
    put_octal(block, 136, 12, 1700000000);
    block[156] = m.type;
    std::memcpy(&block[157], m.linkname.data(), std::min<std::size_t>(m.linkname.size(), 100));
    std::memcpy(&block[257], m.magic.data(), std::min<std::size_t>(m.magic.size(), 8));
    std::memcpy(&block[345], m.prefix.data(), std::min<std::size_t>(m.prefix.size(), 155));
    // Computed only after the name, link, magic and prefix are in place; adding one for
    // bad_checksum makes the reader's comparison fail by exactly one.
    unsigned sum = checksum_of(block);
    set_checksum(block, m.bad_checksum ? sum + 1 : sum);
    return block;
}

// The header is followed by the data, padded with NULs to a whole block. For example, 700 data
// bytes give 512 + 700 + 324 = 1536 bytes. The padding follows data.size(), not the declared size.
std::string member_bytes(const Member& m) {
    std::string out = header_block(m) + m.data;
    if (m.data.size() % 512) out.append(512 - m.data.size() % 512, '\0');
    return out;
}

// Concatenates the members and, unless told not to, appends two zero blocks. Passing false lets a
// test cut the archive or append its own blocks.
std::string archive_of(const std::vector<Member>& members, bool end_blocks = true) {
    std::string out;
    for (const Member& m : members) out += member_bytes(m);
    if (end_blocks) out.append(1024, '\0');
    return out;
}

// Builds a pax record "LEN key=value\n" whose length counts its own digits, so the length is
// raised until digits plus body match. For key "size" and value "10": the body " size=10\n" is 9
// bytes, 10 fails (2+9=11), and 11 holds, giving "11 size=10\n".
std::string pax_record(const std::string& key, const std::string& value) {
    std::string body = " " + key + "=" + value + "\n";
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) length++;
    return std::to_string(length) + body;
}

// ---- running the entry points in this process ----

using Entry = int (*)(int, char**);

// args is taken by value so the pointers from data() stay valid for the whole call. argv ends with
// a null pointer and argc leaves it out. The entry runs inside capture_stdout, whose captured text
// is returned, and the exit code is stored only when result is given.
std::string run_entry(Entry entry, std::vector<std::string> args, int* result = nullptr) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return capture_stdout([&] {
        int rc = entry(static_cast<int>(argv.size()) - 1, argv.data());
        if (result) *result = rc;
    });
}

// Prepends a program name and the "unarchive" mode word, so options read as they would on a real
// command line.
std::string unarchive(const std::vector<std::string>& options, int* result = nullptr) {
    std::vector<std::string> args = {"kxappsvr", "unarchive"};
    args.insert(args.end(), options.begin(), options.end());
    return run_entry(unarchive_main, args, result);
}

// Bounded by the size of parent_dir, so a longer path is cut rather than overrunning the field.
void copy_parent(tarBall* tb, const std::string& path) {
    std::snprintf(tb->parent_dir, sizeof(tb->parent_dir), "%s", path.c_str());
}

// Uses lstat, so a symbolic link counts as present even when dangling, and a link is never
// followed to its target.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The closing lines every unarchive run prints: which mode ran and whether any error was met. The
// tests append one of these four to the expected member lines.
const std::string kExtracted = "\nArchive file was extracted successfully\n\n";
const std::string kListed = "\nArchive file was listed successfully\n\n";
const std::string kExtractErrors = "\nArchive file was extracted with errors\n\n";
const std::string kListErrors = "\nArchive file was listed with errors\n\n";

// Each test gets its own temporary folder holding the archive path and an empty "out" folder,
// which is the default extraction target.
struct TarTest : ::testing::Test {
    kxtest::TempDir dir{"tar"};
    std::string archive_path() const { return dir.path + "/a.tar"; }
    std::string out_dir() const { return dir.path + "/out"; }
    void SetUp() override {
        // An empty path means the temporary folder could not be made; stopping here keeps later
        // paths from landing at the root.
        ASSERT_FALSE(dir.path.empty());
        ASSERT_EQ(0, mkdir(out_dir().c_str(), 0755));
    }
    // Overwrites a.tar each time, so one test can try several archives in turn.
    void write_archive(const std::string& bytes) { ASSERT_TRUE(kxtest::write_file(archive_path(), bytes)); }
    // Without -l the tool runs in extract mode, as the option cases below show.
    std::string extract() { return unarchive({"-i", archive_path(), "-p", out_dir()}); }
    std::string list() { return unarchive({"-l", "-i", archive_path()}); }
};

// ---- octal fields and headers ----

// As GNU tar reads a number: blanks before it, then octal digits up to the
// first other byte.
TEST(TarOctal, ReadsDigitsUpToTheFirstOtherByte) {
    // Each case holds a raw field of the given width and the value tar_octal must return; fields
    // holding embedded NULs are built from adjacent literals.
    struct Case {
        const char* field;
        int width;
        long long value;
    } cases[] = {
        {"0000644\0", 8, 0644},
        {"    644 ", 8, 0644},
        {"00000001750\0", 12, 01750},
        {"1 2\0 3", 6, 01},        // a blank ends the number
        {"3\0\0\0\0\0\0\0\0\0" "7\0", 12, 3},  // so does a NUL: the 7 after it is no digit of it
        {"189", 3, 1},             // 8 and 9 are no octal digits
        {"77777777777\0", 12, 077777777777LL},  // above 32 bits: sizes are 64-bit
        {"\0\0\0\0", 4, 0},
    };
    // The failure message prints the field only up to its first NUL.
    for (const Case& c : cases)
        EXPECT_EQ(c.value, tar_octal(reinterpret_cast<const unsigned char*>(c.field), c.width)) << c.field;
    // is_octal_digit answers 1 or 0 rather than a bool, and treats a blank as no digit.
    EXPECT_EQ(1, is_octal_digit('0'));
    EXPECT_EQ(1, is_octal_digit('7'));
    EXPECT_EQ(0, is_octal_digit('8'));
    EXPECT_EQ(0, is_octal_digit(' '));
}

// The name's leading slashes and backslashes are stripped by the reader: "//\docs/readme.txt"
// decodes to "docs/readme.txt".
TEST(TarHeader, DecodesFieldsAndChecksum) {
    Member m;
    m.name = "//\\docs/readme.txt";
    m.data = std::string(700, 'x');
    std::string block = header_block(m);
    // The link name is written after the header was built, so the checksum must be computed again
    // on the next line or the header would be refused.
    std::memcpy(&block[157], "target", 6);
    set_checksum(block, checksum_of(block));
    tarHeader h;
    // A tarBall built with no arguments is enough to decode a header; it is released with delete.
    tarBall* tb = tarball_new(0, nullptr);
    ASSERT_NE(nullptr, tb);
    EXPECT_EQ(1, tar_read_header(reinterpret_cast<const unsigned char*>(block.data()), &h, tb));
    EXPECT_STREQ("docs/readme.txt", h.name);
    EXPECT_EQ(0644, h.mode);
    EXPECT_EQ(1000, h.uid);
    EXPECT_EQ(1000, h.gid);
    EXPECT_EQ(700, h.size);
    EXPECT_EQ(1700000000, h.mtime);
    EXPECT_EQ('0', h.typeflag);
    EXPECT_STREQ("target", h.linkname);

    // A changed checksum field no longer matches.
    block[150] = block[150] == '1' ? '2' : '1';
    EXPECT_EQ(0, tar_read_header(reinterpret_cast<const unsigned char*>(block.data()), &h, tb));
    delete tb;
}

// Two high bytes, the type 0xC8 and 0xE9 at offset 300, make a signed-char sum 2 × 256 = 512 lower
// than the unsigned one. Only the unsigned sum is accepted.
TEST(TarHeader, ChecksumIsOverUnsignedBytesAndTypeIsSigned) {
    Member m;
    m.name = "x";
    m.type = static_cast<char>(0xC8);
    std::string block = header_block(m);
    block[300] = static_cast<char>(0xE9);  // a high byte in the owner name
    unsigned unsigned_sum = checksum_of(block);
    int signed_sum = 0;
    // The same loop as checksum_of, but it reads each byte as signed char, so bytes of 0x80 and
    // above count negative.
    for (int i = 0; i < 512; i++) signed_sum += (i >= 148 && i < 156) ? 32 : static_cast<signed char>(block[i]);
    tarHeader h;
    set_checksum(block, static_cast<unsigned>(signed_sum));
    // A null tarBall is accepted when only the header is decoded.
    EXPECT_EQ(0, tar_read_header(reinterpret_cast<const unsigned char*>(block.data()), &h, nullptr));
    set_checksum(block, unsigned_sum);
    EXPECT_EQ(1, tar_read_header(reinterpret_cast<const unsigned char*>(block.data()), &h, nullptr));
    // The type byte is kept as a signed char: 0xC8 (200) reads as 200 - 256 = -56.
    EXPECT_EQ(-56, h.typeflag);
}

// The name field is filled with exactly 100 bytes and no NUL; the reader must still take all of
// them, so its name buffer needs room for a terminator beyond the field.
TEST(TarHeader, NameOfOneHundredCharactersIsTakenWhole) {
    Member m;
    m.name = std::string(99, 'n') + "z";
    std::string block = header_block(m);
    tarHeader h;
    ASSERT_EQ(1, tar_read_header(reinterpret_cast<const unsigned char*>(block.data()), &h, nullptr));
    EXPECT_EQ(m.name, std::string(h.name));
}

// ---- command line and opening ----

TEST(TarOptions, RecordsPathsAndSwitches) {
    // A 300-character value that shows the 256-character limits: -o is cut to 256, while -p and -i
    // are refused.
    std::string long_name(300, 'o');
    // Expected state of the tarBall after parsing: the target folder, the -o name and three mode
    // flags. -s sets both list and stdout, and the absence of -l leaves extract on.
    struct Case {
        std::vector<std::string> options;
        std::string parent_dir;
        std::string only;
        int extract, list, stdout_flag;
    } cases[] = {
        {{"-p", "/tmp/x/"}, "/tmp/x", "", 1, 0, 0},
        {{"-p", "/tmp/x//"}, "/tmp/x/", "", 1, 0, 0},
        {{"-l"}, "", "", 0, 1, 0},
        {{"-s", "-p", "/tmp"}, "/tmp", "", 0, 1, 1},
        {{"-l", "-o", long_name}, "", std::string(256, 'o'), 0, 1, 0},
        {{"-o", "a", "-o", "b.txt"}, "", "b.txt", 1, 0, 0},
        // The root keeps its separator; emptied it would read as a missing -p.
        {{"-p", "/"}, "/", "", 1, 0, 0},
        // A repeated option takes the last value, also after a refused one.
        {{"-p", "/" + long_name, "-i", "/" + long_name, "-p", "/tmp/y/", "-i", "a.tar"}, "/tmp/y", "", 1, 0, 0},
    };
    // Builds argv the same way run_entry does, but calls tarball_new directly so its fields can be
    // read.
    for (Case& c : cases) {
        std::vector<std::string> args = {"kxappsvr", "unarchive"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        tarBall* tb = tarball_new(static_cast<int>(argv.size()) - 1, argv.data());
        ASSERT_NE(nullptr, tb);
        std::string joined = ::testing::PrintToString(c.options);
        EXPECT_EQ(c.parent_dir, std::string(tb->parent_dir)) << joined;
        EXPECT_EQ(c.only, std::string(tb->only_do_file)) << joined;
        EXPECT_EQ(c.extract, tb->extract_flag) << joined;
        EXPECT_EQ(c.list, tb->list_flag) << joined;
        EXPECT_EQ(c.stdout_flag, tb->stdout_flag) << joined;
        // A refused long -p or -i that a later repeat replaces leaves no error behind.
        EXPECT_EQ(0, tb->error_flag) << joined;
        delete tb;
    }
}

// The target folder is checked before the archive, and in each check a missing path is reported
// before a wrong kind of path. A directory given as the archive passes stat and fails at fopen.
TEST_F(TarTest, OpeningFailuresAreReportedInOrder) {
    std::string file = dir.path + "/plain.txt";
    ASSERT_TRUE(kxtest::write_file(file, "x"));
    // An archive of only two zero blocks, so the last check passes.
    write_archive(archive_of({}));
    std::string missing = dir.path + "/missing";
    std::string too_long = dir.path + "/" + std::string(260, 'p');
    struct Case {
        std::vector<std::string> options;
        std::string error;
        // A reference to one of the ending constants, so each case only names which one ends its
        // output.
        const std::string& tail;
    } cases[] = {
        {{"-p", missing, "-i", archive_path()}, "Cannot stat: '" + missing + "'", kExtractErrors},
        {{"-p", file, "-i", archive_path()}, "'" + file + "' is not a directory.", kExtractErrors},
        {{"-p", out_dir(), "-i", missing}, "stat failed, cannot open archive file.", kExtractErrors},
        {{"-p", out_dir(), "-i", dir.path}, "fopen failed, cannot open archive file.", kExtractErrors},
        {{"-l", "-i", missing}, "stat failed, cannot open archive file.", kListErrors},
        // A path that would be cut names another place: refused.
        {{"-p", too_long, "-i", archive_path()}, "The path given with -p is longer than 256 characters.",
         kExtractErrors},
    };
    for (Case& c : cases) {
        int rc = -1;
        // Every failure is one ERROR line followed by the mode's error ending, with exit code 1.
        EXPECT_EQ("ERROR: " + c.error + "\n" + c.tail, unarchive(c.options, &rc))
            << ::testing::PrintToString(c.options);
        EXPECT_EQ(1, rc);
    }
    // In list mode no folder is needed or tested.
    EXPECT_EQ(kListed, unarchive({"-l", "-p", missing, "-i", archive_path()}));
}

// ---- archives made by GNU tar ----

struct GnuTarTest : TarTest {
    // Source tree that GNU tar archives; only the archive and out folder are read back.
    std::string src() const { return dir.path + "/src"; }
    // Sizes sit on both sides of the 512-byte block and the 1024-byte listing boundaries, plus one
    // multi-block file.
    std::vector<std::pair<std::string, std::size_t>> files = {
        {"docs/empty.txt", 0},   {"docs/s511.bin", 511},   {"docs/s512.bin", 512},
        {"docs/s513.bin", 513},  {"docs/s1024.bin", 1024}, {"docs/s1025.bin", 1025},
        {"docs/s2047.bin", 2047}, {"docs/s2048.bin", 2048}, {"top.txt", 20000},
    };
    // Deterministic bytes from 0 to 250 that differ per file through the seed (the file's index),
    // so a misplaced block would show as a mismatch.
    static std::string content(std::size_t size, std::size_t seed) {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; i++) s[i] = static_cast<char>((i * 7 + seed * 13) % 251);
        return s;
    }
    // Archives docs, its eight files, a symbolic link and top.txt in exactly that order;
    // --no-recursion keeps GNU tar from adding docs' contents a second time, so the listing order
    // is fixed.
    void SetUp() override {
        TarTest::SetUp();
        for (std::size_t i = 0; i < files.size(); i++)
            ASSERT_TRUE(kxtest::write_file(src() + "/" + files[i].first, content(files[i].second, i)));
        ASSERT_EQ(0, symlink("s511.bin", (src() + "/docs/link").c_str()));
        std::vector<std::string> argv = {"/usr/bin/tar", "--format=gnu", "--no-recursion", "-cf",
                                         archive_path(), "-C", src(), "docs"};
        // The first eight entries are the docs files; entry 8 is top.txt, added after the link.
        for (std::size_t i = 0; i < 8; i++) argv.push_back(files[i].first);
        argv.push_back("docs/link");
        argv.push_back("top.txt");
        kxtest::RunResult r = kxtest::run_program(argv);
        ASSERT_EQ(0, r.exit_code) << r.err;
    }
    // Sizes above 1024 are listed as whole kibibytes rounded down (1025 and 2047 give 1k, 20000
    // gives 19k); 1024 itself is printed in bytes. The link's type '2' is printed as its byte
    // value, 50.
    const std::string listing =
        "d docs/\n"
        "f docs/empty.txt (0)\n"
        "f docs/s511.bin (511)\n"
        "f docs/s512.bin (512)\n"
        "f docs/s513.bin (513)\n"
        "f docs/s1024.bin (1024)\n"
        "f docs/s1025.bin (1k)\n"
        "f docs/s2047.bin (1k)\n"
        "f docs/s2048.bin (2k)\n"
        "? docs/link\nUnsupported file type: 50\n"
        "f top.txt (19k)\n";
};

// Listing creates nothing under the target folder.
TEST_F(GnuTarTest, ListsEveryMemberWithItsSize) {
    EXPECT_EQ(listing + kListed, list());
    EXPECT_FALSE(exists(out_dir() + "/docs"));
}

// Every regular file must match its generated bytes exactly; the symbolic link is reported as
// unsupported and never created.
TEST_F(GnuTarTest, ExtractsFilesByteForByte) {
    EXPECT_EQ(listing + kExtracted, extract());
    for (std::size_t i = 0; i < files.size(); i++) {
        std::string path = out_dir() + "/" + files[i].first;
        EXPECT_TRUE(exists(path)) << path;
        EXPECT_EQ(content(files[i].second, i), kxtest::read_file(path)) << path;
    }
    EXPECT_FALSE(exists(out_dir() + "/docs/link"));
}

// In -s mode each file's bytes follow its listing line directly, and the run ends with the listing
// ending, not the extraction one.
TEST_F(GnuTarTest, StdoutModeEchoesDataAfterEachLine) {
    std::string out = unarchive({"-s", "-i", archive_path(), "-p", out_dir()});
    std::string expected = "d docs/\n";
    for (std::size_t i = 0; i < 8; i++) {
        expected += "f " + files[i].first + " (" +
                    (files[i].second > 1024 ? std::to_string(files[i].second / 1024) + "k"
                                            : std::to_string(files[i].second)) +
                    ")\n" + content(files[i].second, i);
    }
    // top.txt is entry 8, so its content uses seed 8.
    expected += "? docs/link\nUnsupported file type: 50\nf top.txt (19k)\n" + content(20000, 8) + kListed;
    EXPECT_EQ(expected, out);
    EXPECT_FALSE(exists(out_dir() + "/docs"));  // -s never writes
}

// With -o only the member whose name ends in the given file name is written, and no "f" or "d"
// lines are printed. Folder members are still made and the unsupported-type message is still
// shown.
TEST_F(GnuTarTest, OnlyDoFileWritesTheSelectedFileButEveryFolder) {
    EXPECT_EQ("? docs/link\nUnsupported file type: 50\n" + kExtracted,
              unarchive({"-o", "s513.bin", "-i", archive_path(), "-p", out_dir()}));
    // s513.bin is entry 3 of files, hence seed 3.
    EXPECT_EQ(content(513, 3), kxtest::read_file(out_dir() + "/docs/s513.bin"));
    EXPECT_TRUE(exists(out_dir() + "/docs"));
    EXPECT_FALSE(exists(out_dir() + "/docs/s512.bin"));
    EXPECT_FALSE(exists(out_dir() + "/top.txt"));
}

// ---- hand-made archives ----

// Only a block of zeros ends the archive, as GNU tar reads it; any other
// block that is no header (a damaged one, a cut one, one whose name field
// begins with a NUL) is an error, never a quiet end that loses the rest.
TEST_F(TarTest, EndsAtZeroBlockOrMissingHeader) {
    // Zeroing the first byte of a complete member yields a block that is neither a zero block nor
    // a valid header.
    std::string nul_first = member_bytes({.name = "gone.txt", .data = "abc"});
    nul_first[0] = '\0';
    struct Case {
        std::string bytes;
        std::string output;
    } cases[] = {
        {"", kExtracted},
        {std::string(512, '\0') + member_bytes({"after.txt"}), kExtracted},
        // no zero blocks after the last member
        {member_bytes({.name = "last.txt", .data = "abc"}), "f last.txt (3)\n" + kExtracted},
        {std::string(1, '\0') + std::string(511, 'g') + member_bytes({"after.txt"}),
         "ERROR: Invalid Header, aborting extraction.\n" + kExtractErrors},
        {nul_first + member_bytes({"after.txt"}), "ERROR: Invalid Header, aborting extraction.\n" + kExtractErrors},
        {std::string(100, 'x'), "ERROR: Incorrect End of File, the archive ends inside a header.\n" + kExtractErrors},
        {member_bytes({.name = "last.txt", .data = "abc"}) + std::string(100, '\0'),
         "f last.txt (3)\nERROR: Incorrect End of File, the archive ends inside a header.\n" + kExtractErrors},
        // a valid header with nothing in its name field and no record naming it
        {archive_of({{.name = "", .data = "abc"}, {"after.txt"}}),
         "ERROR: Member without a name, refused.\n" + kExtractErrors},
    };
    // The exit code is 1 exactly when the output holds an ERROR line.
    for (Case& c : cases) {
        write_archive(c.bytes);
        int result = -1;
        EXPECT_EQ(c.output, unarchive({"-i", archive_path(), "-p", out_dir()}, &result));
        EXPECT_EQ(c.output.find("ERROR") == std::string::npos ? 0 : 1, result) << c.output;
    }
    // last.txt survives the later runs, since a failed run removes nothing it already wrote.
    EXPECT_EQ("abc", kxtest::read_file(out_dir() + "/last.txt"));
    EXPECT_FALSE(exists(out_dir() + "/after.txt"));
}

// Links, devices and FIFOs are passed over with their data, a hard link with
// none whatever its size field says (GNU tar writes none); a type letter that
// names nothing known is a regular file, as POSIX asks.
TEST_F(TarTest, SkipsUnsupportedMembersAndTheirData) {
    // FIFO data (30 bytes, one block) must be skipped, and the hard link's declared 512 must not
    // be. If the reader skipped 512 bytes after it, z.txt's header would be swallowed and z.txt
    // would never appear.
    Member fifo{.name = "weird", .type = '6', .data = std::string(30, 'w')};
    Member text{.name = "next.txt", .data = "hello"};
    Member empty{.name = "e.txt"};
    Member folder{.name = "f", .type = '5'};
    Member link{.name = "l", .type = '1', .size = 512, .linkname = "next.txt"};
    Member unknown{.name = "z.txt", .type = 'Z', .data = "zed"};
    write_archive(archive_of({fifo, text, empty, folder, link, unknown}));
    // Unsupported types are reported by the decimal value of their type byte: '6' is 54 and '1' is
    // 49.
    EXPECT_EQ("? weird\nUnsupported file type: 54\nf next.txt (5)\nf e.txt (0)\nd f\n? l\nUnsupported file type: 49\n"
              "f z.txt (3)\n" + kExtracted,
              extract());
    EXPECT_EQ("zed", kxtest::read_file(out_dir() + "/z.txt"));
    EXPECT_EQ("hello", kxtest::read_file(out_dir() + "/next.txt"));
    EXPECT_TRUE(exists(out_dir() + "/e.txt"));
    // An empty member still creates an empty file.
    EXPECT_EQ("", kxtest::read_file(out_dir() + "/e.txt"));
    struct stat st;
    ASSERT_EQ(0, stat((out_dir() + "/f").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Each failure stops the run right away but leaves the members written before it in place.
TEST_F(TarTest, FailuresKeepEarlierMembersAndEndTheRun) {
    std::vector<Member> four = {{.name = "d/", .type = '5'},
                                {.name = "d/1.txt", .data = "one"},
                                {.name = "d/2.txt", .data = "two"},
                                {.name = "3.txt", .data = "three"}};
    const std::string four_lines = "d d/\nf d/1.txt (3)\nf d/2.txt (3)\nf 3.txt (5)\n";

    std::vector<Member> bad_header = four;
    // The fifth member's header fails its checksum, so only the four before it are written.
    bad_header.push_back({.name = "5.txt", .data = "five", .bad_checksum = true});
    write_archive(archive_of(bad_header));
    EXPECT_EQ(four_lines + "ERROR: Invalid Header, aborting extraction.\n" + kExtractErrors, extract());
    EXPECT_EQ("two", kxtest::read_file(out_dir() + "/d/2.txt"));
    EXPECT_EQ("three", kxtest::read_file(out_dir() + "/3.txt"));
    EXPECT_FALSE(exists(out_dir() + "/5.txt"));

    std::vector<Member> cut = four;
    cut.push_back({.name = "5.txt", .data = std::string(1000, 'c')});
    std::string bytes = archive_of(cut, false);
    // The 1000-byte member takes 512 + 1000 + 24 = 1536 bytes; cutting 600 leaves its header and
    // 424 data bytes, so its line prints before the error.
    write_archive(bytes.substr(0, bytes.size() - 600));
    EXPECT_EQ(four_lines + "f 5.txt (1000)\nERROR: Incorrect End of File, the archive ends inside a member's data.\n" +
                  kExtractErrors,
              extract());
    EXPECT_EQ("three", kxtest::read_file(out_dir() + "/3.txt"));
}

// The reader makes no missing parent folder for a file member, so opening a/b.txt fails with
// ENOENT; the message is followed by an empty line.
TEST_F(TarTest, FileWithoutItsFolderMemberCannotBeCreated) {
    write_archive(archive_of({{.name = "a/b.txt", .data = "x"}}));
    EXPECT_EQ("f a/b.txt (1)\nERROR: Cannot create output file: a/b.txt, (" + std::string(std::strerror(ENOENT)) +
                  ")\n\n" + kExtractErrors,
              extract());
    EXPECT_FALSE(exists(out_dir() + "/a"));
}

TEST_F(TarTest, NamesLeadingOutsideAreRefusedWhenExtractingOnly) {
    // Parent steps with either separator, a drive prefix and a bare ".." are all refused when
    // extracting, yet listed as they stand.
    const char* names[] = {"../x", "a/../../x", "a\\..\\..\\x", "d:/x", ".."};
    for (const char* name : names) {
        write_archive(archive_of({{.name = name, .data = "bad"}}));
        std::string out = extract();
        EXPECT_EQ("ERROR: Member name leads outside the target folder, refused: '" + std::string(name) + "'\n" +
                      kExtractErrors,
                  out);
        EXPECT_EQ("f " + std::string(name) + " (3)\n" + kListed, list());
    }
    // Checks that nothing reached the temporary folder above the target and that no "d:" folder
    // was made under it.
    EXPECT_FALSE(exists(dir.path + "/x"));
    EXPECT_FALSE(exists(out_dir() + "/d:"));
    // An absolute name lands under the target folder.
    write_archive(archive_of({{.name = "abs/", .type = '5'}, {.name = "/abs/x.txt", .data = "in"}}));
    // The leading slash is dropped, so "/abs/x.txt" is listed and written as abs/x.txt.
    EXPECT_EQ("d abs/\nf abs/x.txt (2)\n" + kExtracted, extract());
    EXPECT_EQ("in", kxtest::read_file(out_dir() + "/abs/x.txt"));
}

// via points at a folder outside the target and file at a file outside it; writes through either
// must fail without touching the outside.
TEST_F(TarTest, SymbolicLinksUnderTheTargetAreNeverFollowed) {
    std::string outside = dir.path + "/outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    ASSERT_TRUE(kxtest::write_file(outside + "/keep.txt", "keep"));
    ASSERT_EQ(0, symlink(outside.c_str(), (out_dir() + "/via").c_str()));
    ASSERT_EQ(0, symlink((outside + "/keep.txt").c_str(), (out_dir() + "/file").c_str()));

    struct Case {
        Member member;
        std::string listing;
        std::string name;
    } cases[] = {
        {{.name = "via/new.txt", .data = "evil"}, "f via/new.txt (4)\n", "via/new.txt"},
        {{.name = "via/keep.txt", .data = "evil"}, "f via/keep.txt (4)\n", "via/keep.txt"},
        {{.name = "file", .data = "evil"}, "f file (4)\n", "file"},
    };
    for (Case& c : cases) {
        write_archive(archive_of({c.member}));
        std::string out = extract();
        // Only the start of the message is compared, since the system error text after it depends
        // on the case.
        EXPECT_EQ(0u, out.find(c.listing + "ERROR: Cannot create output file: " + c.name + ", (")) << out;
        EXPECT_NE(std::string::npos, out.find(kExtractErrors)) << out;
    }
    // A folder member through the link makes nothing outside either.
    write_archive(archive_of({{.name = "via/sub/", .type = '5'}}));
    // The folder member reports success yet makes nothing outside; the checks below confirm it.
    EXPECT_EQ("d via/sub/\n" + kExtracted, extract());
    EXPECT_FALSE(exists(outside + "/new.txt"));
    EXPECT_FALSE(exists(outside + "/sub"));
    EXPECT_EQ("keep", kxtest::read_file(outside + "/keep.txt"));
}

// A file already at a member's path is replaced, not written into: a hard
// link to a file outside the target keeps that file as it was, as GNU tar
// leaves it.
TEST_F(TarTest, ExistingFileIsReplacedNotWrittenThrough) {
    const std::string outside = dir.path + "/outside.txt";
    ASSERT_TRUE(kxtest::write_file(outside, "outside bytes"));
    const std::string gnu_dir = dir.path + "/gnu";
    ASSERT_EQ(0, mkdir(gnu_dir.c_str(), 0755));
    ASSERT_EQ(0, link(outside.c_str(), (out_dir() + "/a.txt").c_str()));
    ASSERT_EQ(0, link(outside.c_str(), (gnu_dir + "/a.txt").c_str()));
    write_archive(archive_of({{.name = "a.txt", .data = "new"}}));
    // GNU tar extracts first into its own folder, which shows the expected behaviour before the
    // tool runs.
    kxtest::RunResult gnu = kxtest::run_program({"/usr/bin/tar", "-xf", archive_path(), "-C", gnu_dir});
    ASSERT_EQ(0, gnu.exit_code) << gnu.err;
    ASSERT_EQ("outside bytes", kxtest::read_file(outside));
    EXPECT_EQ("f a.txt (3)\n" + kExtracted, extract());
    // a.txt now holds the new data while outside.txt keeps its old bytes, so the file at the path
    // was replaced rather than opened and rewritten.
    EXPECT_EQ("new", kxtest::read_file(out_dir() + "/a.txt"));
    EXPECT_EQ("outside bytes", kxtest::read_file(outside));
}

// A FIFO, socket or device already at a member's path is refused at once and
// receives nothing; the built tool runs as its own process, so a reader that
// blocked would show as a time-out rather than a hung test.
TEST_F(TarTest, SpecialFilesAtAMemberPathAreRefusedWithoutWaiting) {
    // Each case creates a non-regular file at the member's path; a make function returning -2
    // means the case cannot run here and is skipped.
    struct Case {
        std::string name;
        std::function<int(const std::string&)> make;
    } cases[] = {
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0644); }},
        {"sock",
         [](const std::string& p) {
             // Binding the socket creates its file in the folder; closing it afterwards leaves
             // that file behind for the test.
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", p.c_str());
             int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
             close(fd);
             return rc;
         }},
        // A character device needs the right to make one; the null device.
        {"null",
         [](const std::string& p) { return geteuid() == 0 ? mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) : -2; }},
    };
    for (Case& c : cases) {
        std::string path = out_dir() + "/" + c.name;
        int made = c.make(path);
        // Only the device case returns -2, when not running as root.
        if (made == -2) continue;
        ASSERT_EQ(0, made) << c.name << ": " << std::strerror(errno);
        write_archive(archive_of({{.name = c.name, .data = "data"}, {.name = "after.txt", .data = "x"}}));
        // The built tool runs as its own process with a time limit, so a blocking open shows up as
        // timed_out.
        kxtest::RunResult r = kxtest::run_program(
            {KX_SERVER_PATH, "unarchive", "-i", archive_path(), "-p", out_dir()}, "", {}, 30000);
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ("f " + c.name + " (4)\nERROR: Member path is not a regular file, refused: '" + c.name + "'\n" +
                      kExtractErrors,
                  r.out);
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_FALSE(S_ISREG(st.st_mode)) << c.name;
        // The refusal ends the run, so the member after it is never written.
        EXPECT_FALSE(exists(out_dir() + "/after.txt"));
    }
    // The run goes on as before for a regular file at the path: it is replaced.
    ASSERT_TRUE(kxtest::write_file(out_dir() + "/plain", "old contents, longer"));
    write_archive(archive_of({{.name = "plain", .data = "new"}}));
    EXPECT_EQ("f plain (3)\n" + kExtracted, extract());
    EXPECT_EQ("new", kxtest::read_file(out_dir() + "/plain"));
}

TEST_F(TarTest, HostileNamesAreRefused) {
    // A newline in a name could print a line that reads like another member's listing line, so
    // every control character is refused and shown as '?'.
    std::string forged = "a\nf forged.txt (1)";
    struct Case {
        std::vector<Member> members;
        std::string output;  // the same when listing, but for the mode word
    } cases[] = {
        {{{.name = forged, .data = "x"}},
         "ERROR: Member name holds a control character, refused: 'a?f forged.txt (1)'\n"},
        {{{.name = std::string("tab\there"), .data = "x"}},
         "ERROR: Member name holds a control character, refused: 'tab?here'\n"},
        {{{.name = std::string("del\x7f"), .type = '5'}},
         "ERROR: Member name holds a control character, refused: 'del?'\n"},
        {{{.name = "big.bin", .data = "x", .base256_size = true}},
         "ERROR: Member size in base-256 form is not supported, refused: 'big.bin'\n"},
    };
    for (Case& c : cases) {
        write_archive(archive_of(c.members));
        EXPECT_EQ(c.output + kExtractErrors, extract());
        EXPECT_EQ(c.output + kListErrors, list());
    }
    // rmdir succeeds only on an empty folder, which proves that neither mode created anything.
    EXPECT_EQ(0, rmdir(out_dir().c_str()));  // nothing was made
}

// A name longer than its header holds is never written under the cut part
// the header keeps; a listing writes nothing, so it lists every member, each
// under the name part its header holds.
// A long name from a GNU long-name record, a pax "path" record or a POSIX
// ustar prefix names the member that follows, in a listing and on disk, as
// GNU tar names it; a name longer than a joined path can hold is refused.
TEST_F(TarTest, LongNamesAreTakenFromTheirRecords) {
    // 124 characters, too long for the 100-byte name field; cut is what the header itself holds.
    const std::string gnu_long_name = std::string(120, 'L') + ".txt";
    const std::string cut = gnu_long_name.substr(0, 100);
    const Member after{.name = "after.txt", .data = "a"};
    // The POSIX magic, so the reader joins the prefix field to the name.
    const std::string ustar = std::string("ustar\0" "00", 8);
    struct Case {
        std::string name;
        std::vector<Member> members;
        std::string listing;
        std::string file;  // a file the extraction makes, holding "x"
    } cases[] = {
        {"GNU long name",
         {{.name = "././@LongLink", .type = 'L', .data = gnu_long_name + std::string(1, '\0')},
          {.name = cut, .data = "x"},
          after},
         "f " + gnu_long_name + " (1)\nf after.txt (1)\n", gnu_long_name},
        {"GNU long folder name",
         {{.name = "././@LongLink", .type = 'L', .data = gnu_long_name + "/" + std::string(1, '\0')},
          {.name = cut, .type = '5'},
          {.name = "././@LongLink", .type = 'L', .data = gnu_long_name + "/in.txt" + std::string(1, '\0')},
          {.name = cut, .data = "x"},
          after},
         "d " + gnu_long_name + "/\nf " + gnu_long_name + "/in.txt (1)\nf after.txt (1)\n", gnu_long_name + "/in.txt"},
        {"pax path",
         {{.name = "PaxHeaders/x", .type = 'x', .data = pax_record("path", gnu_long_name)},
          {.name = "short.txt", .data = "x"},
          after},
         "f " + gnu_long_name + " (1)\nf after.txt (1)\n", gnu_long_name},
        {"pax path before an empty name field",
         {{.name = "PaxHeaders/x", .type = 'x', .data = pax_record("path", gnu_long_name)},
          {.name = "", .data = "x"},
          after},
         "f " + gnu_long_name + " (1)\nf after.txt (1)\n", gnu_long_name},
        {"pax path before a GNU long name",
         {{.name = "PaxHeaders/x", .type = 'x', .data = pax_record("path", gnu_long_name)},
          {.name = "././@LongLink", .type = 'L', .data = "short.txt" + std::string(1, '\0')},
          {.name = cut, .data = "x"},
          after},
         "f " + gnu_long_name + " (1)\nf after.txt (1)\n", gnu_long_name},
        {"GNU long name before a pax path",
         {{.name = "././@LongLink", .type = 'L', .data = "short.txt" + std::string(1, '\0')},
          {.name = "PaxHeaders/x", .type = 'x', .data = pax_record("path", gnu_long_name)},
          {.name = cut, .data = "x"},
          after},
         "f " + gnu_long_name + " (1)\nf after.txt (1)\n", gnu_long_name},
        {"pax linkpath and mtime change nothing",
         {{.name = "PaxHeaders/x", .type = 'x', .data = pax_record("mtime", "1.5") + pax_record("linkpath", "t")},
          {.name = "short.txt", .data = "x"},
          after},
         "f short.txt (1)\nf after.txt (1)\n", "short.txt"},
        {"ustar prefix",
         {{.name = "some/", .type = '5', .magic = ustar},
          {.name = "dir/", .type = '5', .magic = ustar, .prefix = "some"},
          {.name = "tail.txt", .data = "x", .magic = ustar, .prefix = "some/dir"},
          after},
         "d some/\nd some/dir/\nf some/dir/tail.txt (1)\nf after.txt (1)\n", "some/dir/tail.txt"},
    };
    // Each case extracts into a fresh numbered folder, so files from one case never satisfy
    // another's checks.
    int run = 0;
    for (Case& c : cases) {
        write_archive(archive_of(c.members));
        EXPECT_EQ(c.listing + kListed, list()) << c.name;
        const std::string target = out_dir() + "/" + std::to_string(run++);
        ASSERT_EQ(0, mkdir(target.c_str(), 0755));
        EXPECT_EQ(c.listing + kExtracted, unarchive({"-i", archive_path(), "-p", target})) << c.name;
        EXPECT_EQ("x", kxtest::read_file(target + "/" + c.file)) << c.name;
        EXPECT_EQ("a", kxtest::read_file(target + "/after.txt")) << c.name;
        // Nothing may be written under the cut 100-character name or under the short header name,
        // unless that short name is the case's own file.
        EXPECT_FALSE(exists(target + "/" + cut)) << c.name;
        EXPECT_FALSE(exists(target + "/short.txt") && c.file != "short.txt") << c.name;
    }

    // Past 256 characters no joined path could hold it: refused, never cut.
    const std::string too_long = std::string(300, 'N');
    // The 300-character name comes from a GNU long-name record; it is refused in both modes before
    // anything is written, and the message shows only its first 256 characters.
    write_archive(archive_of({{.name = "././@LongLink", .type = 'L', .data = too_long + std::string(1, '\0')},
                              {.name = too_long.substr(0, 100), .data = "x"}}));
    const std::string refusal =
        "ERROR: Member name is longer than 256 characters, refused: '" + too_long.substr(0, 256) + "'\n";
    int result = 0;
    EXPECT_EQ(refusal + kListErrors, unarchive({"-l", "-i", archive_path()}, &result));
    EXPECT_EQ(1, result);
    EXPECT_EQ(refusal + kExtractErrors, unarchive({"-i", archive_path(), "-p", out_dir()}, &result));
    EXPECT_EQ(1, result);
}

// A failed read is no end of the archive, and the end of the file inside a
// member's data is no system error.
TEST_F(TarTest, ReadFailuresNameTheirCause) {
    // Reading this process's memory from address 0 fails with EIO.
    EXPECT_EQ("ERROR: Cannot read the archive file: " + std::string(std::strerror(EIO)) + "\n" + kListErrors,
              unarchive({"-l", "-i", "/proc/self/mem"}));

    // The same text is expected for all three cuts, including one that falls only in the fill
    // after the data.
    const std::string cut_text = "ERROR: Incorrect End of File, the archive ends inside a member's data.\n";
    struct Case {
        std::string name;
        Member member;
        // 512 + 400 stops inside the data; 512 + 1000 keeps the data whole but not the 24 fill
        // bytes; 512 + 100 stops inside an unsupported member's data that was being skipped.
        std::size_t keep;  // bytes of the member kept
        std::string line;
    } cases[] = {
        {"regular member", {.name = "5.txt", .data = std::string(1000, 'c')}, 512 + 400, "f 5.txt (1000)\n"},
        {"in the fill of the last block", {.name = "5.txt", .data = std::string(1000, 'c')}, 512 + 1000,
         "f 5.txt (1000)\n"},
        {"unsupported member", {.name = "l", .type = '6', .data = std::string(600, 'z')}, 512 + 100,
         "? l\nUnsupported file type: 54\n"},
    };
    for (Case& c : cases) {
        // Each case cuts a single member with no end blocks, and both modes must report the same
        // cut.
        write_archive(member_bytes(c.member).substr(0, c.keep));
        EXPECT_EQ(c.line + cut_text + kExtractErrors, extract()) << c.name;
        EXPECT_EQ(c.line + cut_text + kListErrors, list()) << c.name;
    }
}

// Time records are accepted and ignored. The prefix bytes in a header with GNU magic are not
// joined to the name, so gnu.txt keeps its plain name.
TEST_F(TarTest, HarmlessExtendedRecordsChangeNothing) {
    write_archive(archive_of({
        {.name = "PaxHeaders/t", .type = 'x', .data = pax_record("mtime", "1700000000.5") + pax_record("atime", "1")},
        {.name = "timed.txt", .data = "t"},
        // GNU headers use the prefix bytes for other things.
        {.name = "gnu.txt", .data = "g", .prefix = "\x01\x02junk"},
    }));
    EXPECT_EQ("f timed.txt (1)\nf gnu.txt (1)\n" + kExtracted, extract());
    EXPECT_EQ("t", kxtest::read_file(out_dir() + "/timed.txt"));
    EXPECT_EQ("g", kxtest::read_file(out_dir() + "/gnu.txt"));
}

// The 256-character bound is the member name's and the target folder's, each
// on its own: together they may pass it, up to the system's path bound.
TEST_F(TarTest, JoinedPathMayPassTheNameBound) {
    // The target folder stays within 256 characters and the member name is 251 characters; joined,
    // they pass 456.
    std::string deep = out_dir() + "/" + std::string(200, 'd');
    ASSERT_LE(deep.size(), 256u);
    ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
    const std::string folder = std::string(200, 'f') + "/";
    const std::string name = folder + std::string(50, 'n');
    ASSERT_GT(deep.size() + 1 + name.size(), 256u + 200u);
    // Each name longer than 100 characters reaches the reader through a GNU long-name record; the
    // headers hold only the first 100 characters.
    write_archive(archive_of({{.name = "././@LongLink", .type = 'L', .data = folder + std::string(1, '\0')},
                              {.name = folder.substr(0, 100), .type = '5'},
                              {.name = "././@LongLink", .type = 'L', .data = name + std::string(1, '\0')},
                              {.name = name.substr(0, 100), .data = "x"}}));
    int result = -1;
    EXPECT_EQ("d " + folder + "\nf " + name + " (1)\n" + kExtracted, unarchive({"-i", archive_path(), "-p", deep}, &result));
    EXPECT_EQ(0, result);
    EXPECT_EQ("x", kxtest::read_file(deep + "/" + name));
}

// mkpath makes the levels of the target folder but not the member's own folders; the member name
// only supplies what is joined.
TEST_F(TarTest, MkpathMakesTheTargetLevelsButNoMemberFolders) {
    tarBall* tb = tarball_new(0, nullptr);
    ASSERT_NE(nullptr, tb);
    std::string target = dir.path + "/p/q";
    copy_parent(tb, target);
    tb->extract_flag = 0;
    // Outside extract mode mkpath returns 1 without making anything.
    EXPECT_EQ(1, mkpath("a/b.txt", 0644, tb));
    EXPECT_FALSE(exists(dir.path + "/p"));  // nothing made outside extract mode

    tb->extract_flag = 1;
    EXPECT_EQ(1, mkpath("a/b.txt", 0644, tb));
    EXPECT_TRUE(exists(target));
    EXPECT_FALSE(exists(target + "/a"));
    EXPECT_EQ(0, tb->error_flag);

    ASSERT_TRUE(kxtest::write_file(dir.path + "/file", "x"));
    // A target that passes through a regular file cannot be made, so mkpath returns 0 and records
    // the system error.
    copy_parent(tb, dir.path + "/file/sub");
    EXPECT_EQ(0, mkpath("m.txt", 0644, tb));
    EXPECT_EQ(1, tb->error_flag);
    // The message shows the target with a trailing slash added.
    EXPECT_EQ("mkpath: '" + dir.path + "/file/sub/': " + std::strerror(ENOTDIR) + "\n", std::string(tb->error_string));
    delete tb;
}

// ---- readpkg and archive ----

TEST_F(TarTest, ReadpkgPrintsEveryPkginfoByteForByte) {
    // Mixed line ends check that the bytes are passed through unchanged.
    const std::string info = "Name: demo\r\nVersion: 1.0\nHandler: demo.conf\n";
    write_archive(archive_of({{.name = "pkg/", .type = '5'},
                              {.name = ".pkginfo", .data = info},
                              {.name = "pkg/readme.txt", .data = "not this"},
                              {.name = "pkg/.pkginfo", .data = "Second: yes\n"},
                              {.name = "pkg/.pkginfo2", .data = "nor this"},
                              {.name = "pkg/link", .type = '2'}}));
    int rc = -1;
    // Every member whose last path part is exactly ".pkginfo" is printed, at any depth;
    // ".pkginfo2" and other files are not. The unsupported-type message still appears.
    EXPECT_EQ(info + "Second: yes\n? pkg/link\nUnsupported file type: 50\n",
              run_entry(readpkg_main, {"kxappsvr", "readpkg", archive_path()}, &rc));
    EXPECT_EQ(0, rc);
    // readpkg only prints: no member is written.
    EXPECT_FALSE(exists(out_dir() + "/pkg"));
    write_archive(archive_of({{.name = "other.txt", .data = "x"}}));
    // An archive without a .pkginfo prints nothing.
    EXPECT_EQ("", run_entry(readpkg_main, {"kxappsvr", "readpkg", archive_path()}));
}

TEST_F(TarTest, ReadpkgFailures) {
    // A .pkginfo before a damaged header is printed before the error ends the run.
    write_archive(archive_of({{.name = ".pkginfo", .data = "A: 1\n"}, {.name = "x", .bad_checksum = true}}));
    // A header whose name field begins with a NUL is no end of the package.
    std::string nul_first = member_bytes({.name = ".pkginfo", .data = "B: 2\n"});
    nul_first[0] = '\0';
    // nul.pkg has no end blocks after its first member, then the zeroed-name member, then two zero
    // blocks.
    ASSERT_TRUE(kxtest::write_file(dir.path + "/nul.pkg", archive_of({{.name = ".pkginfo", .data = "A: 1\n"}}, false) +
                                                              nul_first + std::string(1024, '\0')));
    struct Case {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{"kxappsvr", "readpkg", dir.path + "/none.pkg"}, "ERROR: stat failed, cannot open archive file.\n"},
        {{"kxappsvr", "readpkg", archive_path()}, "A: 1\nERROR: Invalid Header, aborting extraction.\n"},
        {{"kxappsvr", "readpkg", dir.path + "/nul.pkg"}, "A: 1\nERROR: Invalid Header, aborting extraction.\n"},
        {{"kxappsvr", "readpkg", std::string(300, 'p')}, "ERROR: The package path is longer than 256 characters.\n"},
    };
    for (Case& c : cases) {
        int rc = -1;
        EXPECT_EQ(c.output, run_entry(readpkg_main, c.args, &rc));
        EXPECT_EQ(1, rc);
    }
}

// Every mode's output is what the console reads: one that never reached
// standard output is a failed run, said on standard error.
TEST_F(TarTest, StandardOutputThatCannotBeWrittenFailsEveryMode) {
    // One archive serves all four modes, since each of them prints something to standard output.
    write_archive(archive_of({{.name = ".pkginfo", .data = "TITLE: demo\n"}, {.name = "data.txt", .data = "x"}}));
    const std::string error = "ERROR: Cannot write standard output: No space left on device\n";
    const std::vector<std::vector<std::string>> modes = {
        {"readpkg", archive_path()},
        {"unarchive", "-l", "-i", archive_path()},
        {"unarchive", "-s", "-i", archive_path(), "-p", out_dir()},
        {"unarchive", "-i", archive_path(), "-p", out_dir()},
    };
    for (const std::vector<std::string>& mode : modes) {
        SCOPED_TRACE(mode[0] + " " + mode[1]);
        std::vector<std::string> args = {KX_SERVER_PATH};
        args.insert(args.end(), mode.begin(), mode.end());
        // Standard output goes to /dev/full, so writes fail with ENOSPC; the failure must surface
        // as exit code 1 and a single line on standard error.
        kxtest::RunResult run = kxtest::run_program(args, "", {}, 60000, "/dev/full");
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, error);
        // The same run with an output that takes it all succeeds.
        run = kxtest::run_program(args);
        EXPECT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

// ---- archives as GNU tar and Python's tarfile write them ----

std::vector<std::string> lines_of(const std::string& text) {
    // Only newline-terminated lines are collected: text after the last newline is dropped, and no
    // empty last entry is added.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The member names of a listing's "f NAME (SIZE)" and "d NAME" lines, in order.
std::vector<std::string> listed_names(const std::string& listing) {
    std::vector<std::string> names;
    for (const std::string& line : lines_of(listing)) {
        // rfind with position 0 tests whether the line starts with the prefix; "?" lines and ERROR
        // lines match neither and are skipped.
        if (line.rfind("d ", 0) == 0) names.push_back(line.substr(2));
        // The name ends at the last " (", so a name that itself holds " (" is still taken whole.
        if (line.rfind("f ", 0) == 0) names.push_back(line.substr(2, line.rfind(" (") - 2));
    }
    return names;
}

struct PeerArchiveTest : TarTest {
    // Raised on each comparison, so every call gets fresh gnuN and oursN folders.
    int runs = 0;
    std::string src() const { return dir.path + "/src"; }
    // The archive lists and extracts as GNU tar lists and extracts it: the
    // same names in the same order, the same bytes in every regular member.
    void expect_read_as_gnu_tar_reads(const std::string& what) {
        SCOPED_TRACE(what);
        kxtest::RunResult gnu_list = kxtest::run_program({"/usr/bin/tar", "-tf", archive_path()});
        ASSERT_EQ(0, gnu_list.exit_code) << gnu_list.err;
        // GNU tar's listing gives the expected names in order; folders end in '/', just as the
        // tool's "d" lines show them.
        const std::vector<std::string> names = lines_of(gnu_list.out);
        int result = -1;
        const std::string listing = unarchive({"-l", "-i", archive_path()}, &result);
        EXPECT_EQ(0, result) << listing;
        EXPECT_EQ(names, listed_names(listing)) << listing;

        const std::string gnu_dir = dir.path + "/gnu" + std::to_string(runs);
        const std::string ours = dir.path + "/ours" + std::to_string(runs++);
        ASSERT_EQ(0, mkdir(gnu_dir.c_str(), 0755));
        ASSERT_EQ(0, mkdir(ours.c_str(), 0755));
        kxtest::RunResult gnu_x = kxtest::run_program({"/usr/bin/tar", "-xf", archive_path(), "-C", gnu_dir});
        ASSERT_EQ(0, gnu_x.exit_code) << gnu_x.err;
        const std::string extracted = unarchive({"-i", archive_path(), "-p", ours}, &result);
        EXPECT_EQ(0, result) << extracted;
        // Extraction must print the same member lines as listing did, with only the ending
        // changed.
        EXPECT_EQ(listing.substr(0, listing.size() - kListed.size()) + kExtracted, extracted);
        for (const std::string& name : names) {
            // Folder names are skipped; every other name must exist and match GNU tar's bytes.
            if (name.empty() || name.back() == '/') continue;
            EXPECT_TRUE(exists(ours + "/" + name)) << name;
            EXPECT_EQ(kxtest::read_file(gnu_dir + "/" + name), kxtest::read_file(ours + "/" + name)) << name;
        }
    }
    // A run that refuses a record: an ERROR line and exit 1 in both modes,
    // and nothing of the member written.
    void expect_refused(const std::string& what, const std::string& error, const std::string& member) {
        // Both modes must refuse with the same message, and the member must not exist afterwards.
        SCOPED_TRACE(what);
        int result = 0;
        EXPECT_EQ("ERROR: " + error + "\n" + kListErrors, unarchive({"-l", "-i", archive_path()}, &result));
        EXPECT_EQ(1, result);
        EXPECT_EQ("ERROR: " + error + "\n" + kExtractErrors, extract());
        EXPECT_FALSE(exists(out_dir() + "/" + member));
    }
};

// A tree with names past 100 characters, written by GNU tar in each of its
// formats and by Python's tarfile in each of its own.
TEST_F(PeerArchiveTest, LongNamesOfEveryFormatAreReadAsGnuTarReadsThem) {
    // 4 + 60 + 1 + 84 = 149 characters, more than a header name field holds. The 1500-byte file
    // spans three blocks, and the UTF-8 name holds high bytes, which are no control characters.
    const std::string deep = "top/" + std::string(60, 'a') + "/" + std::string(80, 'b') + ".txt";
    ASSERT_TRUE(kxtest::write_file(src() + "/" + deep, "deep data"));
    ASSERT_TRUE(kxtest::write_file(src() + "/top/short.txt", std::string(1500, 's')));
    ASSERT_TRUE(kxtest::write_file(src() + "/top/caf\xc3\xa9.txt", "accent"));
    // Each format carries the long name in its own way, whether a long-name record, a pax record
    // or the ustar prefix, and all must read as GNU tar reads them.
    for (const char* format : {"gnu", "oldgnu", "pax", "posix", "ustar"}) {
        kxtest::RunResult r = kxtest::run_program(
            {"/usr/bin/tar", std::string("--format=") + format, "-cf", archive_path(), "-C", src(), "top"});
        ASSERT_EQ(0, r.exit_code) << format << r.err;
        expect_read_as_gnu_tar_reads(std::string("GNU tar --format=") + format);
    }
    // The script adds the source folder under the name "top" in the format named by its second
    // argument.
    const char* script =
        "import sys, tarfile\n"
        "formats = {'pax': tarfile.PAX_FORMAT, 'gnu': tarfile.GNU_FORMAT, 'ustar': tarfile.USTAR_FORMAT}\n"
        "with tarfile.open(sys.argv[1], 'w', format=formats[sys.argv[2]]) as t:\n"
        "    t.add(sys.argv[3], arcname='top')\n";
    for (const char* format : {"pax", "gnu", "ustar"}) {
        kxtest::RunResult r =
            kxtest::run_program({"/usr/bin/python3", "-c", script, archive_path(), format, src() + "/top"});
        ASSERT_EQ(0, r.exit_code) << format << r.err;
        expect_read_as_gnu_tar_reads(std::string("Python tarfile ") + format);
    }
}

// A block's size field filled with a block's raw bytes.
std::string with_size_field(const Member& m, const std::string& field) {
    // The 12 raw bytes of field replace the size field and the checksum is computed again, so only
    // the size differs from a valid header; field must hold at least 12 bytes.
    std::string bytes = member_bytes(m);
    std::memcpy(&bytes[124], field.data(), 12);
    set_checksum(bytes, checksum_of(bytes));
    return bytes;
}

// Records a pax writer puts before a member: its real size (GNU tar and
// Python write the size field as zeros past 8 GiB) and its long name, also
// in the "X" header that GNU tar reads as a pax one.
TEST_F(PeerArchiveTest, ExtendedRecordsApplyToTheNextMember) {
    // Ten data bytes that begin with a NUL; the header's size field says 0 and the pax record says
    // 10, so reading these bytes in full shows the record won.
    const std::string ten = std::string("\0" "123456789", 10);
    write_archive(archive_of({{.name = "PaxHeaders/p", .type = 'x', .data = pax_record("size", "10")},
                              {.name = "p", .data = ten, .size = 0},
                              {.name = "q", .data = "q"}}));
    EXPECT_EQ("f p (10)\nf q (1)\n" + kListed, list());
    expect_read_as_gnu_tar_reads("pax size");
    // The first comparison used runs 0, so the tool's extraction is in the "ours0" folder beside
    // out.
    EXPECT_EQ(ten, kxtest::read_file(out_dir() + "/../ours0/p"));

    const std::string long_path = "dir/" + std::string(150, 'L');
    // Type 'X' carries the same path record as 'x'; the 154-character path replaces the header
    // name "short".
    write_archive(archive_of({{.name = "dir/", .type = '5'},
                              {.name = "XHeaders/short", .type = 'X', .data = pax_record("path", long_path)},
                              {.name = "short", .data = "s"}}));
    EXPECT_EQ("d dir/\nf " + long_path + " (1)\n" + kListed, list());
    expect_read_as_gnu_tar_reads("X path");

    // "3", NULs, then a "7" that is no digit of the size any more.
    std::string field(12, '\0');
    field[0] = '3';
    field[10] = '7';
    write_archive(with_size_field({.name = "three", .data = "abc"}, field) + member_bytes({.name = "next", .data = "n"}) +
                  std::string(1024, '\0'));
    EXPECT_EQ("f three (3)\nf next (1)\n" + kListed, list());
    expect_read_as_gnu_tar_reads("size field cut by a NUL");

    // A tab before the digits is a blank, as GNU tar reads it.
    write_archive(with_size_field({.name = "tabbed", .data = "abc"}, std::string("\t0000000003\0", 12)) +
                  member_bytes({.name = "next", .data = "n"}) + std::string(1024, '\0'));
    EXPECT_EQ("f tabbed (3)\nf next (1)\n" + kListed, list());
    expect_read_as_gnu_tar_reads("size field after a tab");

    // Type '7' is read as a regular file.
    write_archive(archive_of({{.name = "contiguous", .type = '7', .data = "c7"}}));
    EXPECT_EQ("f contiguous (2)\n" + kListed, list());
    expect_read_as_gnu_tar_reads("type 7");

    // The unknown type letter 'A' is read as a regular file.
    write_archive(archive_of({{.name = "odd", .type = 'A', .data = "a-type"}}));
    EXPECT_EQ("f odd (6)\n" + kListed, list());
    expect_read_as_gnu_tar_reads("unknown type letter");
}

// A size field GNU tar cannot read as a number refuses the archive: the
// members after it would be read from the wrong place.
TEST_F(PeerArchiveTest, SizeFieldsThatAreNoNumberAreRefused) {
    // Each field is a size GNU tar refuses to read. tar_octal alone would read "0000000003x" as 3,
    // so the whole field must be checked, not just up to the first non-digit.
    struct Case {
        std::string name;
        std::string field;
    } cases[] = {
        {"all blanks", std::string(12, ' ')},
        {"a letter after the digits", std::string("0000000003x\0", 12)},
        {"a digit that is not octal", std::string("00000000009\0", 12)},
    };
    for (const Case& c : cases) {
        write_archive(with_size_field({.name = "j.txt", .data = "abc"}, c.field) +
                      member_bytes({.name = "k.txt", .data = "k"}) + std::string(1024, '\0'));
        kxtest::RunResult gnu = kxtest::run_program({"/usr/bin/tar", "-tf", archive_path()});
        // GNU tar must fail on the same archive, which confirms that the refusal matches its
        // behaviour.
        EXPECT_NE(0, gnu.exit_code) << c.name;
        expect_refused(c.name, "Member size is not an octal number, refused: 'j.txt'", "j.txt");
        // The run stops at j.txt, so k.txt is never written.
        EXPECT_FALSE(exists(out_dir() + "/k.txt")) << c.name;
    }
}

// A hard link carries no data, whatever its size field says: the member after
// it is read where GNU tar reads it.
TEST_F(PeerArchiveTest, HardLinkSizeCountsNothing) {
    // The link declares 512 bytes but has none; b.txt must still be found directly after the
    // link's header.
    write_archive(archive_of({{.name = "a.txt", .data = "aaa"},
                              {.name = "l", .type = '1', .size = 512, .linkname = "a.txt"},
                              {.name = "b.txt", .data = "bbb"}}));
    kxtest::RunResult gnu = kxtest::run_program({"/usr/bin/tar", "-tf", archive_path()});
    ASSERT_EQ(0, gnu.exit_code) << gnu.err;
    EXPECT_EQ((std::vector<std::string>{"a.txt", "l", "b.txt"}), lines_of(gnu.out));
    int result = -1;
    EXPECT_EQ("f a.txt (3)\n? l\nUnsupported file type: 49\nf b.txt (3)\n" + kExtracted,
              unarchive({"-i", archive_path(), "-p", out_dir()}, &result));
    EXPECT_EQ(0, result);
    EXPECT_EQ("bbb", kxtest::read_file(out_dir() + "/b.txt"));
}

// GNU tar's sparse members hold a map and pieces, not the file's bytes: the
// archive is refused, never read from inside the data on.
TEST_F(PeerArchiveTest, SparseMembersAreRefused) {
    const std::string sparse = src() + "/sp";
    ASSERT_TRUE(kxtest::write_file(src() + "/after.txt", "after"));
    {
        // "start" at offset 0 and "end" at 4 MiB leave a hole that GNU tar --sparse stores as a
        // map and pieces.
        const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(5, pwrite(fd, "start", 5, 0));
        ASSERT_EQ(3, pwrite(fd, "end", 3, 4 * 1024 * 1024));
        close(fd);
    }
    kxtest::RunResult r = kxtest::run_program(
        {"/usr/bin/tar", "--format=gnu", "--sparse", "-cf", archive_path(), "-C", src(), "sp", "after.txt"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    const std::string bytes = kxtest::read_file(archive_path());
    ASSERT_GT(bytes.size(), 512u);
    // 'S' at offset 156 confirms that GNU tar wrote a sparse member; without it the test would
    // prove nothing.
    ASSERT_EQ('S', bytes[156]) << "GNU tar wrote no sparse member here";
    expect_refused("GNU sparse", "Sparse member is not supported, refused: 'sp'", "sp");
    // The refusal ends the run, so the member after the sparse one is not written either.
    EXPECT_FALSE(exists(out_dir() + "/after.txt"));
}

// A record the reader does not apply is refused, never passed over: the
// member would be written with other bytes or in another place than its
// writer meant.
TEST_F(PeerArchiveTest, RecordsThatAreNotAppliedAreRefused) {
    // Unknown keys are named in the message; a malformed record gets a general message instead.
    struct Case {
        std::string name;
        Member record;
        std::string error;
    } cases[] = {
        {"sparse map", {.name = "PaxHeaders/s", .type = 'x', .data = pax_record("GNU.sparse.size", "100")},
         "Extended header record is not supported, refused: 'GNU.sparse.size'"},
        {"extended attribute", {.name = "PaxHeaders/s", .type = 'x', .data = pax_record("SCHILY.xattr.user.k", "v")},
         "Extended header record is not supported, refused: 'SCHILY.xattr.user.k'"},
        {"global path", {.name = "GlobalHead", .type = 'g', .data = pax_record("path", "elsewhere")},
         "Extended header record is not supported, refused: 'path'"},
        {"size that is no number", {.name = "PaxHeaders/s", .type = 'x', .data = pax_record("size", "1x")},
         "Extended header size is not a number, refused: '1x'"},
        {"record without its line end", {.name = "PaxHeaders/s", .type = 'x', .data = "12 size=100 "},
         "Invalid extended header record, aborting extraction."},
        {"record longer than the header", {.name = "PaxHeaders/s", .type = 'x', .data = "99 size=1\n"},
         "Invalid extended header record, aborting extraction."},
        {"record without a length", {.name = "PaxHeaders/s", .type = 'x', .data = "size=1\n"},
         "Invalid extended header record, aborting extraction."},
    };
    for (const Case& c : cases) {
        // Each record is followed by an ordinary member, which must not be written.
        write_archive(archive_of({c.record, {.name = "member.txt", .data = "m"}}));
        expect_refused(c.name, c.error, "member.txt");
    }
}

TEST(ArchiveMode, RefusesCreation) {
    int rc = -1;
    // Archive mode refuses creation with one ERROR line and exit code 1, before touching any named
    // file.
    EXPECT_EQ("ERROR: Archive creation is not supported.\n",
              run_entry(archive_main, {"kxappsvr", "archive", "-c", "x.tar", "file"}, &rc));
    EXPECT_EQ(1, rc);
}

}  // namespace
