// The listening socket, the watch over the pool and the workers that accept
// and serve the connections.
#include <arpa/inet.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/core.h"
#include "core/server.h"
#include "platform/net.h"
#include "platform/service.h"
#include "platform/platform.h"

namespace {

// Set on the listening socket; accepted connections carry them (a test of
// the Linux layer makes sure they do).
constexpr int kIoTimeoutMs = 5000;
constexpr int kLingerSeconds = 30;

int thread_id() { return static_cast<int>(syscall(SYS_gettid)); }

bool begins_with_close(const char* text) { return text && keyword_match(text, "close"); }

void set_close(httpResponse* resp) { copy_string("Close", resp->connection, sizeof(resp->connection)); }

void keep_a_worker_waiting();

// One request of a connection. The response's Connection text tells the
// caller whether the connection goes on.
void serve_request(int sock, httpRequest& req, httpResponse& resp, connBuffer& conn, int& counter) {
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
        // A database run or the console may hold this worker for long.
        keep_a_worker_waiting();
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

// The records a worker fills for each request it serves, whatever the
// connection. The read-ahead buffer belongs to the connection instead: it may
// hold the start of that connection's next request.
struct RequestRecords {
    std::unique_ptr<httpRequest> req{new httpRequest()};
    std::unique_ptr<httpResponse> resp{new httpResponse()};
};

// Where a connection is between requests. PARKED: in the ready set, waiting
// for its next request; ACTIVE: a worker serves it; EXPIRED: its wait ran
// out and it was shut for reading, so the worker that takes it reads the end
// of its input and closes it.
enum : int { CONN_ACTIVE = 0, CONN_PARKED = 1, CONN_EXPIRED = 2 };

// A connection of the pool. Its buffer is left uninitialised: only bytes a
// read stored in it are used, so its untouched pages cost no memory.
struct WorkerPool;

struct Connection {
    WorkerPool* pool = nullptr;
    connBuffer buffer;
    int served = 0;  // requests answered on it
    std::atomic<int> state{CONN_ACTIVE};
    std::atomic<long long> parked_at{0};
    bool in_set = false;  // added to the ready set once (by the worker owning it)
    Connection* prev = nullptr;  // the pool's list, under its mutex
    Connection* next = nullptr;
};

// Connections wait for their next request in one ready set, not each in a
// thread of its own, and the listening socket waits there too: a worker takes
// what the set reports in order of arrival, a new connection (it accepts it
// and answers its first request at once) or the next request of a kept one,
// so requests are served in order of arrival by about as many threads as
// there are processors. With a thread for each connection, hundreds of
// threads each woke for one request, and a request could wait out the
// scheduler's slices of all the others.
//
// A worker serving a request that may take long (a database run, the
// console) first makes sure another worker waits for the set; a worker held
// up otherwise (a slow client) is replaced by the listener when requests wait
// and no worker finishes for a while. Workers idle for a while end, down to
// one.
struct WorkerPool {
    int set = -1;
    std::atomic<int> waiting{0};          // workers waiting on the set
    std::atomic<int> workers{0};          // workers alive
    std::atomic<unsigned long> served{0};  // times a worker finished with a connection
    int processors = 1;
    std::atomic<bool> closing{false};  // the listener has ended: workers end too
    std::atomic<int> users{1};         // the listener and the workers
    std::mutex mutex;  // the list of connections, for the time-out sweep
    Connection* first = nullptr;
    // The listening socket, in the set with the pool itself as its tag; -1
    // once the listener has stopped. A worker accepts under the lock, so the
    // port closes at once on stop and its descriptor is never reused under
    // an accept.
    std::mutex accept_mutex;
    int listening = -1;
    // Set when arming the listening socket again failed: nobody would be told
    // of new connections, so the listener arms it at its next look.
    std::atomic<bool> listening_unarmed{false};
};

// Under accept_mutex.
void arm_listening(WorkerPool& p) {
    if (p.listening < 0) return;
    const bool failed = net_ready_set_arm(p.set, p.listening, &p, true) != 0;
    p.listening_unarmed.store(failed);
}

constexpr int kIdleWorkerLifeMs = 2000;
constexpr int kWorkersKept = 1;
// How often the listener looks for expired waits, and for requests that wait
// while every worker is held up.
constexpr int kSweepMs = 250;
constexpr int kStallCheckMs = 5;
constexpr int kMostStartedAtOnce = 64;

// The pool of the worker running on this thread.
thread_local WorkerPool* own_pool = nullptr;

// The last of the listener and the workers to leave frees the pool, with the
// connections still in it: nobody else can reach them any more.
void leave_pool(WorkerPool& p) {
    if (p.users.fetch_sub(1) != 1) return;
    for (Connection* c = p.first; c;) {
        Connection* next = c->next;
        close(c->buffer.socket);
        delete c;
        c = next;
    }
    close(p.set);
    delete &p;
}

void list_connection(WorkerPool& p, Connection* c) {
    std::lock_guard<std::mutex> lock(p.mutex);
    c->next = p.first;
    if (p.first) p.first->prev = c;
    p.first = c;
}

void unlist_connection(WorkerPool& p, Connection* c) {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (c->prev) c->prev->next = c->next;
    else p.first = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
}

void end_connection(Connection* c) {
    WorkerPool& p = *c->pool;
    unlist_connection(p, c);
    if (c->in_set) net_ready_set_remove(p.set, c->buffer.socket);
    net_graceful_close(c->buffer.socket, kIoTimeoutMs);
    debug_logf("End of Thread Execution");
    delete c;
}

// Into the set until its next request comes. The state goes first: the
// report may reach another worker before the arming call returns.
void park_connection(Connection* c) {
    const bool added = c->in_set;
    c->in_set = true;
    c->parked_at.store(monotonic_ms());
    c->state.store(CONN_PARKED);
    // Not armed: no report can come, so this worker still owns it.
    if (net_ready_set_arm(c->pool->set, c->buffer.socket, c, added) != 0) {
        c->in_set = added;
        end_connection(c);
    }
}

void* worker_thread(void*);

bool start_worker(WorkerPool& p) {
    p.users.fetch_add(1);
    p.workers.fetch_add(1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, worker_thread, &p);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // The caller is a user too: this never frees the pool.
        p.workers.fetch_sub(1);
        p.users.fetch_sub(1);
    }
    return rc == 0;
}

// Called before a request that may hold its worker for long.
void keep_a_worker_waiting() {
    if (own_pool && own_pool->waiting.load() == 0) start_worker(*own_pool);
}

// Serves the requests of c that are already here; then parks it or ends it.
void serve_ready(Connection* c, RequestRecords& records) {
    httpRequest* req = records.req.get();
    httpResponse* resp = records.resp.get();
    connBuffer* conn = &c->buffer;
    const int sock = conn->socket;
    req->query_capacity = 0;
    for (;;) {
        serve_request(sock, *req, *resp, *conn, c->served);
        // A module that sent a status line without its header block.
        send_pending_status_line(sock, resp);
        free_request(req);
        req->conf.reset();
        const bool closing = begins_with_close(resp->connection);
        if (closing) debug_logf("Keep-Alive connection ending.");
        if (closing || ++c->served >= MAX_REQUESTS_PER_CONNECTION) {
            end_connection(c);
            return;
        }
        if (conn->start < conn->end) continue;  // pipelined: already here
        // A client sends its next request only once it has this answer, so
        // asking the socket now would find nothing: the set tells when it comes.
        park_connection(c);
        return;
    }
}

// Takes one connection from the listening socket, and arms the socket again
// at once so that another worker can take the next. The new connection's
// first request usually came with it: the connection is returned to be served
// now. Else it waits in the set like any other, and the result is null.
Connection* accept_connection(WorkerPool& p) {
    sockaddr_in peer{};
    int sock = -1;
    {
        std::unique_lock<std::mutex> lock(p.accept_mutex);
        if (p.listening < 0) return nullptr;
        sock = net_accept(p.listening, &peer);
        if (sock < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
            // Out of descriptors: give the connections time to end instead of spinning.
            lock.unlock();
            usleep(100 * 1000);
            lock.lock();
            if (p.listening < 0) return nullptr;
        }
        arm_listening(p);
    }
    if (sock < 0) return nullptr;
    // accept gave the address: no need to ask the socket for it.
    char addr[32] = "";
    if (peer.sin_family == AF_INET && !inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof(addr))) addr[0] = '\0';
    // The socket carries the listening socket's options: its time-outs,
    // linger and no delay.
    auto* c = new (std::nothrow) Connection;
    if (!c) {
        close(sock);
        return nullptr;
    }
    c->pool = &p;
    c->buffer.socket = sock;
    c->buffer.start = 0;
    c->buffer.end = 0;
    copy_string(addr, c->buffer.peer_addr, sizeof c->buffer.peer_addr);
    list_connection(p, c);
    // Somebody must wait for the set while this worker is busy.
    if (p.waiting.load() == 0 && p.workers.load() < p.processors) start_worker(p);
    ssize_t got = recv(sock, c->buffer.data, sizeof c->buffer.data, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        park_connection(c);
        return nullptr;
    }
    // A request, or the end of input or an error, which the connection's
    // first read meets again and ends the connection as it always did.
    if (got > 0) c->buffer.end = static_cast<std::size_t>(got);
    return c;
}

// An idle worker ends unless it is one of the few kept.
bool retire_idle_worker(WorkerPool& p) {
    int alive = p.workers.load();
    while (alive > kWorkersKept) {
        if (p.workers.compare_exchange_weak(alive, alive - 1)) return true;
    }
    return false;
}

void* worker_thread(void* arg) {
    WorkerPool& p = *static_cast<WorkerPool*>(arg);
    own_pool = &p;
    // Allocated once: the worker's records serve each request it takes.
    RequestRecords records;
    for (;;) {
        void* tag = nullptr;
        p.waiting.fetch_add(1);
        int ready = net_ready_set_wait(p.set, &tag, kIdleWorkerLifeMs);
        p.waiting.fetch_sub(1);
        if (p.closing.load()) {
            p.workers.fetch_sub(1);
            leave_pool(p);
            return nullptr;
        }
        if (ready == 0) {
            if (retire_idle_worker(p)) {
                leave_pool(p);
                return nullptr;
            }
            continue;
        }
        if (ready < 0) {
            report_event("select() error encountered\n", EVENTLOG_ERROR_TYPE);
            // A wait that keeps failing must not flood the event log.
            usleep(100 * 1000);
            continue;
        }
        Connection* c = tag == &p ? accept_connection(p) : static_cast<Connection*>(tag);
        if (!c) continue;
        // New, PARKED, or EXPIRED: then its read finds the end of input and
        // the connection ends as a timed-out wait always did (a request that
        // came in that very moment is still served). The sweep leaves it
        // alone now.
        c->state.store(CONN_ACTIVE);
        serve_ready(c, records);
        p.served.fetch_add(1, std::memory_order_relaxed);
    }
}

// Ends the waits that ran out: the connection is shut for reading, which
// reports it, and the worker that takes it closes it. Under the list's mutex,
// which end_connection takes before closing, so the socket is still open here.
void sweep_expired(WorkerPool& p, long long now) {
    const long long limit = read_timeout_secs > 0 ? static_cast<long long>(read_timeout_secs) * 1000 : 0;
    std::lock_guard<std::mutex> lock(p.mutex);
    for (Connection* c = p.first; c; c = c->next) {
        if (c->state.load() != CONN_PARKED || now - c->parked_at.load() < limit) continue;
        int expected = CONN_PARKED;
        if (c->state.compare_exchange_strong(expected, CONN_EXPIRED)) shutdown(c->buffer.socket, SHUT_RD);
    }
}

// What the listener saw at its last look for held-up workers.
struct StallWatch {
    unsigned long served = 0;
    int burst = 1;  // workers to start at the next look that finds a stall
};

// Requests waiting in the set while no worker waits and none finished with a
// connection since the last look: every worker is held up (slow clients, say),
// so more start, twice as many at each look while it lasts, so that many
// slow clients cannot keep the others waiting for long.
void relieve_stall(WorkerPool& p, StallWatch* watch) {
    unsigned long served = p.served.load(std::memory_order_relaxed);
    bool stalled = p.waiting.load() == 0 && served == watch->served && net_wait_readable(p.set, 0) == 1;
    watch->served = served;
    if (!stalled) {
        watch->burst = 1;
        return;
    }
    for (int i = 0; i < watch->burst; ++i) {
        if (!start_worker(p)) break;
    }
    watch->burst = std::min(watch->burst * 2, kMostStartedAtOnce);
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
    // Answers go out as soon as they are written; accepted sockets carry it.
    net_set_nodelay(fd);
    // Workers accept only once the set reported a connection, which may be
    // gone by then: the accept must not wait for the next one.
    set_nonblocking(fd);
    if (on_listening && !on_listening()) return -1;

    // Detached workers may still use the pool after the listener ends: the
    // last of them frees it.
    WorkerPool& p = *new WorkerPool;
    p.set = net_ready_set_create();
    if (p.set < 0 || net_ready_set_arm(p.set, fd, &p, false) != 0) {
        report_event("Cannot create the connection wait set\n", EVENTLOG_ERROR_TYPE);
        if (p.set >= 0) close(p.set);
        delete &p;
        return -1;
    }
    p.listening = fd;
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    p.processors = processors > 0 ? static_cast<int>(processors) : 1;
    for (int i = 0; i < kWorkersKept; ++i) start_worker(p);
    // The pool ends with the listener: no worker accepts any more, and the
    // port closes right after. A connection still open is closed by nobody,
    // as the process is about to end.
    struct PoolCloser {
        WorkerPool& p;
        ~PoolCloser() {
            {
                std::lock_guard<std::mutex> lock(p.accept_mutex);
                net_ready_set_remove(p.set, p.listening);
                p.listening = -1;
            }
            p.closing.store(true);
            leave_pool(p);
        }
    } closer{p};

    StallWatch watch;
    long long last_sweep = monotonic_ms();
    long long last_stall_check = last_sweep;
    while (stop_requested.load() == 0) {
        if (take_reload_signal()) {
            // Reloads as the console does; a failed reload keeps what runs.
            write_log("SIGHUP received: reloading the configuration.");
            if (reload_config()) write_log("Configuration reloaded.");
        }
        // Looks often while no worker waits, in case all are held up.
        poll(nullptr, 0, p.waiting.load() == 0 ? kStallCheckMs : kSweepMs);
        if (p.listening_unarmed.load()) {
            std::lock_guard<std::mutex> lock(p.accept_mutex);
            arm_listening(p);
        }
        const long long now = monotonic_ms();
        if (now - last_sweep >= kSweepMs) {
            sweep_expired(p, now);
            last_sweep = now;
        }
        if (now - last_stall_check >= kStallCheckMs) {
            relieve_stall(p, &watch);
            last_stall_check = now;
        }
    }
    return 0;
}
