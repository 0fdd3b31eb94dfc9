// Module dispatch and basic authorisation.
#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/core.h"
#include "platform/password.h"
#include "support/temp_log.h"
#include "support/server_harness.h"

namespace {

// Counts calls to init_a. These globals outlive each test, so SetUp and every table case reset
// them before dispatching.
std::atomic<int> calls_a{0};
std::atomic<int> calls_b{0};
// failing reads this before it fails. Each case of FailedRoutineTurnsOnlySuccessInto500 sets it
// first, so the test can compare a failure that chose its own status with one that left the status
// alone.
int returned_status = 0;  // the status a failing routine sets (0: leaves it)

// The init routine of both mod_static and mod_config. Returning 1 reports success, so a case whose
// calls_a rises by one reached one of these two entries.
int init_a(int, httpRequest*, httpResponse*) {
    ++calls_a;
    return 1;
}
// Shared by the entries mod_embedded, rir_ovozeveruduzudu and mod_kxconnector, so calls_b tells
// only that one of those three was reached, not which one.
int init_b(int, httpRequest*, httpResponse*) {
    ++calls_b;
    return 1;
}
// The execute routine of mod_embedded. It changes the status only when returned_status is nonzero,
// always writes its own message and returns 0, so the test sees what dispatch adds to a routine's
// failure.
int failing(int, httpRequest* req, httpResponse* resp) {
    if (returned_status) resp->status = returned_status;
    copy_string("routine said no", req->message, sizeof(req->message));
    return 0;
}
// Fails without a message or a status. Any 500 or message seen after it must therefore come from
// dispatch itself.
int failing_silently(int, httpRequest*, httpResponse*) { return 0; }

// Counts how many executions overlap. The first console execution holds on
// until the test opens the gate, so a static request can be made while it
// surely runs, whatever the scheduler does.
std::atomic<int> running{0};
// The highest value running has reached. A value of 1 after the test means no two console
// executions ever overlapped.
std::atomic<int> most_running{0};
// Counts finished slow_execute calls. quick_execute checks it to tell whether the first console
// execution is still inside.
std::atomic<int> console_finished{0};
// Opened by the test once its static request has returned. Every console execution that reaches
// the wait after that passes straight through.
std::atomic<bool> gate_open{false};
// Counted by quick_execute only while the first console execution is still running. The test
// expects exactly 1.
std::atomic<int> other_finished_while_console_ran{0};
// The execute routine of mod_config. It raises running, records the peak, waits for the gate and
// then holds on for another 100 ms, so a second console execution let in at the same time would
// push running to 2.
int slow_execute(int, httpRequest*, httpResponse*) {
    int now = ++running;
    int seen = most_running.load();
    // compare_exchange_weak reloads seen when it fails, so the loop stops once most_running is at
    // least now. Retrying also covers spurious failures. For example, now 2 against seen 1 stores
    // 2, while now 1 against seen 1 stores nothing.
    while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
    }
    // Bounded, so a static request stuck behind the console's lock fails
    // the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gate_open.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The pause after the gate gives a wrongly admitted second execution time to overlap this one,
    // so the peak would show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --running;
    ++console_finished;
    return 1;
}
// The execute routine of mod_static, called from the test thread while a console execution is held
// at the gate.
int quick_execute(int, httpRequest*, httpResponse*) {
    // Only while the first console execution is still running.
    if (running.load() > 0 && console_finished.load() == 0) ++other_finished_while_console_ran;
    return 1;
}

// Each row gives a name, an init routine, an execute routine and, on mod_config only, true for the
// same requires_login flag that ALoginModuleIsNeverOpen sets by name. mod_broken has no routines,
// so the missing-routine path can be tested on a name that does match.
const moduleEntry test_table[] = {
    {"mod_static", init_a, quick_execute},
    {"mod_embedded", init_b, failing},
    {"rir_ovozeveruduzudu", init_b, failing_silently},
    {"mod_kxconnector", init_b, failing_silently},
    {"mod_config", init_a, slow_execute, true},
    {"mod_broken", nullptr, nullptr},
};

// Installs test_table before each test and detaches it afterwards, so no other suite dispatches
// through these routines.
class Dispatch : public ::testing::Test {
protected:
    kxtest::TempLog log{"dispatch"};
    std::unique_ptr<httpRequest> req = std::make_unique<httpRequest>();
    std::unique_ptr<httpResponse> resp = std::make_unique<httpResponse>();

    void SetUp() override {
        // Six entries, counted from the array's size so rows can be added without changing this
        // call.
        set_module_table(test_table, static_cast<int>(sizeof(test_table) / sizeof(test_table[0])));
        init_request(req.get(), resp.get());
        // The counters are globals and keep values from earlier tests.
        calls_a = calls_b = 0;
        returned_status = 0;
    }
    void TearDown() override {
        // Detaches the table: it is static, but later suites must not find its modules.
        set_module_table(nullptr, 0);
    }
};

}  // namespace

// A module name counts whole: "mod_static_disabled" is no mod_static.
TEST_F(Dispatch, ModuleNamesMatchWholeWithoutCase) {
    // A name to dispatch, the expected result of module_initialize, and how many calls init_a and
    // init_b should then have seen.
    struct Case {
        const char* module;
        int result;
        int a;
        int b;
    } cases[] = {
        {"mod_static", 1, 1, 0},       {"MOD_STATIC", 1, 1, 0},       {"mod_static_files", 0, 0, 0},
        {"mod_static_disabled", 0, 0, 0},
        {"Mod_Embedded", 1, 0, 1},     {"rir_ovozeveruduzudu", 1, 0, 1}, {"mod_kxconnector", 1, 0, 1},
        {"mod_stat", 0, 0, 0},         {"static", 0, 0, 0},           {"", 0, 0, 0},
    };
    // Each case gets a fresh request, because a refused case leaves status 500 and a message
    // behind.
    for (const Case& c : cases) {
        init_request(req.get(), resp.get());
        calls_a = calls_b = 0;
        // Whole names match in any case: "MOD_STATIC" reaches init_a. "mod_static_files",
        // "mod_stat", "static" and the empty name match nothing and call neither routine.
        EXPECT_EQ(module_initialize(find_module(c.module), c.module, 3, req.get(), resp.get()), c.result) << c.module;
        EXPECT_EQ(calls_a.load(), c.a) << c.module;
        EXPECT_EQ(calls_b.load(), c.b) << c.module;
        // A refusal sets 500 and a message that ends with the name exactly as the caller passed
        // it.
        if (!c.result) {
            EXPECT_EQ(resp->status, 500);
            EXPECT_EQ(std::string(req->message),
                      std::string("Cannot locate a valid initialization routine for handler: ") + c.module);
        }
    }
    // The refusal also reaches the log, not only the request's message.
    EXPECT_NE(kxtest::read_file(log_path).find("Cannot locate a valid initialization routine for handler: mod_stat"),
              std::string::npos);
}

// A matched entry whose routine is null gets the same refusal as a name that matches nothing, for
// init and for execute alike.
TEST_F(Dispatch, MissingRoutinesEndInTheirMessages) {
    EXPECT_EQ(module_initialize(find_module("mod_broken"), "mod_broken", 3, req.get(), resp.get()), 0);
    EXPECT_STREQ(req->message, "Cannot locate a valid initialization routine for handler: mod_broken");
    init_request(req.get(), resp.get());
    EXPECT_EQ(module_execute(find_module("mod_brokenness"), "mod_brokenness", 3, req.get(), resp.get()), 0);
    EXPECT_STREQ(req->message, "Cannot locate a valid execute routine for handler: mod_brokenness");
    EXPECT_EQ(resp->status, 500);
    // The first matching entry decides, even when its routine is missing.
    init_request(req.get(), resp.get());
    // A refusal status already set before the call survives, as
    // FailedRoutineTurnsOnlySuccessInto500 shows for routine failures too.
    resp->status = 401;
    EXPECT_EQ(module_execute(find_module("nothing_here"), "nothing_here", 3, req.get(), resp.get()), 0);
    EXPECT_EQ(resp->status, 401);
}

// Trace: {200, 0, 500}: failing leaves the 200, so dispatch turns it into 500. {200, 404, 404}:
// the routine's own 404 stays. {302, 0, 302}: a status other than 200 is kept although the routine
// failed.
TEST_F(Dispatch, FailedRoutineTurnsOnlySuccessInto500) {
    struct Case {
        int status_before;
        int routine_sets;
        int status_after;
    } cases[] = {{200, 0, 500}, {200, 404, 404}, {200, 503, 503}, {302, 0, 302}};
    for (const Case& c : cases) {
        init_request(req.get(), resp.get());
        resp->status = c.status_before;
        returned_status = c.routine_sets;
        EXPECT_EQ(module_execute(find_module("mod_embedded"), "mod_embedded", 3, req.get(), resp.get()), 0);
        EXPECT_EQ(resp->status, c.status_after);
        // Dispatch never overwrites the routine's message with one of its own.
        EXPECT_STREQ(req->message, "routine said no");
    }
    init_request(req.get(), resp.get());
    // A routine that fails silently still gets 500, and the message stays empty: dispatch adds no
    // text for a routine's failure.
    EXPECT_EQ(module_execute(find_module("mod_kxconnector"), "mod_kxconnector", 3, req.get(), resp.get()), 0);
    EXPECT_STREQ(req->message, "");
    EXPECT_EQ(resp->status, 500);
}

// Three threads ask for the console at once while the test thread runs a static request. The
// console must admit one execution at a time, and the static request must not wait for it.
TEST_F(Dispatch, ConsoleExecutionsRunOneAtATime) {
    // These globals may hold values from an earlier run of this test in the same process.
    running = 0;
    most_running = 0;
    console_finished = 0;
    gate_open = false;
    other_finished_while_console_ran = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([] {
            auto r = std::make_unique<httpRequest>();
            auto s = std::make_unique<httpResponse>();
            init_request(r.get(), s.get());
            // The upper-case name also checks that find_module ignores case here.
            module_execute(find_module("MOD_CONFIG"), "MOD_CONFIG", 3, r.get(), s.get());
        });
    }
    // Static requests meanwhile are not held up by the console's lock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until a console execution is inside slow_execute and held at the gate. The 30 s bound
    // ends a stuck start instead of hanging the run.
    while (running.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto r = std::make_unique<httpRequest>();
    auto s = std::make_unique<httpResponse>();
    init_request(r.get(), s.get());
    // If this request queued behind the console's lock, it would only run after slow_execute's 10
    // s deadline. console_finished would then be nonzero, quick_execute would not count, and the
    // check below would fail.
    EXPECT_EQ(module_execute(find_module("mod_static"), "mod_static", 3, r.get(), s.get()), 1);
    // Releases the held execution. The two queued ones then pass the gate at once, each still
    // taking about 100 ms.
    gate_open = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(most_running.load(), 1);
    EXPECT_EQ(other_finished_while_console_ran.load(), 1);
}

namespace {

// configure builds a fresh Config for handler "h", and check runs auth_basic on a freshly reset
// request that shares that Config.
class BasicAuth : public ::testing::Test {
protected:
    kxtest::TempLog log{"auth"};
    // Starts with an empty Config, so a test that never calls configure checks a handler with no
    // settings at all.
    std::shared_ptr<const Config> conf = std::make_shared<const Config>();
    std::unique_ptr<httpRequest> req = std::make_unique<httpRequest>();
    std::unique_ptr<httpResponse> resp = std::make_unique<httpResponse>();
    // Settings of handler "h": AuthType, AuthUsername, AuthPassword (null: absent).
    void configure(const char* type, const char* user, const char* password) {
        // Each call replaces the whole Config, so settings from an earlier case never leak into
        // the next one.
        auto c = std::make_shared<Config>();
        add_document_handler(*c, "h", "mod_config");
        // The settings go under "H" while the handler is "h". The tests depend on them applying to
        // it.
        if (type) add_module_setting(*c, "H", "AuthType", type);
        if (user) add_module_setting(*c, "H", "AuthUsername", user);
        if (password) add_module_setting(*c, "H", "AuthPassword", password);
        conf = c;
    }
    // Resets the request, fills in what the pipeline would fill in, and returns auth_basic's
    // result. The status and www_authenticate stay in resp for the test to read.
    int check(const std::string& authorization) {
        init_request(req.get(), resp.get());
        req->conf = conf;
        copy_string("h", req->handler_name, sizeof(req->handler_name));
        // This client address is what the refusal log line must name in CredentialsOfTheHandler.
        copy_string("192.0.2.7", req->remote_addr, sizeof(req->remote_addr));
        // As the request pipeline finds the handler's module.
        req->module = find_module("mod_config");
        copy_string(authorization.c_str(), req->authorization, sizeof(req->authorization));
        return auth_basic(req.get(), resp.get());
    }
    // Base64 of the whole "user:password" text after the scheme word. For example, basic("a:b")
    // gives "Basic YTpi". The 1024-byte buffer bounds how long the encoded credentials may be.
    static std::string basic(const std::string& credentials) {
        char out[1024];
        base64_encode(out, sizeof(out), credentials.c_str());
        return std::string("Basic ") + out;
    }
};

// Flips the case of the first letter of the encoded part.
std::string flip_one_letter(std::string value) {
    for (std::size_t i = 6; i < value.size(); ++i) {
        char c = value[i];
        if (c >= 'a' && c <= 'z') { value[i] = static_cast<char>(c - 32); break; }
        if (c >= 'A' && c <= 'Z') { value[i] = static_cast<char>(c + 32); break; }
    }
    return value;
}

}  // namespace

// With AuthType absent or empty, even an empty Authorization passes: there is no challenge and the
// status stays 200.
TEST_F(BasicAuth, HandlersWithoutBasicPassEverything) {
    const char* types[] = {nullptr, ""};
    for (const char* type : types) {
        configure(type, "alice", "secret");
        EXPECT_EQ(check(""), 1) << (type ? type : "absent");
        EXPECT_STREQ(resp->www_authenticate, "");
        EXPECT_EQ(resp->status, 200);
    }
}

// The scheme word counts whole and in any case; any other word refuses
// every request, the right credentials included, instead of leaving the
// handler open.
TEST_F(BasicAuth, TheSchemeWordIsWholeAndAnUnknownOneIsClosed) {
    const std::string good = basic("alice:secret");
    struct Case {
        const char* type;
        int result;
    } cases[] = {
        {"Basic", 1}, {"basic", 1}, {"BASIC", 1}, {"bAsIc", 1},
        {"Basicky", 0}, {"Basic realm", 0}, {"Bas", 0}, {"Digest", 0}, {"None", 0},
    };
    // For every type, an empty Authorization is refused with 401. The right credentials pass only
    // when the type is the word "basic" whole, in any case.
    for (const Case& c : cases) {
        configure(c.type, "alice", "secret");
        EXPECT_EQ(check(""), 0) << c.type;
        EXPECT_EQ(resp->status, 401) << c.type;
        EXPECT_EQ(check(good), c.result) << c.type;
        EXPECT_EQ(resp->status, c.result ? 200 : 401) << c.type;
    }
}

// A module that must never be open (the console) refuses everyone while its
// handler configures no basic authorisation with a password.
TEST_F(BasicAuth, ALoginModuleIsNeverOpen) {
    // Designated initialisers leave the routines null. Only the flag matters, because check looks
    // the module up and auth_basic reads requires_login from it.
    const moduleEntry table[] = {{.name = "mod_config", .requires_login = true}};
    set_module_table(table, 1);
    const std::string good = basic("alice:secret");
    struct Case {
        const char* type;  // null: absent, as the other settings
        const char* user;
        const char* password;
        int result;
    } cases[] = {
        {nullptr, nullptr, nullptr, 0},  // no section at all
        {nullptr, "alice", "secret", 0},
        {"Digest", "alice", "secret", 0},
        {"Basic", "alice", nullptr, 0},
        {"Basic", "alice", "", 0},
        {"Basic", "alice", "secret", 1},
    };
    // Every row is refused except Basic with a nonempty password, and every row, accepted or
    // refused, sets the challenge.
    for (const Case& c : cases) {
        configure(c.type, c.user, c.password);
        EXPECT_EQ(check(good), c.result) << (c.type ? c.type : "no type") << " " << (c.password ? c.password : "-");
        EXPECT_EQ(resp->status, c.result ? 200 : 401);
        EXPECT_STREQ(resp->www_authenticate, "true");
    }
    // The table is a local array, so it must be detached before this test returns, or later
    // lookups would read a dead array.
    set_module_table(nullptr, 0);
}

// Rows that must fail: a scheme without its single space or with two spaces, "Bearer", a trailing
// "=", and a user name or password differing in case or by a trailing space. Refusals leave
// req->message empty.
TEST_F(BasicAuth, CredentialsOfTheHandler) {
    configure("basic", "alice", "secret");
    std::string good = basic("alice:secret");
    struct Case {
        std::string authorization;
        int result;
    } cases[] = {
        {good, 1},
        {"BASIC " + good.substr(6), 1},
        {"basic " + good.substr(6), 1},
        {"", 0},
        {flip_one_letter(good), 0},
        {basic("alice:Secret"), 0},
        {basic("Alice:secret"), 0},
        {basic("alice:secret "), 0},
        {"Basic  " + good.substr(6), 0},
        {"Basic" + good.substr(6), 0},
        {good + "=", 0},
        {"Bearer " + good.substr(6), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check(c.authorization), c.result) << c.authorization;
        EXPECT_STREQ(resp->www_authenticate, "true");
        EXPECT_EQ(resp->status, c.result ? 200 : 401);
        EXPECT_STREQ(req->message, "");
    }
    // Shadows the fixture's log member: this is the text read from the log file.
    std::string log = kxtest::read_file(log_path);
    // One line each, with no empty line after it.
    EXPECT_NE(log.find("You are not authorized to make this request. Client: 192.0.2.7\n"), std::string::npos);
    EXPECT_EQ(log.find("\n\n"), std::string::npos) << log;
    // Neither the configured password nor the encoded credentials ever reach the log.
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find(good.substr(6)), std::string::npos);
}

// The user name and a plain password count whole, up to 255 characters
// each: the login as written works, and its first 63 characters alone do
// not. One beyond the bound matches nothing, not even itself, and is named
// when the settings are checked.
TEST_F(BasicAuth, TheUserNameAndAPlainPasswordCountWhole) {
    // Trace: {70, 80, 63, 80, 0} sends only the first 63 of 70 configured name characters and is
    // refused. {256, 8, 256, 8, 0} refuses a 256-character name even when it is sent whole. {5,
    // 256, 5, 255, 0} does the same for the password.
    struct Case {
        std::size_t user_chars;
        std::size_t password_chars;
        std::size_t sent_user_chars;  // of the configured user name
        std::size_t sent_password_chars;
        int result;
    } cases[] = {
        {70, 80, 70, 80, 1},   {70, 80, 63, 80, 0},   {70, 80, 70, 63, 0},   {255, 8, 255, 8, 1},
        {255, 8, 254, 8, 0},   {256, 8, 256, 8, 0},   {256, 8, 255, 8, 0},   {5, 255, 5, 255, 1},
        {5, 256, 5, 256, 0},   {5, 256, 5, 255, 0},
    };
    for (const Case& c : cases) {
        const std::string user(c.user_chars, 'u');
        const std::string password(c.password_chars, 'p');
        configure("Basic", user.c_str(), password.c_str());
        EXPECT_EQ(check(basic(user.substr(0, c.sent_user_chars) + ":" + password.substr(0, c.sent_password_chars))),
                  c.result)
            << c.user_chars << " " << c.password_chars << " " << c.sent_user_chars << " " << c.sent_password_chars;
    }
    // A name one character past the bound, checked by check_handler_settings, which must warn
    // about it.
    const std::string over(256, 'u');
    configure("Basic", over.c_str(), "secret");
    check_handler_settings(*conf);
    EXPECT_NE(kxtest::read_file(log_path).find(
                  "The AuthUsername of handler \"h\" is longer than 255 characters: its logins are refused."),
              std::string::npos);
    configure("Basic", std::string(255, 'u').c_str(), "secret");
    check_handler_settings(*conf);
    // find equal to rfind means the warning appears only once: the 255-character name added no
    // second warning.
    EXPECT_EQ(kxtest::read_file(log_path).find("The AuthUsername of handler \"h\" is longer"),
              kxtest::read_file(log_path).rfind("The AuthUsername of handler \"h\" is longer"));
}

TEST_F(BasicAuth, NoPasswordConfiguredRefusesEveryone) {
    // Neither a user name nor a password: even an empty login, ":", is refused.
    configure("Basic", nullptr, nullptr);
    EXPECT_EQ(check(basic(":")), 0);
    EXPECT_EQ(resp->status, 401);
    // An empty password counts as none: "alice:" and no header at all are both refused.
    configure("Basic", "alice", "");
    EXPECT_EQ(check(basic("alice:")), 0);
    EXPECT_EQ(check(""), 0);
}

// Without a user name (absent, or empty) no login matches, not even an
// empty name with the right password, plain or hashed; the settings check
// names the handler.
TEST_F(BasicAuth, NoUserNameConfiguredRefusesEveryone) {
    // Hashes "pp", so the cases below cover a hashed password as well as the plain one.
    char hash[256];
    ASSERT_EQ(hash_new_password("pp", hash, sizeof(hash)), 0);
    struct Case {
        const char* user;  // null: absent
        const char* password;
    } cases[] = {{nullptr, "pp"}, {"", "pp"}, {nullptr, hash}, {"", hash}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user ? "empty" : "absent") + " " + c.password);
        configure("Basic", c.user, c.password);
        // An empty name with the right password, a made-up name with it, and both empty.
        for (const std::string& authorization : {basic(":pp"), basic("alice:pp"), basic(":")}) {
            EXPECT_EQ(check(authorization), 0) << authorization;
            EXPECT_EQ(resp->status, 401);
        }
        const std::string warning = "The AuthUsername of handler \"h\" is not set: its logins are refused.";
        // Searching only past this offset counts only the warning written by this case's check,
        // not earlier ones.
        const std::size_t before = kxtest::read_file(log_path).size();
        check_handler_settings(*conf);
        EXPECT_NE(kxtest::read_file(log_path).find(warning, before), std::string::npos);
    }
    // A handler that asks for no login is not named.
    configure(nullptr, nullptr, "pp");
    const std::size_t before = kxtest::read_file(log_path).size();
    check_handler_settings(*conf);
    EXPECT_EQ(kxtest::read_file(log_path).find("AuthUsername", before), std::string::npos);
}

TEST_F(BasicAuth, CryptFormsAreCheckedWhole) {
    // A password longer than 63 characters, hashed whole.
    std::string password = "correct horse battery staple, and then some more words to pass 63";
    ASSERT_GT(password.size(), 63u);
    // Four crypt settings whose methods this libcrypt may or may not offer. The test needs at
    // least two of them to work.
    const char* settings[] = {"$6$saltsalt$", "$5$saltsalt$", "$y$j9T$saltsaltsaltsalt$", "$2b$05$abcdefghijklmnopqrstuu"};
    int methods = 0;
    for (const char* setting : settings) {
        // crypt_data is large, so it goes on the heap. It is zeroed because crypt_r needs its
        // state cleared before first use.
        auto data = std::make_unique<crypt_data>();
        memset(data.get(), 0, sizeof(crypt_data));
        const char* hashed = crypt_r(password.c_str(), setting, data.get());
        // crypt_r gives null or a string starting with '*' when it cannot hash with that setting.
        if (!hashed || hashed[0] == '*') continue;  // method not offered by this libcrypt
        std::string hash = hashed;
        ++methods;
        configure("Basic", "alice", hash.c_str());
        SCOPED_TRACE(hash);
        EXPECT_EQ(check(basic("alice:" + password)), 1);
        // The first 63 characters alone are refused, so the check hashes the whole password rather
        // than a cut copy.
        EXPECT_EQ(check(basic("alice:" + password.substr(0, 63))), 0);
        EXPECT_EQ(check(basic("alice:" + password + "x")), 0);
        EXPECT_EQ(check(basic("bob:" + password)), 0);
        EXPECT_EQ(check(basic("alice")), 0);
        // The stored hash itself is no password.
        EXPECT_EQ(check(basic("alice:" + hash)), 0);
        // One changed letter in the encoded part must be refused, however it decodes.
        EXPECT_EQ(check(flip_one_letter(basic("alice:" + password))), 0);
    }
    EXPECT_GE(methods, 2) << "libcrypt offers at least SHA-512 and yescrypt";
}

TEST_F(BasicAuth, ValuesThatOnlyLookLikeHashesAreComparedPlainly) {
    // "$6$nohash" is not a complete crypt string, so it is accepted when sent exactly as written.
    configure("Basic", "alice", "$6$nohash");
    EXPECT_EQ(check(basic("alice:$6$nohash")), 1);
    // This value is likewise accepted only as written, never treated as a hash.
    configure("Basic", "alice", "$1$salt$abcdef");
    EXPECT_EQ(check(basic("alice:$1$salt$abcdef")), 1);
}
