// The connector's request routine on its own: pieces or standard input, the
// attempts a handler allows, and what reaches the client.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connector/connector.h"
#include "core/records.h"
#include "core/request.h"
#include "core/strings.h"
#include "support/server_harness.h"
#include "support/test_util.h"

namespace {

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct RunnerFixture : ::testing::Test {
    kxtest::TempDir dir{"runner"};
    std::unique_ptr<httpRequest> req = std::make_unique<httpRequest>();
    std::unique_ptr<httpResponse> resp = std::make_unique<httpResponse>();
    dbParams params{};

    void SetUp() override {
        init_request(req.get(), resp.get());
        copy_string("GET", req->method, sizeof req->method);
        copy_string("HTTP/1.1", req->protocol, sizeof req->protocol);
        copy_string("app", req->handler_name, sizeof req->handler_name);
        copy_string("page", req->resource_name, sizeof req->resource_name);
        copy_string("4242", req->unique_id, sizeof req->unique_id);
        copy_string("D3", params.dbType, sizeof params.dbType);
        copy_string((std::string(KX_FAKES_DIR) + "/fake_dbprog").c_str(), params.dbBinary, sizeof params.dbBinary);
        use_command("[DBBINARY] --record " + dir.path + " [DBCMDLINE]");
        params.maxRequest = 128;
        params.dbFails = 1;
    }
    void use_command(const std::string& command) {
        copy_string(command.c_str(), params.dbCommand, sizeof params.dbCommand);
    }
    void set_query(const std::string& query) {
        req->new_query(static_cast<int>(query.size()) + 1);
        copy_string(query.c_str(), req->query_string(), req->query_capacity);
    }
    // Runs the routine; what the client received.
    std::string run(int* result) {
        return kxtest::client_bytes_of([&](int sock) { *result = run_db_request(&params, req.get(), resp.get(), sock); });
    }
    std::string runs_log() const { return kxtest::read_file(dir.path + "/runs.log"); }
};

TEST_F(RunnerFixture, PiecesOrStandardInput) {
    struct Case {
        std::size_t query_length;
        int var_mode;
        int runs;            // children started
        const char* last_id;  // the id argument of the last run
        int input_lines;     // line ends on the child's standard input
    } cases[] = {
        {10, 0, 1, "4242-1-1", 0},
        {128, 0, 1, "4242-1-1", 0},
        {129, 0, 2, "4242-2-2", 0},
        {300, 0, 3, "4242-3-3", 0},
        {300, 1, 1, nullptr, 3},  // one run, the pieces on its standard input
    };
    for (const Case& c : cases) {
        SetUp();
        std::remove((dir.path + "/runs.log").c_str());
        params.dbVarMode = c.var_mode;
        set_query(std::string(c.query_length, 'q'));
        int result = -1;
        std::string got = run(&result);
        const std::string log = runs_log();
        EXPECT_EQ(result, 1) << c.query_length << "/" << c.var_mode;
        EXPECT_EQ(count_of(log, "\n"), c.runs) << c.query_length << "/" << c.var_mode << "\n" << log;
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
        if (c.last_id) {
            EXPECT_NE(got.find(c.last_id), std::string::npos) << got;
        }
        const std::size_t stdin_at = log.rfind("stdin=");
        ASSERT_NE(stdin_at, std::string::npos) << log;
        const std::string input = log.substr(stdin_at, log.find('|', stdin_at) - stdin_at);
        EXPECT_EQ(count_of(input, "\\n"), c.input_lines) << input;
        EXPECT_EQ(count_of(input, "q"), c.input_lines ? static_cast<int>(c.query_length) : 0) << input;
    }
}

TEST_F(RunnerFixture, AttemptsUpToTheHandlersLimit) {
    struct Case {
        const char* command;  // @DIR@: the test's folder
        int fails;
        int result;
        const char* message;  // what the request's message says afterwards
        const char* shown;    // what the client received, in part
    } cases[] = {
        {"/nonexistent/kx-no-such-program [DBCMDLINE]", 2, 0,
         "Database connection failure: Database request FAILED, Null Pointer. Failure number: 2", ""},
        {"[DBBINARY] --record @DIR@ --scenario failtwice [DBCMDLINE]", 3, 1, "", "succeeded on run 3"},
        {"[DBBINARY] --record @DIR@ --scenario failtwice [DBCMDLINE]", 2, 0,
         "Database connection failure: attempt 2", ""},  // the text after "500 ERROR "
    };
    for (const Case& c : cases) {
        kxtest::TempDir own{"runner-attempts"};
        SetUp();
        std::string command = c.command;
        const std::size_t at = command.find("@DIR@");
        if (at != std::string::npos) command.replace(at, 5, own.path);
        use_command(command);
        params.dbFails = c.fails;
        set_query("a=1");
        int result = -1;
        std::string got = run(&result);
        EXPECT_EQ(result, c.result) << c.command << "/" << c.fails;
        EXPECT_STREQ(req->message, c.message) << c.command << "/" << c.fails;
        EXPECT_NE(got.find(c.shown), std::string::npos) << got;
    }
}

}  // namespace

// The variable text's length drives the pieces and the standard input; the
// body's length stays what Content-Length said, whichever is larger, for
// whoever asks after the run.
TEST_F(RunnerFixture, VariableTextAndBodyKeepTheirOwnLengths) {
    struct Case {
        std::size_t query_length;
        long long body_length;
        int var_mode;
        int input_lines;  // line ends on the child's standard input
    } cases[] = {
        {300, 7, 1, 3},    // the body is a small part of the variables
        {10, 5000, 1, 1},  // a body larger than the text (one not read in)
        {300, 5000, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.query_length) + "/" + std::to_string(c.body_length);
        SetUp();
        std::remove((dir.path + "/runs.log").c_str());
        copy_string("POST", req->method, sizeof req->method);
        req->data_length = c.body_length;
        params.dbVarMode = c.var_mode;
        set_query(std::string(c.query_length, 'q'));
        int result = -1;
        std::string got = run(&result);
        EXPECT_EQ(result, 1) << label;
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << label << "\n" << got;
        EXPECT_EQ(req->data_length, c.body_length) << label;
        const std::string log = runs_log();
        const std::size_t stdin_at = log.rfind("stdin=");
        ASSERT_NE(stdin_at, std::string::npos) << log;
        const std::string input = log.substr(stdin_at, log.find('|', stdin_at) - stdin_at);
        EXPECT_EQ(count_of(input, "\\n"), c.input_lines) << label << "\n" << input;
        EXPECT_EQ(count_of(input, "q"), c.input_lines ? static_cast<int>(c.query_length) : 0) << label << "\n" << input;
    }
}
