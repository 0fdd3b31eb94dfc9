// mod_static's small-file cache: a file that has settled is answered from
// memory, and whatever happens to it on disk afterwards is seen by the very
// next request, the same bytes on the wire as without the cache.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "content_test_util.h"

namespace {

using contenttest::Exchange;
using contenttest::header_value;
using contenttest::make_records;
using contenttest::run_module;

// Files are only kept once their last change is a few seconds old: every
// test's files are made once and left to settle together.
class StaticCache : public ::testing::Test {
protected:
    // One temporary folder for the whole suite, made in SetUpTestSuite and deleted in
    // TearDownTestSuite. docs is its htdocs folder, which every handler configuration points at.
    static kxtest::TempDir* root;
    static std::string docs;

    static void SetUpTestSuite() {
        root = new kxtest::TempDir("content-cache");
        docs = root->path + "/htdocs";
        // Each test changes only its own file, so a test that rewrites or deletes one leaves the
        // others as they were. A file holds "settled <name>\n", e.g. 17 bytes for same.txt.
        for (const char* name : {"same.txt", "inplace.txt", "renamed.txt", "deleted.txt", "grows.txt", "head.txt",
                                 "shrinks.txt"})
            ASSERT_TRUE(kxtest::write_file(docs + "/" + name, std::string("settled ") + name + "\n"));
        // Each folder holds a kept.txt, so the folder test can take the folder away from under a
        // file that has already been served.
        for (const char* folder : {"moved", "replaced"})
            ASSERT_TRUE(kxtest::write_file(docs + "/" + folder + "/kept.txt", "settled kept.txt\n"));
        // The 3.1-second wait is paid once for all files instead of once in every test.
        std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    }
    static void TearDownTestSuite() {
        delete root;
        root = nullptr;
    }

    // req and resp are refilled by every get, so resp.status afterwards belongs to the latest
    // request.
    contenttest::LogCapture log;
    httpRequest req;
    httpResponse resp;

    void SetUp() override {
        Config c;
        // /site is served by mod_static from docs, with .txt as text/plain and anything else as
        // application/octet-stream.
        add_document_handler(c, "site", "mod_static");
        add_mime_type(c, "txt", "text/plain");
        add_module_setting(c, "SITE", "Directory", docs.c_str());
        add_module_setting(c, "SITE", "DefaultMime", "application/octet-stream");
        contenttest::use_config(c);
    }
    // The handler's folder is docs/folder instead.
    void serve_from(const std::string& folder) {
        Config c;
        add_document_handler(c, "site", "mod_static");
        // Unlike SetUp, this configuration adds no mime type for txt.
        add_module_setting(c, "SITE", "Directory", path(folder).c_str());
        add_module_setting(c, "SITE", "DefaultMime", "application/octet-stream");
        contenttest::use_config(c);
    }
    Exchange get(const std::string& name, const char* method = "GET") {
        // make_records fills req and resp for the method and the path under /site. run_module then
        // runs mod_static_execute and returns the result with the raw bytes written.
        make_records(req, resp, method, ("/site/" + name).c_str(), "site");
        return run_module(mod_static_execute, req, resp);
    }
    static std::string path(const std::string& name) { return docs + "/" + name; }
    // Rewrites the file in place: same inode, same size when content has it.
    static void rewrite(const std::string& name, const std::string& content) {
        // "r+" opens the existing file without emptying it, so the inode is kept, unlike the
        // rename test.
        FILE* f = std::fopen(path(name).c_str(), "r+");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        // Cuts the file to the new content's length. A shorter text such as "short\n" over
        // "settled shrinks.txt\n" leaves no old tail behind.
        ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>(content.size())), 0);
        std::fclose(f);
    }
};

kxtest::TempDir* StaticCache::root = nullptr;
std::string StaticCache::docs;

TEST_F(StaticCache, ARepeatedAnswerIsByteForByteTheFirst) {
    Exchange first = get("same.txt");
    Exchange second = get("same.txt");
    Exchange third = get("same.txt");
    // Result 1 marks a request the module answered itself.
    ASSERT_EQ(first.result, 1);
    EXPECT_EQ(first.body(), "settled same.txt\n");
    EXPECT_EQ(header_value(first.head(), "Content-Length"), "17");
    EXPECT_FALSE(header_value(first.head(), "Last-Modified").empty()) << first.head();
    // raw holds the header block and the body, so Last-Modified and Content-Length must also come
    // out identical from memory.
    EXPECT_EQ(second.raw, first.raw);
    EXPECT_EQ(third.raw, first.raw);
    EXPECT_EQ(resp.status, 200);
}

TEST_F(StaticCache, AFileRewrittenInPlaceAtTheSameSizeIsServedFresh) {
    ASSERT_EQ(get("inplace.txt").body(), "settled inplace.txt\n");
    // The second request comes after the first has had a chance to keep the file, so the rewrite
    // below happens to a file served from memory.
    ASSERT_EQ(get("inplace.txt").body(), "settled inplace.txt\n");
    // "changed" and "again!!" have the same length as "settled", so the file keeps its 20 bytes
    // and only its content changes.
    rewrite("inplace.txt", "changed inplace.txt\n");
    EXPECT_EQ(get("inplace.txt").body(), "changed inplace.txt\n");
    rewrite("inplace.txt", "again!! inplace.txt\n");
    EXPECT_EQ(get("inplace.txt").body(), "again!! inplace.txt\n");
}

TEST_F(StaticCache, AFileReplacedByAnotherIsServedFresh) {
    ASSERT_EQ(get("renamed.txt").body(), "settled renamed.txt\n");
    ASSERT_TRUE(kxtest::write_file(path("renamed.new"), "the new renamed.txt\n"));
    // Renaming a new file over the old name puts a different inode at the same path.
    ASSERT_EQ(rename(path("renamed.new").c_str(), path("renamed.txt").c_str()), 0);
    EXPECT_EQ(get("renamed.txt").body(), "the new renamed.txt\n");
}

TEST_F(StaticCache, ADeletedFileIsMissingAtOnce) {
    ASSERT_EQ(get("deleted.txt").body(), "settled deleted.txt\n");
    ASSERT_EQ(get("deleted.txt").body(), "settled deleted.txt\n");
    ASSERT_EQ(unlink(path("deleted.txt").c_str()), 0);
    Exchange ex = get("deleted.txt");
    // The module writes nothing, returns 0 and sets 404, leaving the answer to the dispatcher. The
    // log line names the missing path.
    EXPECT_EQ(ex.result, 0);
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(ex.raw, "") << "the dispatcher answers a miss";
    EXPECT_NE(log.text().find("mod_static Cannot locate resource at " + path("deleted.txt")), std::string::npos)
        << log.text();
}

TEST_F(StaticCache, AFileThatGrowsOrShrinksGoesOutWithItsNewLength) {
    ASSERT_EQ(get("grows.txt").body(), "settled grows.txt\n");
    // 3000 bytes replace the 18-byte original. Both the header and the body must follow the new
    // length.
    rewrite("grows.txt", std::string(3000, 'g'));
    Exchange grown = get("grows.txt");
    EXPECT_EQ(header_value(grown.head(), "Content-Length"), "3000");
    EXPECT_EQ(grown.body(), std::string(3000, 'g'));

    ASSERT_EQ(get("shrinks.txt").body(), "settled shrinks.txt\n");
    rewrite("shrinks.txt", "short\n");
    Exchange shrunk = get("shrinks.txt");
    EXPECT_EQ(header_value(shrunk.head(), "Content-Length"), "6");
    EXPECT_EQ(shrunk.body(), "short\n");
}

// The folder is looked at only when a file is not found below it: a folder
// moved away or replaced by a file is still the fault reported, at once.
TEST_F(StaticCache, AFolderMovedOrReplacedIsAConfigurationFailureAtOnce) {
    // For each folder: two requests fill the cache, then the folder is renamed away. For
    // "replaced", a plain file is also put at its path.
    for (const std::string folder : {"moved", "replaced"}) {
        serve_from(folder);
        ASSERT_EQ(get("kept.txt").body(), "settled kept.txt\n") << folder;
        ASSERT_EQ(get("kept.txt").body(), "settled kept.txt\n") << folder;
        ASSERT_EQ(rename(path(folder).c_str(), path(folder + ".gone").c_str()), 0);
        if (folder == "replaced") {
            ASSERT_TRUE(kxtest::write_file(path(folder), "a file now\n"));
        }
        Exchange ex = get("kept.txt");
        EXPECT_EQ(ex.result, 0) << folder;
        // The module leaves the status at 200. The failure shows as result 0, no bytes written and
        // the Directory line in the log.
        EXPECT_EQ(resp.status, 200) << folder << ": the dispatcher makes it 500";
        EXPECT_EQ(ex.raw, "") << folder;
        EXPECT_NE(log.text().find("mod_static Directory: " + path(folder) + " does not exist or is not readable."),
                  std::string::npos)
            << log.text();
    }
}

TEST_F(StaticCache, HeadGetsTheHeaderBlockAloneFromMemoryToo) {
    Exchange get_answer = get("head.txt");
    // The GET comes first so its header block can be compared. Both HEAD answers must be exactly
    // that block with no body.
    Exchange first = get("head.txt", "HEAD");
    Exchange second = get("head.txt", "HEAD");
    ASSERT_EQ(first.result, 1);
    EXPECT_EQ(first.body(), "");
    EXPECT_EQ(first.raw, get_answer.head()) << first.raw;
    EXPECT_EQ(second.raw, first.raw);
}

}  // namespace
