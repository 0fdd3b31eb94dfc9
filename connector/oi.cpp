// Client side of the OI server's wire protocol: length-prefixed frames of
// fields each ended by 0x01.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connector/connector.h"
#include "core/config.h"
#include "core/log.h"
#include "core/response.h"
#include "core/secrets.h"
#include "core/strings.h"
#include "platform/io.h"
#include "platform/net.h"
#include "platform/thread.h"

namespace {

constexpr char kSep = '\x01';

void add_field(std::string& payload, const char* field) {
    payload += field;
    payload += kSep;
}

// Receives exactly length bytes: 1; 0 when the peer closed or failed first;
// OI_TIMED_OUT when one wait outlasted the socket's receive bound, or when
// deadline_ms (monotonic_ms(); below 0: none) passed first.
int receive_exact(int sock, char* out, std::size_t length, long long deadline_ms) {
    std::size_t have = 0;
    while (have < length) {
        if (deadline_ms >= 0) {
            // Each wait gets what is left: a peer that trickles cannot stretch the whole.
            const long long left = deadline_ms - monotonic_ms();
            if (left <= 0) return OI_TIMED_OUT;
            if (net_set_receive_timeout(sock, static_cast<int>(left < INT_MAX ? left : INT_MAX)) != 0) return 0;
        }
        long got = net_receive(sock, out + have, length - have);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return OI_TIMED_OUT;
        if (got <= 0) return 0;
        have += static_cast<std::size_t>(got);
    }
    return 1;
}

void forward(dbRelay* relay, const std::string& text) {
    if (relay->tracing) {
        write_log("Sending char string from OI:");
        write_log(text.c_str());
    }
    relay_line(relay, text.data(), text.size());
}

}  // namespace

int oi_connect(const char* host, int port, long long silence_ms) {
    int step = 0;
    const int timeout_ms = silence_ms > INT_MAX ? INT_MAX : static_cast<int>(silence_ms);
    int sock = net_connect(host, port & 0xFFFF, &step, timeout_ms);
    if (sock >= 0) {
        // Every later reply on this socket has the same bound, kept by the
        // socket itself: a receive that waits longer fails with EAGAIN.
        if (timeout_ms > 0 && net_set_receive_timeout(sock, timeout_ms) != 0) {
            net_close_now(sock);
            return -1;
        }
        return sock;
    }
    if (step == NET_NO_CONNECT && timeout_ms > 0 && errno == ETIMEDOUT) return OI_TIMED_OUT;
    if (step == NET_NO_SOCKET) std::printf("Error at socket(): %ld\n", static_cast<long>(errno));
    else if (step != NET_NO_HOST) std::printf("Unable to connect to server: %ld\n", static_cast<long>(errno));
    return -1;
}

int oi_send_frame(int sock, const std::string& payload) {
    char header[32];
    format_text(header, sizeof header, "%08ld", static_cast<long>(payload.size()));
    if (send_all(sock, header, std::strlen(header)) < 0) return 1;
    if (send_all(sock, payload.data(), payload.size()) < 0) return 1;
    return 0;
}

long long oi_receive_length(int sock, long long deadline_ms) {
    char header[9] = {};
    int got = receive_exact(sock, header, 8, deadline_ms);
    if (got == OI_TIMED_OUT) return OI_TIMED_OUT;
    if (got != 1) {
        // Closed before a whole length: as much a lost server as a cut reply.
        write_log("Communication failure - Engine Server has disconnected\n");
        return -1;
    }
    return std::strtoll(header, nullptr, 10);
}

int oi_receive_payload(int sock, std::string* out, long long length, long long deadline_ms) {
    out->clear();
    if (length < 0) return -1;
    // The buffer grows with what arrives, so a bogus header of a huge length
    // costs no memory until the bytes are really there.
    out->reserve(static_cast<std::size_t>(length < 65536 ? length : 65536));
    char block[8192];
    long long done = 0;
    while (done < length) {
        std::size_t size = static_cast<std::size_t>(length - done < 8192 ? length - done : 8192);
        int got = receive_exact(sock, block, size, deadline_ms);
        if (got != 1) {
            out->clear();
            if (got == OI_TIMED_OUT) return OI_TIMED_OUT;
            write_log("Communication failure - Engine Server has disconnected\n");
            return -1;
        }
        out->append(block, size);
        done += static_cast<long long>(size);
    }
    return static_cast<int>(length);
}

void oi_relay_output(const std::string& payload, dbRelay* relay) {
    bool open = false;
    bool printing = false;
    // The text is the rest of a line cut at 1023 characters: no marker.
    bool continued = false;
    std::string line;
    for (unsigned char b : payload) {
        if (open) {
            if (b == 0xFF) {
                if (continued) {
                    if (printing) forward(relay, line + "\n");
                } else if (printing) {
                    if (line.compare(0, 16, "800 WSK-COMPLETE") == 0) {
                        printing = false;
                        if (relay->tracing) write_log("Received End Block from OI server.");
                    } else {
                        forward(relay, line + "\n");
                    }
                } else if (starts_with_nocase(line.c_str(), "Content-type:")) {
                    printing = true;
                    if (relay->tracing) write_log("Received Content-Type line from OI server.");
                }
                line.clear();
                continued = false;
            } else if (b >= 0x20 && b <= 0x7E) {
                line += static_cast<char>(b);
            }
            if (b == '\n') open = false;
        }
        if (b == 0x02) open = true;
        if (b == '\n') {
            if (printing) forward(relay, line + "\n");
            line.clear();
            continued = false;
        }
        if (b == 0xFF) open = false;
        if (line.size() >= 1023) {
            if (printing) forward(relay, line);
            line.clear();
            continued = true;
        }
    }
    flush_db_relay(relay);
}

int oi_command(int sock, const std::string& payload, const std::string& trace, dbRelay* relay,
               std::string* reply, long long deadline_ms) {
    if (oi_send_frame(sock, payload) != 0) {
        write_log("Communication failure - Engine Server has disconnected\n");
        return -1;
    }
    if (config_debug_level()) {
        write_log("Sending OI Command String:");
        write_log(trace.c_str());
    }
    long long length = oi_receive_length(sock, deadline_ms);
    if (length == OI_TIMED_OUT) return OI_TIMED_OUT;
    if (length < 0) return -1;
    std::string body;
    int got = oi_receive_payload(sock, &body, length, deadline_ms);
    if (got == OI_TIMED_OUT) return OI_TIMED_OUT;
    if (got < 0) return -1;
    if (relay != nullptr) oi_relay_output(body, relay);
    if (body.size() < 2 || body[0] != '0') return -1;
    body.pop_back();
    if (reply != nullptr) *reply = std::move(body);
    return 0;
}

int oi_login(int sock, const dbParams* p) {
    auto build = [p](const char* password) {
        std::string payload;
        add_field(payload, "1");
        add_field(payload, p->dbUsername);
        add_field(payload, password);
        add_field(payload, p->dbAppName);
        add_field(payload, "2");
        add_field(payload, "");
        add_field(payload, "REVCMD_LISTENER");
        add_field(payload, "");
        add_field(payload, "");
        add_field(payload, "");
        // Request texts hold at most 1023 characters; only the exec request is
        // sized to its command.
        if (payload.size() > 1023) payload.resize(1023);
        return payload;
    };
    int result = oi_command(sock, build(p->dbPassword), build(""), nullptr, nullptr);
    return result == 0 || result == OI_TIMED_OUT ? result : -1;
}

int oe_exec(int sock, dbRelay* relay, const char* command) {
    // The whole command goes out, however long: a cut command would run
    // something other than what the template built.
    std::string payload;
    add_field(payload, "3");
    add_field(payload, command);
    std::string trace = relay && relay->params ? mask_secrets(payload.c_str(), relay->params) : payload;
    int result = oi_command(sock, payload, trace, relay, nullptr);
    if (result == OI_TIMED_OUT && relay) relay->timed_out = true;
    return result == 0 || result == OI_TIMED_OUT ? result : -1;
}

int oi_logout(int sock) {
    std::string payload;
    add_field(payload, "2");
    // Nothing waits on the logout's result: its wait is short, whatever the
    // server's dbTimeout, and bounds the whole reply. A server that closed
    // is named by the disconnect line.
    std::string reply;
    const int result = oi_command(sock, payload, payload, nullptr, &reply, monotonic_ms() + kOiLogoutWaitMs);
    if (result == OI_TIMED_OUT)
        write_logf("mod_kxconnector OI server did not answer the logout within %i seconds.", kOiLogoutWaitMs / 1000);
    return result == 0 ? 0 : -1;
}

namespace {

void* logout_and_close(void* arg) {
    fdOwner sock(static_cast<int>(reinterpret_cast<long>(arg)));
    oi_logout(sock.get());
    return nullptr;
}

}  // namespace

void oi_logout_later(int sock) {
    if (sock < 0) return;
    if (start_detached_thread(logout_and_close, reinterpret_cast<void*>(static_cast<long>(sock))) != 0)
        logout_and_close(reinterpret_cast<void*>(static_cast<long>(sock)));
}
