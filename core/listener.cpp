// The listening socket and the pool of workers that accept and serve the
// connections.
//
// Connections wait for their next request in one ready set, not each in a
// thread of its own, and the listening socket waits there too: a worker takes
// what the set reports in order of arrival, a new connection (it accepts it
// and answers its first request at once) or the next request of a kept one,
// so requests are served in order of arrival by about as many threads as
// there are processors. A request head that comes in pieces waits in the set
// too, and so does the body that a request's module reads, which is gathered
// behind its head before the request is served: slow clients cost a buffer
// each, not a thread. A closing connection
// waits there for its peer's end, so no worker waits on a slow peer's close.
//
// Who owns a connection. At any moment one party owns it: a worker (SERVING)
// or the ready set (WAITING: armed, its one-shot report not yet taken). Only
// the owner touches the connection's buffer and fields. A worker gives it to
// the set with hand_to_set(), which publishes what the worker wrote
// (release), and touches it no more; the worker that takes the report takes
// it with take_reported() (acquire). The report may come before the arming
// call returns: the state is HANDING_OVER meanwhile, and the taker waits for
// WAITING, so nobody ends a connection while its arming call runs. The
// time-out sweep never owns a connection: under the list's lock it turns a
// WAITING one into EXPIRED and shuts its reading side, which makes the set
// report it, and the worker that takes it closes it.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/config.h"
#include "core/dispatch.h"
#include "core/keep_alive.h"
#include "core/line_readers.h"
#include "core/listener.h"
#include "core/log.h"
#include "core/records.h"
#include "core/request.h"
#include "core/response.h"
#include "core/strings.h"
#include "platform/io.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/systemd.h"
#include "platform/thread.h"

bool conn_state_change(std::atomic<connState>& state, connState from, connState to) {
    // Acquire with what the last owner published, release what this one wrote.
    return state.compare_exchange_strong(from, to, std::memory_order_acq_rel, std::memory_order_acquire);
}

connState conn_take_reported(std::atomic<connState>& state) {
    for (;;) {
        connState now = state.load(std::memory_order_acquire);
        // A report comes once per arming, so SERVING here is the giver's
        // state not yet seen: its arming call is still running, for a moment.
        if (now == connState::HANDING_OVER || now == connState::SERVING) {
            pause_thread(0);
            continue;
        }
        if (conn_state_change(state, now, connState::SERVING)) return now;
    }
}

namespace {

// Set on the listening socket; accepted connections carry them (a test of
// the Linux layer makes sure they do). The linger time is the listening
// socket's as the service has always set it up; a connection's own close
// turns lingering off, so that no close holds a worker.
constexpr int kIoTimeoutMs = 5000;
constexpr int kLingerSeconds = 30;

constexpr int kIdleWorkerLifeMs = 2000;
constexpr int kWorkersKept = 1;
// Workers held up by long requests and slow peers are replaced, up to this many.
constexpr int kMostWorkers = 1024;
constexpr int kMostStartedAtOnce = 64;
// How often the listener looks for expired waits, and for requests that wait
// while every worker is held up.
constexpr int kSweepMs = 250;
constexpr int kStallCheckMs = 5;
// A request that waited this long for a worker gets 503 and Retry-After:
// its client would rather try again than wait on.
constexpr long long kMostWaitForWorkerMs = 10000;
// Requests the listener itself turns away at one look, when every worker is
// held up.
constexpr int kMostTurnedAwayAtOnce = 256;

struct workerPool;

// What a connection is doing, in the order a request meets it. Who may touch
// it is its connState; what it does next is its phase.
enum class connPhase : unsigned char {
    READ_HEAD,    // reading what has come of its next request head
    WAIT_HEAD,    // in the set until more of the head comes
    ANSWER,       // a whole head is in: the request pipeline answers it
    READ_BODY,    // reading what has come of the body its module reads
    WAIT_BODY,    // in the set until more of the body comes
    CLOSING,      // its last answer went out: in the set until the peer ends
    CLOSED,
    RESET,        // its answer was cut: closed with a reset, so the peer
                  // cannot take the part for the whole
};

// A connection of the pool. Its buffer is left uninitialised: only bytes a
// read stored in it are used, so its untouched pages cost no memory.
struct connection {
    workerPool* pool = nullptr;
    connBuffer buffer;
    std::atomic<connState> state{connState::SERVING};
    connPhase phase = connPhase::READ_HEAD;
    std::atomic<long long> deadline{0};  // when the wait runs out; read by the sweep
    // When the sweep first saw what came wait for a worker (0: not seen).
    std::atomic<long long> queued_since{0};
    bool in_set = false;                 // added to the ready set once
    connection* prev = nullptr;          // the pool's list, under its mutex
    connection* next = nullptr;
};

// Workers end when idle for a while, down to one; the listener, a worker
// about to serve something long, or a worker accepting while nobody waits on
// the set asks for more through want_workers(), the one place they start.
struct workerPool {
    fdOwner set;
    std::atomic<int> waiting{0};            // workers waiting on the set
    std::atomic<int> workers{0};            // workers alive
    std::atomic<unsigned long> served{0};   // times a worker finished with a report
    std::atomic<int> long_runs{0};          // workers in a request that may take long
    // The longest wait for a worker the sweep saw at its last look (0: none).
    std::atomic<long long> oldest_queued{0};
    std::atomic<bool> busy_said{false};  // the log told of this burst's 503s
    int processors = 1;
    std::atomic<bool> closing{false};  // the listener has ended: workers end too
    std::mutex mutex;                  // the list of connections, for the sweep
    connection* first = nullptr;
    // The listening socket, in the set with the pool itself as its tag; -1
    // once the listener has stopped. A worker accepts under the lock, so the
    // port closes at once on stop and its descriptor is never reused under
    // an accept.
    std::mutex accept_mutex;
    int listening = -1;
    // Set when arming the listening socket again failed: nobody would be told
    // of new connections, so the listener arms it at its next look.
    std::atomic<bool> listening_unarmed{false};

    // Freed by the last of the listener and the workers: the connections
    // still listed are then reachable by nobody.
    ~workerPool() {
        for (connection* c = first; c;) {
            connection* next = c->next;
            net_close_now(c->buffer.socket);
            delete c;
            c = next;
        }
    }
};

using poolRef = std::shared_ptr<workerPool>;

// Under accept_mutex.
void arm_listening(workerPool& p) {
    if (p.listening < 0) return;
    const bool failed = net_ready_set_arm(p.set.get(), p.listening, &p, true) != 0;
    p.listening_unarmed.store(failed);
}

void list_connection(workerPool& p, connection* c) {
    std::lock_guard<std::mutex> lock(p.mutex);
    c->next = p.first;
    if (p.first) p.first->prev = c;
    p.first = c;
}

void unlist_connection(workerPool& p, connection* c) {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (c->prev) c->prev->next = c->next;
    else p.first = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
}

// By its owner. What it still had to send goes on in the background, unless
// its last answer was cut: then the reset tells the peer so.
void close_connection(connection* c, bool cut = false) {
    workerPool& p = *c->pool;
    c->phase = connPhase::CLOSED;
    unlist_connection(p, c);
    if (c->in_set) net_ready_set_remove(p.set.get(), c->buffer.socket);
    if (cut)
        net_close_abortive(c->buffer.socket);
    else
        net_close_now(c->buffer.socket);
    debug_logf("End of Thread Execution");
    delete c;
}

// By its owner: into the set until what its phase waits for comes or the
// deadline passes. Afterwards c belongs to whoever takes its report.
// queued_since: how long what came has waited for a worker already (0: not).
void hand_to_set(connection* c, connPhase phase, long long deadline, long long queued_since = 0) {
    workerPool& p = *c->pool;
    const bool added = c->in_set;
    c->phase = phase;
    c->deadline.store(deadline, std::memory_order_relaxed);
    c->queued_since.store(queued_since, std::memory_order_relaxed);
    c->in_set = true;
    conn_state_change(c->state, connState::SERVING, connState::HANDING_OVER);
    if (net_ready_set_arm(p.set.get(), c->buffer.socket, c, added) != 0) {
        // No report can come: still ours.
        conn_state_change(c->state, connState::HANDING_OVER, connState::SERVING);
        c->in_set = added;
        close_connection(c);
        return;
    }
    conn_state_change(c->state, connState::HANDING_OVER, connState::WAITING);
}

long long request_deadline() {
    const int seconds = config_snapshot()->read_timeout_secs;
    return monotonic_ms() + (seconds > 0 ? static_cast<long long>(seconds) * 1000 : 0);
}

// The room a request head may take: its request line and the most header
// bytes the readers take, with a margin. A head is handed to them as soon as
// request_head_complete says they can decide it, well before that.
constexpr std::size_t kHeadRoomMost = kMaxHeaderBytes + kMaxHeaderBytes / 4;
static_assert(kRequestLineCapacity + 2 * kMaxHeaderLines < kMaxHeaderBytes / 4,
              "the margin holds the request line and every line end");

// A body has the time a head has, and a second more for every this many
// bytes, so that a large one over a slow line still comes in time.
constexpr long long kBodyBytesPerExtraSecond = 64 * 1024;

// READ_HEAD: what has come of the head is read. The next phase: ANSWER when
// the readers can take or refuse the head as it stands (or it is all there
// will be), WAIT_HEAD when more must come, CLOSED when the peer ended before
// a request began.
connPhase read_what_came(connBuffer& b) {
    if (request_head_complete(b.data + b.start, b.end - b.start)) return connPhase::ANSWER;
    for (;;) {
        const std::size_t room = conn_make_room(&b, kHeadRoomMost);
        if (room == 0) return connPhase::ANSWER;
        long n = net_receive_now(b.socket, b.data + b.end, room);
        if (n > 0) {
            b.end += static_cast<std::size_t>(n);
            if (request_head_complete(b.data, b.end)) return connPhase::ANSWER;
            continue;
        }
        if (n < 0 && errno == EAGAIN) return connPhase::WAIT_HEAD;
        // The end of input or a failure: a request begun is read as far as it
        // goes; the readers refuse a line the end cut.
        return b.end > 0 ? connPhase::ANSWER : connPhase::CLOSED;
    }
}

// READ_BODY: what has come of the body is read behind its head. The next
// phase: ANSWER once the body is whole or the peer ended, WAIT_BODY when more
// must come, CLOSED when the connection failed.
connPhase read_body_that_came(connBuffer& b) {
    for (;;) {
        if (b.end - b.start >= b.request_bytes) {
            b.body = bodyGathering::GATHERED;
            return connPhase::ANSWER;
        }
        const std::size_t room = conn_make_room(&b, b.request_bytes);
        if (room == 0) return connPhase::CLOSED;  // no memory for it
        long n = net_receive_now(b.socket, b.data + b.end, room);
        if (n > 0) {
            b.end += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EAGAIN) return connPhase::WAIT_BODY;
        if (n < 0) return connPhase::CLOSED;
        b.body = bodyGathering::ENDED;
        return connPhase::ANSWER;
    }
}

long long body_deadline(std::size_t bytes) {
    return request_deadline() + static_cast<long long>(bytes) * 1000 / kBodyBytesPerExtraSecond;
}

// CLOSING: whatever the peer still sends is discarded until it ends or the
// connection's deadline passes. The next phase: CLOSING again when the
// peer is still there, CLOSED otherwise.
connPhase discard_until_peer_ends(connection* c) {
    for (;;) {
        if (monotonic_ms() >= c->deadline.load(std::memory_order_relaxed)) return connPhase::CLOSED;
        long n = net_receive_now(c->buffer.socket, c->buffer.data, c->buffer.capacity);
        if (n > 0) continue;
        return n < 0 && errno == EAGAIN ? connPhase::CLOSING : connPhase::CLOSED;
    }
}

// Called before a request that may hold its worker for long, and by the
// listener when every worker is held up.
void want_workers(const poolRef& p, int count);

// The records a worker fills for each request it serves, whatever the
// connection. The read-ahead buffer belongs to the connection instead: it may
// hold the start of that connection's next request.
struct requestRecords {
    std::unique_ptr<httpRequest> req{new httpRequest()};
    std::unique_ptr<httpResponse> resp{new httpResponse()};
    // The listener's own records: every request it takes is turned away.
    bool turning_away = false;
};

// What the pipeline's hook is handed for one request.
struct runMark {
    const poolRef* pool = nullptr;
    mutable bool long_run = false;
};

// The pipeline's hook: somebody must go on waiting on the set while this
// worker is held up by a long request, and the listener counts such workers.
void before_long_run(const void* context) {
    const runMark& mark = *static_cast<const runMark*>(context);
    const poolRef& pool = *mark.pool;
    if (!mark.long_run) pool->long_runs.fetch_add(1);
    mark.long_run = true;
    if (pool->waiting.load() == 0) want_workers(pool, 1);
}

// A request waited as long as its client should for a worker: since the
// listener first saw it wait (0: it did not).
bool waited_too_long_for_worker(long long queued_since, long long now) {
    return queued_since != 0 && now - queued_since >= kMostWaitForWorkerMs;
}

void say_busy_once(workerPool& p) {
    if (p.busy_said.exchange(true)) return;
    write_log("Requests waited 10 seconds for a worker: answered 503 Service Unavailable until workers are free.");
}

// ANSWER: the request pipeline answers the head in c's buffer. The next
// phase: READ_HEAD when the connection goes on, CLOSING when it ends, RESET
// when the answer was cut, READ_BODY when a body must come before.
connPhase answer_request(const poolRef& pool, connection* c, requestRecords& records) {
    httpRequest* req = records.req.get();
    httpResponse* resp = records.resp.get();
    const int sock = c->buffer.socket;
    req->query_capacity = 0;
    // The head in the buffer is all of it there will be: the readers take
    // or refuse what came and never wait on the socket.
    c->buffer.head_gathered = true;
    runMark mark;
    mark.pool = &pool;
    poolHooks hooks;
    hooks.before_long_run = before_long_run;
    hooks.context = &mark;
    // Cleared only once the busy line is written: till then the sweep counts
    // this request among those of the burst.
    const long long queued = c->queued_since.load(std::memory_order_relaxed);
    // The listener takes only requests that waited too long: it never runs a module.
    hooks.waited_too_long = records.turning_away || waited_too_long_for_worker(queued, monotonic_ms());
    if (hooks.waited_too_long) say_busy_once(*pool);
    c->queued_since.store(0, std::memory_order_relaxed);
    const serveOutcome outcome = serve_request(sock, *req, *resp, c->buffer, hooks);
    if (mark.long_run) pool->long_runs.fetch_sub(1);
    if (outcome == serveOutcome::AWAIT_BODY) {
        free_request(req);
        req->conf.reset();
        // One deadline for the whole body, however it comes.
        c->deadline.store(body_deadline(c->buffer.request_bytes), std::memory_order_relaxed);
        return connPhase::READ_BODY;
    }
    c->buffer.request_bytes = 0;
    c->buffer.body = bodyGathering::NONE;
    conn_release_room(&c->buffer);
    // A module that sent a status line without its header block.
    send_pending_status_line(sock, resp);
    const bool goes_on = keep_alive_decision(req, resp) == keepAlive::KEEP;
    free_request(req);
    req->conf.reset();
    ++c->buffer.answered;
    if (resp->was_cut()) return connPhase::RESET;
    return goes_on ? connPhase::READ_HEAD : connPhase::CLOSING;
}

// The worker owns c: runs it from phase to phase until it waits in the set
// or is closed.
void run_connection(const poolRef& pool, connection* c, requestRecords& records) {
    for (;;) {
        switch (c->phase) {
        case connPhase::READ_HEAD:
            c->phase = read_what_came(c->buffer);
            break;
        case connPhase::READ_BODY:
            c->phase = read_body_that_came(c->buffer);
            break;
        case connPhase::WAIT_HEAD:
        case connPhase::WAIT_BODY:
            // A client sends its next request once it has this answer, and a
            // slow one sends its head or body in pieces: the set tells when
            // more comes.
            hand_to_set(c, c->phase, c->deadline.load(std::memory_order_relaxed));
            return;
        case connPhase::ANSWER:
            c->phase = answer_request(pool, c, records);
            if (c->phase == connPhase::CLOSING) {
                // The answer was the connection's last: the peer sees the end
                // after it, and the set tells when the peer has closed its side too.
                debug_logf("Keep-Alive connection ending.");
                net_shutdown_write(c->buffer.socket);
                hand_to_set(c, connPhase::CLOSING, monotonic_ms() + kIoTimeoutMs);
                return;
            }
            if (c->phase != connPhase::READ_HEAD) break;
            c->deadline.store(request_deadline(), std::memory_order_relaxed);
            // Asking the socket for the next request now would find nothing:
            // the client sends it once it has this answer.
            if (c->buffer.start == c->buffer.end) c->phase = connPhase::WAIT_HEAD;
            break;
        case connPhase::CLOSING:
            c->phase = discard_until_peer_ends(c);
            if (c->phase == connPhase::CLOSING) {
                hand_to_set(c, connPhase::CLOSING, c->deadline.load(std::memory_order_relaxed));
                return;
            }
            break;
        case connPhase::CLOSED:
            close_connection(c);
            return;
        case connPhase::RESET:
            close_connection(c, true);
            return;
        }
    }
}

// The worker took c's report: what c waited for came, or its wait ran out.
void resume_connection(const poolRef& pool, connection* c, connState was, requestRecords& records) {
    if (was != connState::WAITING) {
        // EXPIRED: a body that came too late is answered with its head in
        // hand; any other wait ends unanswered, as a read that timed out.
        if (c->phase == connPhase::WAIT_BODY) {
            c->buffer.body = bodyGathering::LATE;
            c->phase = connPhase::ANSWER;
        } else {
            c->phase = connPhase::CLOSED;
        }
    } else if (c->phase == connPhase::WAIT_HEAD) {
        c->phase = connPhase::READ_HEAD;
    } else if (c->phase == connPhase::WAIT_BODY) {
        c->phase = connPhase::READ_BODY;
    }
    run_connection(pool, c, records);
}

// A connection just accepted, listed and owned by the caller; null (and the
// socket closed) when there is no memory for it.
connection* take_connection(workerPool& p, int sock, const netAddress& peer) {
    // accept gave the address: no need to ask the socket for it.
    char addr[32] = "";
    net_address_text(peer, addr, sizeof(addr));
    // The socket carries the listening socket's options: its time-outs,
    // linger and no delay.
    auto* c = new (std::nothrow) connection;
    if (!c) {
        net_close_now(sock);
        return nullptr;
    }
    c->pool = &p;
    c->buffer.socket = sock;
    c->buffer.start = 0;
    c->buffer.end = 0;
    c->buffer.head_gathered = false;
    c->deadline.store(request_deadline(), std::memory_order_relaxed);
    copy_string(addr, c->buffer.peer_addr, sizeof c->buffer.peer_addr);
    list_connection(p, c);
    return c;
}

// Takes one connection from the listening socket, and arms the socket again
// at once so that another worker can take the next. The new connection's
// first request usually came with it: it is served now. Else it waits in the
// set like any other.
void accept_connection(const poolRef& pool, requestRecords& records) {
    workerPool& p = *pool;
    netAddress peer;
    int sock = -1;
    {
        std::unique_lock<std::mutex> lock(p.accept_mutex);
        if (p.listening < 0) return;
        sock = net_accept(p.listening, &peer);
        if (sock < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
            // Out of descriptors: give the connections time to end instead of spinning.
            lock.unlock();
            pause_thread(100);
            lock.lock();
            if (p.listening < 0) return;
        }
        arm_listening(p);
    }
    if (sock < 0) return;
    connection* c = take_connection(p, sock, peer);
    if (!c) return;
    // Somebody must wait for the set while this worker is busy.
    if (p.waiting.load() == 0 && p.workers.load() < p.processors) want_workers(pool, 1);
    run_connection(pool, c, records);
}

// An idle worker ends unless it is one of the few kept.
bool retire_idle_worker(workerPool& p) {
    int alive = p.workers.load();
    while (alive > kWorkersKept) {
        if (p.workers.compare_exchange_weak(alive, alive - 1)) return true;
    }
    return false;
}

void* worker_main(void* arg) {
    // The worker's share of the pool: the pool lives while any worker does.
    const poolRef pool = *static_cast<poolRef*>(arg);
    delete static_cast<poolRef*>(arg);
    workerPool& p = *pool;
    // Allocated once: the worker's records serve each request it takes.
    requestRecords records;
    for (;;) {
        void* tag = nullptr;
        p.waiting.fetch_add(1);
        int ready = net_ready_set_wait(p.set.get(), &tag, kIdleWorkerLifeMs);
        p.waiting.fetch_sub(1);
        if (p.closing.load()) {
            p.workers.fetch_sub(1);
            return nullptr;
        }
        if (ready == 0) {
            if (retire_idle_worker(p)) return nullptr;
            continue;
        }
        if (ready < 0) {
            report_event("select() error encountered\n", EVENTLOG_ERROR_TYPE);
            // A wait that keeps failing must not flood the event log.
            pause_thread(100);
            continue;
        }
        if (tag == &p) {
            accept_connection(pool, records);
        } else {
            auto* c = static_cast<connection*>(tag);
            resume_connection(pool, c, conn_take_reported(c->state), records);
        }
        p.served.fetch_add(1, std::memory_order_relaxed);
    }
}

void want_workers(const poolRef& pool, int count) {
    workerPool& p = *pool;
    for (int i = 0; i < count; ++i) {
        int alive = p.workers.load();
        do {
            if (alive >= kMostWorkers) return;
        } while (!p.workers.compare_exchange_weak(alive, alive + 1));
        auto* share = new (std::nothrow) poolRef(pool);
        if (!share || start_detached_thread(worker_main, share) != 0) {
            delete share;
            p.workers.fetch_sub(1);
            return;
        }
    }
}

// Ends the waits that ran out: the connection is shut for reading, which
// reports it, and the worker that takes it closes it. Under the list's mutex,
// which close_connection takes before closing, so the socket is still open here.
// A connection whose peer sent something waits for a worker, not for its
// peer: its deadline is not the peer's to miss, so it stays, and how long it
// has waited is noted.
// While the log has told of a burst, every waiting connection is looked at,
// and a request a worker took but has not answered yet still counts: workers
// that turn requests away come back to the set between two, and a look that
// finds one of them waiting must not end the burst while others still wait.
void sweep_expired(workerPool& p, long long now) {
    const bool backlog = p.waiting.load() == 0;
    const bool burst = p.busy_said.load();
    long long oldest = 0;
    bool taken_from_burst = false;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        for (connection* c = p.first; c; c = c->next) {
            // Acquires what the giver published with WAITING, its deadline among it.
            const connState state = c->state.load(std::memory_order_acquire);
            if (state != connState::WAITING) {
                if (burst && state == connState::SERVING && c->queued_since.load(std::memory_order_relaxed) != 0)
                    taken_from_burst = true;
                continue;
            }
            const bool due = now >= c->deadline.load(std::memory_order_relaxed);
            if ((backlog || burst || due) && net_wait_readable(c->buffer.socket, 0) == 1) {
                long long since = 0;
                if (c->queued_since.compare_exchange_strong(since, now, std::memory_order_relaxed)) since = now;
                if (oldest == 0 || since < oldest) oldest = since;
                continue;
            }
            if (!due) continue;
            if (conn_state_change(c->state, connState::WAITING, connState::EXPIRED))
                net_shutdown_read(c->buffer.socket);
        }
    }
    p.oldest_queued.store(oldest);
    // The burst is over: the next one is told of again.
    if (oldest == 0 && !taken_from_burst && !backlog) p.busy_said.store(false);
}

// What the listener saw at its last look for held-up workers.
struct stallWatch {
    unsigned long served = 0;
    int burst = 1;  // workers to start at the next look that finds a stall
};

// Requests waiting in the set while no worker waits and none finished with a
// report since the last look: every worker is held up (long requests, slow
// readers), so more start, twice as many at each look while it lasts.
// Workers in long requests count as held up even while others finish.
void relieve_stall(const poolRef& pool, stallWatch* watch) {
    workerPool& p = *pool;
    unsigned long served = p.served.load(std::memory_order_relaxed);
    const bool held_up = served == watch->served || p.workers.load() - p.long_runs.load() < p.processors;
    bool stalled = p.waiting.load() == 0 && held_up && net_wait_readable(p.set.get(), 0) == 1;
    watch->served = served;
    if (!stalled) {
        watch->burst = 1;
        return;
    }
    want_workers(pool, watch->burst);
    watch->burst = std::min(watch->burst * 2, kMostStartedAtOnce);
}

// Takes one waiting connection from the listening socket into the set, where
// it waits for a worker like any other (rearm: the listening socket's report
// was taken). False when none was there.
bool accept_into_set(workerPool& p, bool rearm) {
    netAddress peer;
    int sock = -1;
    {
        std::lock_guard<std::mutex> lock(p.accept_mutex);
        if (p.listening < 0) return false;
        sock = net_accept(p.listening, &peer);
        if (rearm) arm_listening(p);
    }
    if (sock < 0) return false;
    connection* c = take_connection(p, sock, peer);
    if (c) hand_to_set(c, connPhase::WAIT_HEAD, request_deadline());
    return true;
}

// Every worker is held up, at the cap: the listener answers with 503 itself,
// never running a module, each request that waited as long as a client
// should, so that it gets its answer while its client still waits. Each
// counts its own wait: what waited less goes back to the set unread, and new
// connections are taken into the set to wait there.
void turn_away_waiting(const poolRef& pool, requestRecords& records, long long now) {
    workerPool& p = *pool;
    if (p.workers.load() < kMostWorkers || p.waiting.load() != 0) return;
    if (!waited_too_long_for_worker(p.oldest_queued.load(), now)) return;
    for (int i = 0; i < kMostTurnedAwayAtOnce; ++i) {
        void* tag = nullptr;
        if (net_ready_set_wait(p.set.get(), &tag, 0) != 1) return;
        if (tag == &p) {
            accept_into_set(p, true);
            continue;
        }
        auto* c = static_cast<connection*>(tag);
        const connState was = conn_take_reported(c->state);
        const long long queued = c->queued_since.load(std::memory_order_relaxed);
        if (was == connState::WAITING && !waited_too_long_for_worker(queued, now))
            hand_to_set(c, c->phase, c->deadline.load(std::memory_order_relaxed), queued);
        else
            resume_connection(pool, c, was, records);
    }
}

// Connections a worker holds: an answer may be on its way.
int answers_in_flight(workerPool& p) {
    std::lock_guard<std::mutex> lock(p.mutex);
    int count = 0;
    for (connection* c = p.first; c; c = c->next) {
        if (c->state.load(std::memory_order_acquire) == connState::SERVING) ++count;
    }
    return count;
}

// Under the list's mutex, which their owners take before closing them, so
// each socket is still open here. Whoever closes them then, their worker or
// the process's end, resets them.
void reset_answers_in_flight(workerPool& p) {
    std::lock_guard<std::mutex> lock(p.mutex);
    for (connection* c = p.first; c; c = c->next) {
        if (c->state.load(std::memory_order_acquire) == connState::SERVING) net_reset_on_close(c->buffer.socket);
    }
}

// Every worker is held up, at the cap, and connections wait to be accepted:
// the listener takes them into the set rather than leave them to the listen
// queue, which drops what it cannot hold and has the clients' kernels reset
// them much later.
void accept_ahead(workerPool& p) {
    if (p.workers.load() < kMostWorkers || p.waiting.load() != 0) return;
    for (int i = 0; i < kMostTurnedAwayAtOnce; ++i) {
        if (!accept_into_set(p, false)) return;
    }
}

// The pool ends with the listener: no worker accepts any more, and the port
// closes right after. Workers end at their next wake-up. An answer on its
// way gets the stop's grace to finish, but for the programs' answers: their
// programs are ended next, with a grace of their own. What still goes ends
// with a reset, before the process ends and the kernel would close its
// connection in order, passing the part for the whole. Idle and closing
// connections go with the process.
void stop_pool(workerPool& p) {
    {
        std::lock_guard<std::mutex> lock(p.accept_mutex);
        net_ready_set_remove(p.set.get(), p.listening);
        p.listening = -1;
    }
    p.closing.store(true);
    const long long deadline = monotonic_ms() + kChildEndGraceMs;
    while (answers_in_flight(p) > p.long_runs.load() && monotonic_ms() < deadline) pause_thread(20);
    reset_answers_in_flight(p);
}

// Binds and sets up the listening socket; -1 and the event logged on failure.
int open_listening_socket(int port) {
    fdOwner listening(net_tcp_socket());
    const int fd = listening.get();
    if (fd < 0) {
        report_start_failure("Cannot create socket\n", nullptr);
        return -1;
    }
    net_set_reuseaddr(fd);
    const char* failure = nullptr;
    if (net_set_receive_timeout(fd, kIoTimeoutMs) != 0) failure = "Cannot set socket option: SO_RCVTIMEO\n";
    else if (net_set_send_timeout(fd, kIoTimeoutMs) != 0) failure = "Cannot set socket option: SO_SNDTIMEO\n";
    else if (net_set_linger(fd, kLingerSeconds) != 0) failure = "Cannot set socket option: SO_LINGER\n";
    else if (net_bind_any(fd, port) != 0) failure = "Cannot bind to port\n";
    else if (net_listen(fd, 100) != 0) failure = "Cannot listen on port\n";
    if (failure) {
        // The event keeps its fixed text; the log (and a foreground
        // terminal) says once which port and why.
        const int error = errno;
        char said[256];
        if (strncmp(failure, "Cannot bind", 11) == 0)
            format_text(said, sizeof said, "Cannot bind to port %d: %s", port, strerror(error));
        else
            format_text(said, sizeof said, "%.*s: %s", static_cast<int>(strlen(failure) - 1), failure, strerror(error));
        errno = error;
        report_start_failure(failure, said);
        return -1;
    }
    // Answers go out as soon as they are written; accepted sockets carry it.
    net_set_nodelay(fd);
    // Workers accept only once the set reported a connection, which may be
    // gone by then: the accept must not wait for the next one.
    set_nonblocking(fd);
    return listening.release();
}

}  // namespace

int run_listener(int (*on_listening)()) {
    limit_heap_arenas(2);
    const fdOwner listening(open_listening_socket(config_snapshot()->tcp_port));
    if (listening.get() < 0) return -1;
    if (on_listening && !on_listening()) return -1;

    const poolRef pool = std::make_shared<workerPool>();
    workerPool& p = *pool;
    p.set.reset(net_ready_set_create());
    if (p.set.get() < 0 || net_ready_set_arm(p.set.get(), listening.get(), &p, false) != 0) {
        report_start_failure("Cannot create the connection wait set\n", nullptr);
        return -1;
    }
    p.listening = listening.get();
    p.processors = online_processors();
    want_workers(pool, kWorkersKept);
    // What a program leaves running when it ends comes to us, to be reaped
    // as it ends and ended with the server.
    become_subreaper();

    stallWatch watch;
    requestRecords own_records;
    own_records.turning_away = true;
    long long last_sweep = monotonic_ms();
    long long last_stall_check = last_sweep;
    while (stop_requested.load() == 0) {
        if (take_reload_signal()) {
            // Reloads as the console does; a failed reload keeps what runs.
            write_log("SIGHUP received: reloading the configuration.");
            if (reload_config()) write_log("Configuration reloaded.");
        }
        // Looks often while no worker waits, in case all are held up.
        pause_thread(p.waiting.load() == 0 ? kStallCheckMs : kSweepMs);
        if (p.listening_unarmed.load()) {
            std::lock_guard<std::mutex> lock(p.accept_mutex);
            arm_listening(p);
        }
        const long long now = monotonic_ms();
        if (now - last_sweep >= kSweepMs) {
            sweep_expired(p, now);
            reap_adopted_children();
            accept_ahead(p);
            turn_away_waiting(pool, own_records, now);
            last_sweep = now;
        }
        if (now - last_stall_check >= kStallCheckMs) {
            relieve_stall(pool, &watch);
            last_stall_check = now;
        }
    }
    stop_pool(p);
    return 0;
}
