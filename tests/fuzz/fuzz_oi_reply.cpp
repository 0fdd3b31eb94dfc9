// The OI server reply decoder: the replies to a login, an exec and a logout
// come from a socket holding the input, in turn. The exec reply's output
// lines are relayed to a client. No log line may show the password.
#include <cstring>
#include <memory>
#include <string>

#include "connector/connector.h"
#include "core/config.h"
#include "core/records.h"
#include "core/request.h"
#include "core/strings.h"
#include "fuzz_support.h"

namespace {

const char kPassword[] = "Qv7-oi-secret";
std::string folder;
std::string log_file;

// The only lines that know how an OI session is held.
void oi_session(int oi_sock, int client_sock, const dbParams& params) {
    auto req = std::make_unique<httpRequest>();
    auto resp = std::make_unique<httpResponse>();
    init_request(req.get(), resp.get());
    copy_string("GET", req->method, sizeof req->method);
    copy_string("HTTP/1.1", req->protocol, sizeof req->protocol);
    dbRelay relay;
    init_db_relay(&relay, client_sock, req.get(), resp.get());
    relay.params = &params;
    oi_login(oi_sock, &params);
    std::string command = std::string("RUN WSK.INIT PAGE 1-1-1 pass=") + kPassword;
    oe_exec(oi_sock, &relay, command.c_str());
    oi_logout(oi_sock);
    free_request(req.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder = kxfuzz::scratch_dir("oi");
    log_file = folder + "/kxappsvr.log";
    kxfuzz::log_into(folder);
    // Every trace goes to the log (level 2: without an echo on standard output).
    auto c = std::make_shared<Config>();
    c->debug_flag = 2;
    config_publish(c);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    dbParams params{};
    copy_string("OI", params.dbType, sizeof params.dbType);
    copy_string("webuser", params.dbUsername, sizeof params.dbUsername);
    copy_string(kPassword, params.dbPassword, sizeof params.dbPassword);
    copy_string("EXAMPLES", params.dbAppName, sizeof params.dbAppName);
    {
        kxfuzz::Feed server(data, size);
        kxfuzz::Sink client;
        oi_session(server.fd(), client.fd(), params);
    }
    // A reply that itself holds the password may be logged as it came.
    if (!kxfuzz::contains(data, size, kPassword) &&
        kxfuzz::read_file(log_file).find(kPassword) != std::string::npos)
        kxfuzz::fail("the password shows in the log");
    std::FILE* empty = std::fopen(log_file.c_str(), "wb");
    if (empty) std::fclose(empty);
    return 0;
}
