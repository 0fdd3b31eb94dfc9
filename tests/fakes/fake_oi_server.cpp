// A stand-in OI server for the connector's tests. Listens on 127.0.0.1 (port
// 0 picks a free one, written to --port-file), records every frame it gets
// and answers as scripted. Frames may arrive in any number of pieces.
//
//   fake_oi_server --port-file FILE --record FILE [--refuse-login]
//                  [--split] [--max-seconds N] [--mute-logout]
//
// Record: one line per frame, "<payload length>:" and the payload with bytes
// outside 0x20..0x7e written as \xHH (and "\" as \\).
// Login and logout are accepted unless --refuse-login. An exec whose command
// holds "oi-fail" is refused (no output), one holding "oi-silent" is accepted without
// output, one holding "oi-hang" is never answered; any other is answered with
// a text/plain page showing the command.
// --split sends each reply a few bytes at a time. --mute-logout never
// answers a logout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::string record_path;
bool refuse_login = false;
bool split_replies = false;
bool mute_logout = false;
std::mutex record_lock;

bool recv_exact(int fd, char* out, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
        ssize_t got = ::recv(fd, out + have, n - have, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

bool send_exact(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        std::size_t piece = data.size() - done;
        if (split_replies && piece > 3) piece = 3;
        ssize_t n = ::send(fd, data.data() + done, piece, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
        if (split_replies) {
            timespec ts{0, 2000000};
            nanosleep(&ts, nullptr);
        }
    }
    return true;
}

void record(const std::string& payload) {
    std::string line = std::to_string(payload.size()) + ":";
    for (unsigned char c : payload) {
        if (c == '\\') line += "\\\\";
        else if (c < 0x20 || c > 0x7e) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            line += hex;
        } else line += static_cast<char>(c);
    }
    line += "\n";
    std::lock_guard<std::mutex> guard(record_lock);
    FILE* f = std::fopen(record_path.c_str(), "ae");
    if (f != nullptr) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
}

bool reply(int fd, const std::string& payload) {
    char header[16];
    std::snprintf(header, sizeof header, "%08zu", payload.size());
    return send_exact(fd, std::string(header, 8) + payload);
}

void serve(int fd) {
    for (;;) {
        char header[9] = {};
        if (!recv_exact(fd, header, 8)) break;
        long length = std::strtol(header, nullptr, 10);
        if (length < 0 || length > 64 * 1024 * 1024) break;
        std::string payload(static_cast<std::size_t>(length), '\0');
        if (!recv_exact(fd, payload.data(), payload.size())) break;
        if (!record_path.empty()) record(payload);
        std::string code = payload.substr(0, payload.find('\x01'));
        std::string answer;
        if (code == "1") {
            answer = refuse_login ? std::string("1 refused\x01") : std::string("0 welcome\x01");
        } else if (code == "3") {
            std::string command = payload.substr(2);
            if (!command.empty() && command.back() == '\x01') command.pop_back();
            if (command.find("oi-hang") != std::string::npos) {
                // Never answers; the connection stays until the other end leaves.
                char byte;
                while (::recv(fd, &byte, 1, 0) > 0) {
                }
                break;
            } else if (command.find("oi-fail") != std::string::npos) {
                answer = "1 refused\x01";
            } else if (command.find("oi-silent") != std::string::npos) {
                answer = "0\x01";
            } else {
                answer = "0";
                answer += "\x02" "early line, never shown\xff";
                answer += "\x02" "content-TYPE:text/plain\xff";
                answer += "\n";
                answer += "\x02" "command length=" + std::to_string(command.size()) + "\xff";
                answer += "\x02" "tail=" + command.substr(command.size() > 40 ? command.size() - 40 : 0) + "\xff";
                answer += "\x02" "800 WSK-COMPLETE\xff";
                answer += "\x02" "after complete\xff";
                answer += "\x01";
            }
        } else if (mute_logout) {
            char byte;
            while (::recv(fd, &byte, 1, 0) > 0) {
            }
            break;
        } else {
            answer = "0 bye\x01";
        }
        if (!reply(fd, answer)) break;
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::string port_file;
    int max_seconds = 120;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port-file" && i + 1 < argc) port_file = argv[++i];
        else if (a == "--record" && i + 1 < argc) record_path = argv[++i];
        else if (a == "--refuse-login") refuse_login = true;
        else if (a == "--split") split_replies = true;
        else if (a == "--mute-logout") mute_logout = true;
        else if (a == "--max-seconds" && i + 1 < argc) max_seconds = std::atoi(argv[++i]);
    }
    int lsock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lsock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lsock, 64) != 0) {
        std::perror("fake_oi_server");
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(lsock, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string port = std::to_string(ntohs(addr.sin_port));
    if (!port_file.empty()) {
        std::string tmp = port_file + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "we");
        if (f != nullptr) {
            std::fputs(port.c_str(), f);
            std::fclose(f);
            std::rename(tmp.c_str(), port_file.c_str());
        }
    }
    const time_t end = std::time(nullptr) + max_seconds;
    while (std::time(nullptr) < end) {
        pollfd p{lsock, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        int fd = ::accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serve, fd).detach();
    }
    return 0;
}
