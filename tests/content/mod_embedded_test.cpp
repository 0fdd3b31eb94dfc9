// mod_embedded over a socket pair: every built-in resource with its type and
// length, names without regard to case, misses, HEAD.
#include <gtest/gtest.h>

#include <string>

#include "content_test_util.h"

namespace {

using contenttest::Exchange;
using contenttest::header_value;
using contenttest::make_records;
using contenttest::run_module;

// With GIF registered in upper case while the resource table names the type gif, the type check
// over every resource expects the module to match extensions without regard to case.
class ModEmbedded : public ::testing::Test {
protected:
    // It lives as long as the fixture, so every line the module logs during a test lands in the
    // one file that has() searches.
    contenttest::LogCapture log;
    void SetUp() override {
        Config c;
        add_document_handler(c, "embedded", "mod_embedded");
        add_mime_type(c, "css", "text/css");
        add_mime_type(c, "GIF", "image/gif");
        add_mime_type(c, "png", "image/png");
        add_mime_type(c, "js", "application/javascript");
        contenttest::use_config(c);
    }
    // The path info carries the /embedded/ prefix while the resource name is the bare name, and
    // req and resp stay in the fixture so a test can read resp.status after the run.
    Exchange get(const char* resource, const char* method = "GET") {
        make_records(req, resp, method, (std::string("/embedded/") + resource).c_str(), "embedded", resource);
        return run_module(mod_embedded_execute, req, resp);
    }
    httpRequest req;
    httpResponse resp;
};

TEST_F(ModEmbedded, InitialiseDoesNothingButSucceed) {
    make_records(req, resp, "GET", "/embedded/x", "embedded", "x");
    // The descriptor is -1, so a result of 1 with status still 200 shows that initialisation
    // neither writes nor changes the response.
    EXPECT_EQ(mod_embedded_init(-1, &req, &resp), 1);
    EXPECT_EQ(resp.status, 200);
}

TEST_F(ModEmbedded, EveryResourceGoesOutWithItsTypeAndLength) {
    const std::map<std::string, std::string> types = {
        {"css", "text/css"}, {"gif", "image/gif"}, {"png", "image/png"}, {"js", "application/javascript"}};
    int count = 0;
    const builtinResource* all = builtin_resources(&count);
    for (int i = 0; i < count; ++i) {
        Exchange ex = get(all[i].name);
        ASSERT_EQ(ex.result, 1) << all[i].name;
        std::string head = ex.head();
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
        // types.at throws for a type outside the four in the table, so a resource of any other
        // type fails the test rather than passing unchecked.
        EXPECT_EQ(header_value(head, "Content-type"), types.at(all[i].type)) << all[i].name;
        EXPECT_EQ(header_value(head, "Content-Length"), std::to_string(all[i].size)) << all[i].name;
        bool closes = false;
        header_value(head, "Connection", &closes);
        EXPECT_FALSE(closes) << "a known length leaves the connection open";
        // The expected body is built with an explicit length, so the bytes after an embedded NUL
        // in image data are compared too.
        EXPECT_EQ(ex.body(), std::string(reinterpret_cast<const char*>(all[i].data), all[i].size)) << all[i].name;
    }
}

TEST_F(ModEmbedded, NamesAreFoundWithoutRegardToCase) {
    // The lower-case fetch is the reference, and asserting it non-empty keeps the comparisons
    // below from passing on two empty bodies.
    const std::string sheet = get("screen.css").body();
    ASSERT_FALSE(sheet.empty());
    for (const char* name : {"SCREEN.CSS", "Screen.Css", "screen.CSS"}) {
        Exchange ex = get(name);
        EXPECT_EQ(ex.result, 1) << name;
        EXPECT_EQ(ex.body(), sheet) << name;
    }
}

TEST_F(ModEmbedded, MissesLeaveStatus404AndSendNothing) {
    // An empty name, a known name with a suffix and one without its extension must all miss, so
    // lookup matches whole names only.
    for (const char* name : {"nothing.gif", "", "screen.css.bak", "screen"}) {
        Exchange ex = get(name);
        EXPECT_EQ(ex.result, 0) << name;
        EXPECT_EQ(resp.status, 404) << name;
        EXPECT_EQ(ex.raw, "") << name;
        EXPECT_TRUE(log.has(std::string("mod_embedded Cannot locate resource at ") + name)) << log.text();
    }
}

TEST_F(ModEmbedded, AMissingMimeEntryLeavesTheTypeEmpty) {
    Config c;
    add_mime_type(c, "css", "text/css");
    contenttest::use_config(c);
    Exchange ex = get("main.js");
    ASSERT_EQ(ex.result, 1);
    EXPECT_NE(ex.head().find("\r\nContent-type: \r\n"), std::string::npos) << ex.head();
    // The empty type still comes first after the status line, so the header block keeps its order
    // when the mime entry is missing.
    EXPECT_NE(ex.head().find("HTTP/1.1 200 OK\r\nContent-type: \r\n"), std::string::npos) << ex.head();
}

TEST_F(ModEmbedded, HeadGetsTheHeaderBlockAlone) {
    Exchange ex = get("kx-logo.png", "HEAD");
    ASSERT_EQ(ex.result, 1);
    EXPECT_EQ(ex.body(), "");
    int count = 0;
    const builtinResource* all = builtin_resources(&count);
    // The expected length is that of entry 14 of the table, which this check takes to be
    // kx-logo.png.
    EXPECT_EQ(header_value(ex.head(), "Content-Length"), std::to_string(all[14].size));
    EXPECT_EQ(ex.raw.size(), ex.head().size());
}

TEST_F(ModEmbedded, TheDebugTraceShowsTheStepsAndMissesAreAlwaysLogged) {
    {
        contenttest::LogCapture traced;
        contenttest::DebugTrace on(1);
        ASSERT_EQ(get("ie7.css").result, 1);
        EXPECT_EQ(traced.first_out_of_order({"Sending the HTTP response String.", "Sending the HTTP response headers.",
                                             "module execution complete."}),
                  "")
            << traced.text();
    }
    contenttest::LogCapture quiet;
    ASSERT_EQ(get("ie7.css").result, 1);
    EXPECT_EQ(get("absent.css").result, 0);
    EXPECT_EQ(quiet.text().find("Sending the HTTP response"), std::string::npos) << quiet.text();
    EXPECT_EQ(quiet.text().find("module execution complete."), std::string::npos) << quiet.text();
    // The miss is logged with the debug level at 0, unlike the step messages above.
    EXPECT_TRUE(quiet.has("mod_embedded Cannot locate resource at absent.css")) << quiet.text();
}

}  // namespace
