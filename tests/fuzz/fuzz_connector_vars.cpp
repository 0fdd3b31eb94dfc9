// The connector's request variables and command lines: a request head (and
// body) read from a socket becomes the variable text and one command per
// chunk, as the connector builds them before it starts the database program.
// Invariants of every run: each command splits into as many arguments as a
// plain request's does, and neither the masked traces nor the log show the
// password.
#include <memory>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "core/config.h"
#include "core/records.h"
#include "core/request.h"
#include "core/secrets.h"
#include "core/strings.h"
#include "fuzz_support.h"
#include "platform/process.h"

namespace {

const char kPassword[] = "Zq7-db-secret";
std::string folder;
std::string log_file;
std::size_t expected_args = 0;

std::shared_ptr<const Config> fuzz_config() {
    auto c = std::make_shared<Config>();
    c->debug_flag = 2;  // every trace into the log, none echoed
    copy_string("db", c->default_handler, sizeof c->default_handler);
    copy_string("index", c->default_resource, sizeof c->default_resource);
    add_document_handler(*c, "db", "mod_kxconnector");
    add_document_handler(*c, "app", "mod_kxconnector");
    add_content_type(*c, "text/*", "text");
    add_content_type(*c, "application/x-www-form-urlencoded", "text");
    for (const char* section : {"DB", "APP"}) {
        add_module_setting(*c, section, "dbType", "D3");
        add_module_setting(*c, section, "dbBinary", "/opt/db/bin/d3");
        add_module_setting(*c, section, "dbUsername", "webuser");
        add_module_setting(*c, section, "dbPassword", kPassword);
        add_module_setting(*c, section, "dbCommand",
                           "[DBBINARY] -u [DBUSERNAME] -p [DBPASSWORD] {-v [DBVME]} [DBCMDLINE]");
        add_module_setting(*c, section, "dbRequired", "dbType,dbCommand");
        add_module_setting(*c, section, "maxRequest", "300");
        add_module_setting(*c, section, "extraHeaders", "X-Fuzz,SOAPAction");
    }
    return c;
}

// The only lines that know how the connector turns a request into commands:
// the head is read as a worker reads it, the variables as the
// module's initialisation builds them, and the commands as the runner
// prepares each chunk's (with the name check its execute routine makes first).
bool build_commands(int sock, std::vector<std::string>* commands, std::string* query, dbParams* params) {
    auto conn = std::make_unique<connBuffer>();
    conn->socket = sock;
    conn->start = conn->end = 0;
    auto req = std::make_unique<httpRequest>();
    auto resp = std::make_unique<httpResponse>();
    init_request(req.get(), resp.get());
    req->conf = config_snapshot();
    req->conn = conn.get();
    copy_string("127.0.0.1", req->remote_addr, sizeof req->remote_addr);
    copy_string("127.0.0.1", req->remote_host, sizeof req->remote_host);
    req->server_port = 8181;
    bool ok = get_request_line(sock, req.get(), resp.get()) == headRead::READ &&
              (!req->protocol[0] || get_headers(sock, req.get(), resp.get()) == headRead::READ);
    char module[64] = {};
    ok = ok && get_handler_module(*req->conf, req->handler_name, module, sizeof module) &&
         equals_nocase(module, "mod_kxconnector");
    ok = ok && mod_kxconnector_init(sock, req.get(), resp.get());
    *params = dbParams{};
    ok = ok && load_db_params(req.get(), params) && check_db_required(params, req.get());
    ok = ok && is_safe_program_name(req->resource_name) && is_safe_program_name(req->handler_name);
    if (ok) {
        *query = req->query_string() ? req->query_string() : "";
        const long long length = static_cast<long long>(query->size());
        const long long size = params->maxRequest > 0 ? params->maxRequest : 1;
        long long chunks = length / size + (length % size ? 1 : 0);
        if (chunks == 0) chunks = 1;
        const std::string count = std::to_string(chunks);
        static char command[10240];
        for (long long j = 1; j <= chunks && j <= 64; ++j) {
            dbRunSetting setting;
            prepare_db_command(params, command, sizeof command, std::to_string(j).c_str(), count.c_str(), 1, 1,
                               req.get(), &setting);
            commands->push_back(command);
        }
    }
    req->conn = nullptr;
    free_request(req.get());
    return ok;
}

void check_no_password(const std::string& text, const char* where) {
    if (text.find(kPassword) != std::string::npos) kxfuzz::fail(where);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder = kxfuzz::scratch_dir("connector");
    log_file = folder + "/kxappsvr.log";
    kxfuzz::log_into(folder);
    copy_string(folder.c_str(), install_path, sizeof install_path);
    config_publish(fuzz_config());
    // The argument count of a plain request is the one every request must keep.
    static const char plain[] = "GET /db/page?a=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    kxfuzz::Feed feed(reinterpret_cast<const uint8_t*>(plain), sizeof plain - 1);
    std::vector<std::string> commands;
    std::string query;
    dbParams params;
    if (!build_commands(feed.fd(), &commands, &query, &params) || commands.empty())
        kxfuzz::fail("a plain request builds no command");
    expected_args = split_command_line(commands[0].c_str()).size();
    // Binary, -u, user, -p, password, then WSK.INIT, program, id and variables.
    if (expected_args != 9) kxfuzz::fail("a plain request's command has not nine arguments");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<std::string> commands;
    std::string query;
    dbParams params;
    {
        kxfuzz::Feed feed(data, size);
        build_commands(feed.fd(), &commands, &query, &params);
    }
    for (const std::string& command : commands) {
        std::vector<std::string> args = split_command_line(command.c_str());
        if (args.size() != expected_args) {
            std::fprintf(stderr, "command: %s\narguments: %zu, expected %zu\n", command.c_str(), args.size(),
                         expected_args);
            kxfuzz::fail("request text changed the argument count");
        }
        check_no_password(mask_secrets(command.c_str(), &params), "the masked command shows the password");
    }
    check_no_password(mask_secrets(query.c_str(), &params), "the masked variables show the password");
    // A request that carries the password text itself may see it logged.
    if (!kxfuzz::contains(data, size, kPassword))
        check_no_password(kxfuzz::read_file(log_file), "the password shows in the log");
    std::FILE* empty = std::fopen(log_file.c_str(), "wb");
    if (empty) std::fclose(empty);
    return 0;
}
