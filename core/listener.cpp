// The listening socket, the accept loop and the connection threads.
#include <arpa/inet.h>
#include <malloc.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "core/core.h"
#include "core/server.h"
#include "platform/net.h"
#include "platform/service.h"
#include "platform/platform.h"

namespace {

// Accepted connections inherit these from the listening socket; they are
// set again on each connection so nothing depends on that inheritance.
constexpr int kIoTimeoutMs = 5000;
constexpr int kLingerSeconds = 30;

int thread_id() { return static_cast<int>(syscall(SYS_gettid)); }

bool begins_with_close(const char* text) { return text && keyword_match(text, "close"); }

void set_close(httpResponse* resp) { copy_string("Close", resp->connection, sizeof(resp->connection)); }

void connection_ending();

// One request of a connection. The response's Connection text tells the
// caller whether the connection goes on. *ending (null: not asked) is set
// once the thread is told to be about to end the connection.
void serve_request(int sock, httpRequest& req, httpResponse& resp, connBuffer& conn, int& counter, bool* ending) {
    char module[64];
    init_request(&req, &resp);
    req.conn = &conn;
    req.message[0] = '\0';

    if (!get_peer_info(sock, &req, &resp)) {
        send_error_page(sock, "Cannot gather peer information from remote host.", &req, &resp);
        return;
    }
    // The thread id costs a system call: only asked for when the line is written.
    if (config_debug_level()) debug_logf("%i\tRemote Host is: %s.\n", thread_id(), req.remote_addr);

    // The request's one configuration, taken once its first bytes are here:
    // a keep-alive request waiting for its head must not keep what ran before.
    if (!conn_wait_data(&conn, read_timeout_secs)) {
        counter = MAX_REQUESTS_PER_CONNECTION;
        set_close(&resp);
        return;
    }
    req.conf = config_snapshot();
    req.server_port = req.conf->tcp_port;

    if (!Get_request(sock, &req, &resp)) {
        if (resp.status != 0) {
            const char* title = req.message[0] ? req.message : "Error reading request line from client.";
            send_error_page(sock, title, &req, &resp);
        } else {
            counter = MAX_REQUESTS_PER_CONNECTION;
            set_close(&resp);
        }
        return;
    }
    debug_logf("Get_request() complete.");

    if (req.protocol[0] && !get_headers(sock, &req, &resp)) {
        // A rejected header block is answered; a broken one still gets its
        // answer, but nothing more can be read from the connection.
        if (resp.status != 200) {
            send_error_page(sock, req.message, &req, &resp);
            return;
        }
        set_close(&resp);
    }
    debug_logf("get_headers() complete.");

    if (!request_allows_keep_alive(&req, counter)) set_close(&resp);

    if (strcmp(req.resource_name, "favicon.ico") == 0) {
        resp.status = 404;
        format_text(req.message, sizeof(req.message), "Unsupported feature: favicon.ico \"%s\"", req.handler_name);
        write_log(req.message);
        send_error_page(sock, req.message, &req, &resp);
        return;
    }
    debug_logf("Starting Handler processing.");

    if (!get_handler_module(*req.conf, req.handler_name, module, sizeof(module))) {
        resp.status = 404;
        format_text(req.message, sizeof(req.message), "Unsupported handler \"%s\"", req.handler_name);
        write_log(req.message);
        send_error_page(sock, req.message, &req, &resp);
        return;
    }
    debug_logf("Request using module handler \"%s\" for resource \"%s\"", req.handler_name, req.resource_name);

    if (!module_allows_keep_alive(module)) {
        set_close(&resp);
    } else if (ending && !*ending && begins_with_close(resp.connection)) {
        // A quick answer that ends a keep-alive connection: its client will
        // likely reconnect at once, and this thread is soon free for it.
        connection_ending();
        *ending = true;
    }

    debug_logf("Initialize Module.");
    if (!module_initialize(module, sock, &req, &resp)) {
        if (req.message[0] == '\0') copy_string("Module initialization failed!", req.message, sizeof(req.message));
        send_error_page(sock, req.message, &req, &resp);
        return;
    }
    if (!auth_basic(&req, &resp)) {
        send_error_page(sock, "Initialization failure in auth_basic!", &req, &resp);
        return;
    }
    debug_logf("Execute Module.");
    if (!module_execute(module, sock, &req, &resp)) {
        if (req.message[0] == '\0') copy_string("Module execution failed!", req.message, sizeof(req.message));
        send_error_page(sock, req.message, &req, &resp);
        return;
    }
    debug_logf("Module execution is complete.");
}

// The records of a connection thread, reset for every request. The read-ahead
// buffer is left uninitialised: only bytes a read stored in it are used, so
// its untouched pages cost no memory.
struct ConnectionRecords {
    std::unique_ptr<httpRequest> req{new httpRequest()};
    std::unique_ptr<httpResponse> resp{new httpResponse()};
    std::unique_ptr<connBuffer> conn{new connBuffer};
};

// pooled: run by a connection thread that waits for the next connection
// afterwards.
void serve_connection_with(int sock, const char* remote_addr, ConnectionRecords& records, bool pooled) {
    net_set_receive_timeout(sock, kIoTimeoutMs);
    net_set_send_timeout(sock, kIoTimeoutMs);
    net_set_linger(sock, kLingerSeconds);
    net_set_nodelay(sock);

    httpRequest* req = records.req.get();
    httpResponse* resp = records.resp.get();
    connBuffer* conn = records.conn.get();
    conn->socket = sock;
    conn->start = 0;
    conn->end = 0;
    copy_string(remote_addr ? remote_addr : "", conn->peer_addr, sizeof(conn->peer_addr));
    req->query_capacity = 0;

    bool ending = false;
    for (int counter = 0; counter < MAX_REQUESTS_PER_CONNECTION; ++counter) {
        serve_request(sock, *req, *resp, *conn, counter, pooled ? &ending : nullptr);
        // A module that sent a status line without its header block.
        send_pending_status_line(sock, resp);
        free_request(req);
        req->conf.reset();
        if (begins_with_close(resp->connection)) {
            debug_logf("Keep-Alive connection ending.");
            break;
        }
    }
    if (pooled && !ending) connection_ending();
    net_graceful_close(sock, kIoTimeoutMs);
}

// Connection threads whose connection ended wait here briefly for the next
// one. Waking a waiting thread takes microseconds, where a new thread on a
// busy machine may first wait for the scheduler's next tick, milliseconds:
// every client that reconnects (every 50 requests on keep-alive) paid that.
// Under load the next connection comes within the wait; without load the
// threads end soon, as they did when each connection had its own.
constexpr auto kIdleThreadLife = std::chrono::milliseconds(250);

// A client that reconnects as soon as its last answer arrives (keep-alive
// ends every 50 requests) is often accepted before the thread that answered
// it is back: the listener waits that long for it rather than start another.
constexpr auto kEndingThreadWait = std::chrono::microseconds(200);

struct ThreadPark {
    std::mutex mutex;
    std::condition_variable wake;      // for the waiting threads
    std::condition_variable returned;  // for the listener: a thread is back
    std::deque<connContext> waiting;   // handed over, not yet taken
    std::size_t idle = 0;              // threads waiting for a connection
    std::size_t ending = 0;            // threads closing their connection
};

ThreadPark& park() {
    static ThreadPark* instance = new ThreadPark;  // detached threads use it to the end
    return *instance;
}

// The next connection for a thread whose connection ended; false when none
// came within the thread's idle life.
bool next_connection(connContext* ctx) {
    ThreadPark& p = park();
    std::unique_lock<std::mutex> lock(p.mutex);
    --p.ending;
    ++p.idle;
    p.returned.notify_one();
    bool got = p.wake.wait_for(lock, kIdleThreadLife, [&p] { return !p.waiting.empty(); });
    --p.idle;
    if (!got) return false;
    *ctx = p.waiting.front();
    p.waiting.pop_front();
    return true;
}

void connection_ending() {
    ThreadPark& p = park();
    std::lock_guard<std::mutex> lock(p.mutex);
    ++p.ending;
}

// Hands the connection to a waiting thread; false when none waits for it.
bool hand_to_waiting_thread(int sock, const char* remote_addr) {
    ThreadPark& p = park();
    std::unique_lock<std::mutex> lock(p.mutex);
    auto free_thread = [&p] { return p.idle > p.waiting.size(); };
    if (!free_thread() && (p.ending == 0 || !p.returned.wait_for(lock, kEndingThreadWait, free_thread)))
        return false;
    connContext ctx{};
    ctx.socket = sock;
    copy_string(remote_addr ? remote_addr : "", ctx.remote_addr, sizeof(ctx.remote_addr));
    p.waiting.push_back(ctx);
    p.wake.notify_one();
    return true;
}

void* connection_thread(void* arg) {
    connContext ctx = *static_cast<connContext*>(arg);
    delete static_cast<connContext*>(arg);
    // Allocated once: the thread's records serve each connection it takes.
    ConnectionRecords records;
    do {
        serve_connection_with(ctx.socket, ctx.remote_addr, records, true);
        debug_logf("End of Thread Execution");
    } while (next_connection(&ctx));
    return nullptr;
}

}  // namespace

int request_allows_keep_alive(const httpRequest* req, int request_index) {
    if (begins_with_close(req->connection.get())) return 0;
    if (request_index + 1 >= MAX_REQUESTS_PER_CONNECTION) return 0;
    if (strncasecmp(req->protocol, "HTTP/1.1", 8) != 0) return 0;
    // A body nobody read would be taken for the next request.
    if (req->data_length > 0) return 0;
    return 1;
}

int module_allows_keep_alive(const char* module) {
    if (!module) return 0;
    return strncasecmp(module, "mod_static", 6) == 0 || strncasecmp(module, "mod_embedded", 8) == 0;
}

void serve_connection(int sock, const char* remote_addr) {
    ConnectionRecords records;
    serve_connection_with(sock, remote_addr, records, false);
}

int start_connection_thread(int sock, const char* remote_addr) {
    if (hand_to_waiting_thread(sock, remote_addr)) return 0;
    // Closed here unless a thread took it over.
    fdOwner owned(sock);
    connContext* ctx = new (std::nothrow) connContext{};
    if (!ctx) return -1;
    ctx->socket = sock;
    copy_string(remote_addr ? remote_addr : "", ctx->remote_addr, sizeof(ctx->remote_addr));

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, connection_thread, ctx);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete ctx;
        return -1;
    }
    owned.release();
    return 0;
}

int run_listener(int (*on_listening)()) {
    // Every thread that allocates would get a heap of its own (up to eight
    // per processor), each keeping its pages once used: 100 KB a connection.
    mallopt(M_ARENA_MAX, 2);
    const fdOwner listening(net_tcp_socket());
    const int fd = listening.get();
    if (fd < 0) {
        report_event("Cannot create socket\n", EVENTLOG_ERROR_TYPE);
        return -1;
    }
    net_set_reuseaddr(fd);
    const char* failure = nullptr;
    if (net_set_receive_timeout(fd, kIoTimeoutMs) != 0) failure = "Cannot set socket option: SO_RCVTIMEO\n";
    else if (net_set_send_timeout(fd, kIoTimeoutMs) != 0) failure = "Cannot set socket option: SO_SNDTIMEO\n";
    else if (net_set_linger(fd, kLingerSeconds) != 0) failure = "Cannot set socket option: SO_LINGER\n";
    else if (net_bind_any(fd, config_snapshot()->tcp_port) != 0) failure = "Cannot bind to port\n";
    else if (listen(fd, 100) != 0) failure = "Cannot listen on port\n";
    if (failure) {
        report_event(failure, EVENTLOG_ERROR_TYPE);
        return -1;
    }
    if (on_listening && !on_listening()) return -1;

    while (stop_requested.load() == 0) {
        if (take_reload_signal()) {
            // Reloads as the console does; a failed reload keeps what runs.
            write_log("SIGHUP received: reloading the configuration.");
            if (reload_config()) write_log("Configuration reloaded.");
        }
        int ready = net_wait_readable(fd, 1000);
        if (ready == 0) continue;
        if (ready < 0) {
            report_event("select() error encountered\n", EVENTLOG_ERROR_TYPE);
            // A wait that keeps failing must not flood the event log.
            usleep(100 * 1000);
            continue;
        }
        sockaddr_in peer{};
        int sock = net_accept(fd, &peer);
        if (sock < 0) {
            // Out of descriptors: give the connections time to end instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(100 * 1000);
            continue;
        }
        // accept gave the address: no need to ask the socket for it.
        char addr[32] = "";
        if (peer.sin_family == AF_INET && !inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof(addr))) addr[0] = '\0';
        start_connection_thread(sock, addr);
    }
    return 0;
}
