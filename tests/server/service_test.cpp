// The server under a service manager: notify reports, the stop signal, and
// installing and removing the unit (against a temporary unit folder and a
// recording stand-in for systemctl).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/server_harness.h"
#include "support/test_util.h"

// The test process's environment, copied by start_as_service so the server runs with the same
// variables apart from NOTIFY_SOCKET.
extern char** environ;

namespace {

using kxtest::free_port;

// Plays the service manager's side of the notify protocol.
struct NotifySocket {
    // Stays -1 until the constructor's socket call; the destructor closes whatever is here.
    int fd = -1;
    std::string name;  // as NOTIFY_SOCKET gives it
    // Binds a datagram socket at the address the server is told about, so the server's notify
    // datagrams queue here until next() reads them; it must be built before the server starts or
    // its first message has no receiver.
    explicit NotifySocket(const std::string& address) : name(address) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The name is copied without a terminating NUL; the length passed to bind counts exactly
        // its bytes, e.g. "@kxtest-notify-123" (18 bytes) gives offsetof(sun_path) + 18.
        memcpy(addr.sun_path, address.data(), address.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        // Turning '@' into NUL after the copy makes the name abstract on Linux; that NUL is part
        // of the name's bytes, which is why the length cannot be taken with strlen.
        if (address[0] == '@') addr.sun_path[0] = '\0';
        bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    }
    // Closing does not delete a path socket's file; the tests unlink notify.sock themselves before
    // binding that path again.
    ~NotifySocket() { close(fd); }
    // The next datagram, or "" after timeout_ms.
    std::string next(int timeout_ms = 30000) {
        // Waits up to timeout_ms for a datagram; a timeout or poll error yields "", so a
        // comparison with an expected message fails instead of the test hanging.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return "";
        char buf[1024];
        // Each recv takes one whole datagram, so one call returns one message, e.g.
        // "STOPPING=1\nEXTEND_TIMEOUT_USEC=4000000" with its inner newline; bytes past 1024 would
        // be cut off.
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }
};

// Starts the server as the service manager would: no -d, NOTIFY_SOCKET set.
pid_t start_as_service(const std::string& dir, const std::string& notify) {
    // No -d here, so the server stays in the foreground as a unit's ExecStart runs it; the
    // configuration is read from dir, which installation() filled.
    std::vector<std::string> args = {KX_SERVER_PATH, "-b", dir, "-l", dir + "/logs/kxappsvr.log"};
    std::vector<std::string> env;
    // Any inherited NOTIFY_SOCKET is dropped so the one added below is the only one; 14 is the
    // length of "NOTIFY_SOCKET=".
    for (char** e = environ; *e; ++e) {
        if (strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.push_back(*e);
    }
    env.push_back("NOTIFY_SOCKET=" + notify);
    // The char pointers point into args and env, which must stay alive until posix_spawn has run.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to out.txt, truncated at each start so it holds only this run, and the
    // next action makes standard error the same file; failing assertions print it.
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be the binary's full path; it returns an
    // error number rather than setting errno, and any failure becomes -1.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The exit status, or -1 when the process did not end within timeout_ms
// (it is then killed).
int wait_exit(pid_t pid, int timeout_ms) {
    // Polls with WNOHANG every 20 ms against a steady clock, so the deadline is not moved by
    // changes to the wall clock.
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        // A process ended by a signal is reported as 128, apart from -1 for a timeout.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms)) {
            // After SIGKILL the blocking waitpid reaps the process, so no zombie outlives the
            // test.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Writes a configuration holding only TcpPort and makes the logs folder the -l paths point into;
// each call rewrites the file, so a retry with a new port replaces the old one.
std::string installation(const kxtest::TempDir& dir, int port) {
    kxtest::write_file(dir.path + "/kx_appsvr.conf", "[behavior]\nTcpPort = " + std::to_string(port) + "\n");
    mkdir((dir.path + "/logs").c_str(), 0755);
    return dir.path;
}

}  // namespace

TEST(Service, ReportsRunningServesAndStopsOnSigterm) {
    kxtest::TempDir dir("svc");
    // One filesystem path and one abstract name; the pid keeps the abstract name apart from
    // another test run on the same machine at the same time.
    const std::string addresses[] = {dir.path + "/notify.sock", "@kxtest-notify-" + std::to_string(getpid())};
    // The whole start, reload, serve and stop sequence runs once for each address form.
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        int port = 0;
        pid_t pid = -1;
        int fd = -1;
        std::unique_ptr<NotifySocket> manager;
        // The free port may be taken by another process before the server
        // binds it; the server then stops at once and another port is tried.
        for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
            // Closes the previous attempt's socket before binding the same address again; for the
            // path form the unlink matters too, since bind fails on an existing socket file.
            manager.reset();
            unlink((dir.path + "/notify.sock").c_str());
            port = free_port();
            installation(dir, port);
            // Bound before the server starts, so READY=1 cannot be sent to an address nobody
            // listens on.
            manager = std::make_unique<NotifySocket>(address);
            pid = start_as_service(dir.path, address);
            ASSERT_GT(pid, 0);
            // Anything but READY=1 as the first message, including "" after the 30 s wait, counts
            // as a failed start; the server is reaped and another port tried.
            if (manager->next() != "READY=1") {
                wait_exit(pid, 10000);
                continue;
            }
            // Ready means listening: the first connection is served, no retry.
            fd = kxtest::connect_port(port, 1000);
            // A server that reported ready yet refuses the connection is not retried: it is killed
            // and reaped, and the assertion below fails with its output.
            if (fd < 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                break;
            }
        }
        ASSERT_GE(fd, 0) << kxtest::read_file(dir.path + "/out.txt");
        // A reload request neither ends the service nor disturbs it.
        kill(pid, SIGHUP);
        ASSERT_TRUE(kxtest::send_bytes(fd, "GET /nope/x HTTP/1.1\r\nAccept: text/json\r\n\r\n"));
        std::string raw = kxtest::read_until_close(fd);
        close(fd);
        // rfind with position 0 only matches at the start, so this checks that the status line
        // opens the reply.
        EXPECT_EQ(raw.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << raw;
        // A fresh connection shows the listener still accepts after SIGHUP.
        int again = kxtest::connect_port(port, 1000);
        ASSERT_GE(again, 0);
        ASSERT_TRUE(kxtest::send_bytes(again, "GET /nope/x HTTP/1.1\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(kxtest::read_until_close(again).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
        close(again);

        // Taken before the signal, so the measured time covers the server's whole shutdown.
        auto stop_sent = std::chrono::steady_clock::now();
        kill(pid, SIGTERM);
        // The first message after SIGTERM asks the manager for 4,000,000 µs, that is 4 s, more
        // time; STATUS=stopped must follow it.
        EXPECT_EQ(manager->next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=4000000");
        EXPECT_EQ(manager->next(), "STATUS=stopped");
        EXPECT_EQ(wait_exit(pid, 10000), 0) << kxtest::read_file(dir.path + "/out.txt");
        // The stop must end within 8 s of the signal.
        EXPECT_LT(std::chrono::steady_clock::now() - stop_sent, std::chrono::seconds(8));
        // The listening socket is gone with the service.
        EXPECT_EQ(kxtest::connect_port(port, 1000), -1);
        // Removes the path socket's file so nothing of this address stays for the next iteration.
        unlink((dir.path + "/notify.sock").c_str());
    }
}

TEST(Service, ListenerThatCannotBindStopsTheServiceWithFailure) {
    kxtest::TempDir dir("svcbind");
    int port = 0;
    // hold_port fills in port; the holder socket keeps that port taken while the server starts, so
    // the server cannot bind it.
    int holder = kxtest::hold_port(&port);
    ASSERT_GE(holder, 0);
    installation(dir, port);
    // Only the path form is needed here; manager.name hands the same address to the server.
    NotifySocket manager(dir.path + "/notify.sock");
    pid_t pid = start_as_service(dir.path, manager.name);
    ASSERT_GT(pid, 0);
    // Never reported ready: systemctl start fails instead of a silent dead service.
    EXPECT_EQ(manager.next(), "STATUS=stopped");
    // Exit code 1 marks the failed start.
    EXPECT_EQ(wait_exit(pid, 10000), 1);
    // Closed only after the server has gone, so the port stayed taken for the server's whole run.
    close(holder);
}

namespace {

// A temporary unit folder, the recording systemctl and an installation.
class UnitFiles : public ::testing::Test {
protected:
    // A new fixture is built for each test, so every test gets its own empty temporary folder.
    kxtest::TempDir dir{"units"};
    // The folder given as KX_UNIT_DIR, where the program writes and deletes kxappsvr.service.
    std::string units;
    // The file in which fake_systemctl records each call's arguments, one line per call; read_file
    // gives "" when it does not exist, which the tests take as no call made.
    std::string calls;
    // The states fake_systemctl answers is-active with, one per line in order; e.g.
    // "active\ndeactivating\ndeactivating\ninactive\n" answers four successive is-active calls.
    std::string states;
    // The resolved binary path, which the written unit's ExecStart must name.
    std::string server_path;
    // The installation folders named to -i: a unit is written only for a
    // folder that is there.
    std::string folder;
    // A second existing folder, for runs that name two folders or install over an existing unit.
    std::string other;

    void SetUp() override {
        folder = dir.path + "/srv/kx";
        other = dir.path + "/srv/other";
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(other);
        units = dir.path + "/units";
        calls = dir.path + "/systemctl.log";
        states = dir.path + "/states";
        mkdir(units.c_str(), 0755);
        // The configuration for dir.path, the folder run() passes with -b.
        installation(dir, free_port());
        char resolved[PATH_MAX];
        // realpath turns KX_SERVER_PATH into the absolute path without symbolic links that the
        // unit is expected to carry.
        ASSERT_NE(realpath(KX_SERVER_PATH, resolved), nullptr);
        server_path = resolved;
    }
    // Puts the binary first and -b/-l after the caller's arguments, so a test gives only the
    // action; args is taken by value, so the caller's vector is unchanged.
    kxtest::RunResult run(std::vector<std::string> args, const std::string& unit_dir, const char* fail = nullptr) {
        args.insert(args.begin(), KX_SERVER_PATH);
        args.insert(args.end(), {"-b", dir.path, "-l", dir.path + "/logs/kxappsvr.log"});
        // Points the program at the chosen unit folder and at fake_systemctl with its log and
        // states files.
        std::vector<std::string> env = {"KX_UNIT_DIR=" + unit_dir,
                                        std::string("KX_SYSTEMCTL=") + KX_FAKES_DIR + "/fake_systemctl",
                                        "KX_FAKE_SYSTEMCTL_LOG=" + calls, "KX_FAKE_SYSTEMCTL_STATES=" + states};
        // fail names the systemctl verb that fake_systemctl fails, e.g. "enable".
        if (fail) env.push_back(std::string("KX_FAKE_SYSTEMCTL_FAIL=") + fail);
        // No input and a 120 s limit.
        return kxtest::run_program(args, "", env, 120000);
    }
    std::string unit_path() const { return units + "/kxappsvr.service"; }
};

}  // namespace

TEST_F(UnitFiles, InstallWritesAndEnablesTheUnit) {
    kxtest::RunResult r = run({"-i", folder}, units);
    EXPECT_EQ(r.exit_code, 0);
    // The output is matched whole, including the absence of a newline between the progress text
    // and the result.
    EXPECT_EQ(r.out, "Installing Service...KX Skelvane Service installed successfully!\n");
    // The written unit quotes the binary and both folders in ExecStart, with the log under the
    // installed folder rather than under the -b folder of this run.
    EXPECT_EQ(kxtest::read_file(unit_path()),
              "[Unit]\n"
              "Description=KX Skelvane Service\n"
              "After=network.target\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStart=\"" + server_path + "\" -b \"" + folder + "\" -l \"" + folder + "/logs/kxappsvr.log\"\n"
              "ExecReload=/bin/kill -HUP $MAINPID\n"
              "SyslogIdentifier=KX Skelvane Service\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    // Installing makes a single systemctl call, enable.
    EXPECT_EQ(kxtest::read_file(calls), "enable kxappsvr.service\n");

    // A second install finds the unit there.
    r = run({"-i", other}, units);
    // The existing unit makes the second install fail with File exists; it is not replaced.
    EXPECT_EQ(r.out, "Installing Service...CS failure: File exists (0x11)\n");
    // The unit still names the first folder, not other.
    EXPECT_NE(kxtest::read_file(unit_path()).find(folder + "/logs"), std::string::npos);
}

TEST_F(UnitFiles, RelativeFolderBecomesAbsolute) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Kept to change back at the end, since the working directory is shared by the whole test
    // process.
    const std::string saved = cwd;
    // The folders must be there: the program starts in the test's folder.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    std::filesystem::create_directories(dir.path + "/kx");
    // Read back after chdir so the expected paths use the form getcwd reports.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    const std::string here = cwd;
    const struct {
        const char* given;
        std::string folder;
    } cases[] = {{"srv/kx", here + "/srv/kx"},
                 {"./kx", here + "/kx"},
                 {".", here},
                 // Trailing slashes name the same folder: no doubled "/" in the unit.
                 {"kx/", here + "/kx"},
                 {"./kx//", here + "/kx"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // Each case starts without a unit, since installing over one fails.
        unlink(unit_path().c_str());
        kxtest::RunResult r = run({"-i", c.given}, units);
        EXPECT_EQ(r.out, "Installing Service...KX Skelvane Service installed successfully!\n");
        // Both the -b folder and the log path under it must carry the absolute form; e.g. given
        // "./kx//" they read here + "/kx" and here + "/kx/logs/kxappsvr.log".
        EXPECT_NE(kxtest::read_file(unit_path()).find(" -b \"" + c.folder + "\" -l \"" + c.folder + "/logs/kxappsvr.log\"\n"),
                  std::string::npos)
            << kxtest::read_file(unit_path());
    }
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

TEST_F(UnitFiles, FolderCharactersKeepTheirMeaningInTheUnit) {
    // The folder name holds %, double quotes, $ and a backslash, each of which has a meaning
    // inside a unit's ExecStart.
    const std::string odd = dir.path + "/100% \"$HOME\"\\x";
    std::filesystem::create_directories(odd);
    kxtest::RunResult r = run({"-i", odd}, units);
    EXPECT_EQ(r.out, "Installing Service...KX Skelvane Service installed successfully!\n");
    EXPECT_NE(kxtest::read_file(unit_path()).find(" -b \"" + dir.path + "/100%% \\\"$$HOME\\\"\\\\x\" -l "), std::string::npos)
        << kxtest::read_file(unit_path());
}

TEST_F(UnitFiles, FailedEnableLeavesNoUnit) {
    // fake_systemctl fails the enable call.
    kxtest::RunResult r = run({"-i", folder}, units, "enable");
    // systemctl's own words say why.
    EXPECT_EQ(r.out,
              "Installing Service...CS failure: systemctl enable kxappsvr.service failed (exit code 1): Failed to "
              "enable unit: fake failure\n");
    EXPECT_EQ(r.exit_code, 1);
    // No unit is left behind after the failed enable.
    EXPECT_NE(access(unit_path().c_str(), F_OK), 0);
}

TEST_F(UnitFiles, UnitFolderThatIsNoFolder) {
    std::string file = dir.path + "/not-a-folder";
    kxtest::write_file(file, "x");
    // The unit folder is a regular file, so both install and remove fail on it with Not a
    // directory.
    kxtest::RunResult r = run({"-i", folder}, file);
    EXPECT_EQ(r.out, "Installing Service...OSCM failure: Not a directory (0x14)\n");
    r = run({"-u"}, file);
    EXPECT_EQ(r.out, "Removing Service...OSCM failure - Not a directory (0x14)\n");
    // Neither run reached systemctl.
    EXPECT_EQ(kxtest::read_file(calls), "");
}

TEST_F(UnitFiles, RemoveWhatIsNotInstalled) {
    // Nothing was installed, so the unit is missing and removal fails with No such file or
    // directory and exit code 1.
    kxtest::RunResult r = run({"-u"}, units);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Removing Service...OS failure - No such file or directory (0x2)\n");
}

TEST_F(UnitFiles, RemoveAnInstalledUnitThatIsNotRunning) {
    // The installation is set up first; the call log is then emptied so only the removal's calls
    // are compared.
    run({"-i", folder}, units);
    kxtest::write_file(calls, "");
    kxtest::RunResult r = run({"-u"}, units);
    EXPECT_EQ(r.out, "Removing Service...KX Skelvane Service removed successfully!\n");
    EXPECT_NE(access(unit_path().c_str(), F_OK), 0);
    // No states file was written and the removal goes straight to disable, so fake_systemctl
    // answered is-active with a state other than active.
    EXPECT_EQ(kxtest::read_file(calls),
              "is-active kxappsvr.service\ndisable kxappsvr.service\ndaemon-reload\n");
}

TEST_F(UnitFiles, RemoveARunningUnitWaitsForItsStop) {
    run({"-i", folder}, units);
    kxtest::write_file(calls, "");
    // One state per is-active call: active leads to the stop request, the two deactivating answers
    // keep the removal polling, and inactive lets it disable and reload.
    kxtest::write_file(states, "active\ndeactivating\ndeactivating\ninactive\n");
    kxtest::RunResult r = run({"-u"}, units);
    EXPECT_EQ(r.out,
              "Removing Service...KX Skelvane Service stopping service.....\n"
              "KX Skelvane Service stopped.\n"
              "KX Skelvane Service removed successfully!\n");
    // stop is asked with --no-block and the state is then polled with is-active until it reads
    // inactive; disable and daemon-reload come only after that.
    EXPECT_EQ(kxtest::read_file(calls),
              "is-active kxappsvr.service\nstop --no-block kxappsvr.service\n"
              "is-active kxappsvr.service\nis-active kxappsvr.service\nis-active kxappsvr.service\n"
              "disable kxappsvr.service\ndaemon-reload\n");
    EXPECT_NE(access(unit_path().c_str(), F_OK), 0);
}

TEST_F(UnitFiles, RemoveAUnitThatFailsToStop) {
    run({"-i", folder}, units);
    // The service still reads active after the stop request.
    kxtest::write_file(states, "active\nactive\n");
    kxtest::RunResult r = run({"-u"}, units);
    // The unit of a service that still runs stays, and the removal failed.
    EXPECT_EQ(r.out,
              "Removing Service...KX Skelvane Service stopping service...\n"
              "KX Skelvane Service unable to stop: its state is active; the unit stays.\n");
    EXPECT_EQ(r.exit_code, 1);
    // access returning 0 means the unit file is still there.
    EXPECT_EQ(access(unit_path().c_str(), F_OK), 0);
}

// Nothing is removed unless the service is known to be stopped and disabled:
// a refused stop, a systemctl that cannot be run or answers no state, and a
// failed disable each keep the unit, with systemctl's own words.
TEST_F(UnitFiles, RemovalKeepsTheUnitUnlessTheServiceIsKnownStopped) {
    // fake_systemctl for most cases; missing is never created, so trying to run it fails with No
    // such file or directory.
    const std::string fake = std::string(KX_FAKES_DIR) + "/fake_systemctl";
    const std::string missing = dir.path + "/no-systemctl";
    const struct {
        const char* name;
        const char* states;
        const char* fail;
        std::string systemctl;
        std::string out;
    } cases[] = {
        {"stop refused", "active\n", "stop", fake,
         "KX Skelvane Service unable to stop: Failed to stop unit: fake failure; the unit stays.\n"},
        {"no systemctl", "active\n", nullptr, missing,
         "KX Skelvane Service cannot tell whether the service runs: " + missing +
             ": No such file or directory; the unit stays.\n"},
        {"no state", "inactive\n", "is-active", fake,
         "KX Skelvane Service cannot tell whether the service runs: Failed to is-active unit: fake failure; the "
         "unit stays.\n"},
        {"disable fails", "inactive\n", "disable", fake,
         "KX Skelvane Service cannot be disabled: Failed to disable unit: fake failure; the unit stays.\n"},
    };
    // Installed once; each case must leave exactly this content behind.
    ASSERT_EQ(run({"-i", folder}, units).exit_code, 0);
    const std::string unit = kxtest::read_file(unit_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::write_file(states, c.states);
        kxtest::write_file(calls, "");
        // Built here rather than by run() because KX_SYSTEMCTL differs per case; the removal is
        // run with -u alone.
        std::vector<std::string> env = {"KX_UNIT_DIR=" + units, "KX_SYSTEMCTL=" + c.systemctl,
                                        "KX_FAKE_SYSTEMCTL_LOG=" + calls, "KX_FAKE_SYSTEMCTL_STATES=" + states};
        if (c.fail) env.push_back(std::string("KX_FAKE_SYSTEMCTL_FAIL=") + c.fail);
        kxtest::RunResult r = kxtest::run_program({KX_SERVER_PATH, "-u"}, "", env, 120000);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "Removing Service..." + c.out);
        EXPECT_EQ(kxtest::read_file(unit_path()), unit);
        // No case reaches daemon-reload, the last step of a finished removal.
        EXPECT_EQ(kxtest::read_file(calls).find("daemon-reload"), std::string::npos) << kxtest::read_file(calls);
    }
}

// -i and -u take one action and one folder: two actions, two folders or an
// empty one act on nothing and end with the usage and 2.
TEST_F(UnitFiles, OneServiceActionWithOneFolder) {
    // An empty folder, two folders, both actions in either order, and -u twice.
    const std::vector<std::string> cases[] = {
        {"-i", ""}, {"-i", folder, "-i", other}, {"-u", "-i", folder}, {"-i", folder, "-u"}, {"-u", "-u"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        kxtest::write_file(calls, "");
        kxtest::RunResult r = run(args, units);
        EXPECT_EQ(r.exit_code, 2);
        // The banner must be the first output; rfind at 0 is a starts-with test.
        EXPECT_EQ(r.out.rfind("Kalvora Skelvane ZarUruziz by Brellix v1.7.1.1\n", 0), 0u) << r.out;
        // "Service..." would show that an install or removal had begun.
        EXPECT_EQ(r.out.find("Service..."), std::string::npos) << r.out;
        // The usage reason goes to standard error.
        EXPECT_NE(r.err.find("-i <folder> or -u, once"), std::string::npos) << r.err;
        EXPECT_NE(access(unit_path().c_str(), F_OK), 0);
        EXPECT_EQ(kxtest::read_file(calls), "");
    }
}

// The whole command line is read before anything acts: a word that is no
// option (a mistyped tool mode, a second folder) ends with the usage and 2,
// and -v or -? anywhere prints the usage alone; the unit and the service are
// left as they were.
TEST_F(UnitFiles, WholeCommandLineIsReadBeforeAnythingActs) {
    // Installed first, so a -u that wrongly ran would show as a missing or changed unit.
    ASSERT_EQ(run({"-i", folder}, units).exit_code, 0);
    const std::string unit = kxtest::read_file(unit_path());
    ASSERT_NE(unit, "");
    const struct {
        std::vector<std::string> args;
        int exit_code;
        const char* err;
    } cases[] = {
        {{"http_requst", "-u", "http://127.0.0.1:1/"}, 2, "'http_requst' is neither"},
        {{"HTTP_REQUEST", "-u", "http://127.0.0.1:1/"}, 2, "'HTTP_REQUEST' is neither"},
        {{"-u", "/opt/x"}, 2, "'/opt/x' is neither"},
        {{"-u", "-d", "unarchive"}, 2, "'unarchive' is neither"},
        {{"-i", other, "/other"}, 2, "'/other' is neither"},
        {{"-u", "-v"}, 0, ""},
        {{"-u", "-?"}, 0, ""},
        {{"-i", other, "-v"}, 0, ""},
        {{"-v", "-u"}, 0, ""},
    };
    // Mistyped tool-mode words and stray folders exit with 2 and name the word; -v or -? anywhere
    // exits with 0 and an empty standard error.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        kxtest::write_file(calls, "");
        kxtest::RunResult r = run(c.args, units);
        EXPECT_EQ(r.exit_code, c.exit_code);
        // The banner appears in every case, anywhere in the output.
        EXPECT_NE(r.out.find("Kalvora Skelvane ZarUruziz by Brellix v1.7.1.1\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Installing Service..."), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Removing Service..."), std::string::npos) << r.out;
        // An empty err expects nothing on standard error at all.
        if (*c.err) EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        else EXPECT_EQ(r.err, "");
        // The unit and the call log are checked unchanged after each case.
        EXPECT_EQ(kxtest::read_file(unit_path()), unit);
        EXPECT_EQ(kxtest::read_file(calls), "");
    }
}

TEST_F(UnitFiles, UnitFileThatCannotBeDeleted) {
    // A folder at the unit's path makes the delete fail with Is a directory.
    mkdir(unit_path().c_str(), 0755);
    kxtest::RunResult r = run({"-u"}, units);
    EXPECT_EQ(r.out, "Removing Service...DS failure - Is a directory (0x15)\n");
}

TEST(Service, AStopEndsTheProgramsStillRunningAndSaysItTakesLonger) {
    kxtest::TempDir dir("svcprog");
    // fake_dbprog is started with --record rec and writes there, among others, the pids file read
    // below.
    const std::string rec = dir.path + "/rec";
    mkdir(rec.c_str(), 0755);
    NotifySocket manager(dir.path + "/notify.sock");
    pid_t pid = -1;
    int port = 0;
    // Same retry as above: a start that does not report READY=1 is reaped and pid reset to -1 so
    // the loop tries another port.
    for (int attempt = 0; attempt < 3 && pid < 0; ++attempt) {
        port = free_port();
        // Makes the logs folder; the configuration it writes is replaced by the next call.
        installation(dir, port);
        // The program ignores SIGTERM: only the kill after the grace ends it.
        kxtest::write_file(dir.path + "/kx_appsvr.conf",
                           "[behavior]\nTcpPort = " + std::to_string(port) +
                               "\n[handlers]\napp = mod_kxconnector\n[app]\ndbType = D3\ndbRequired = dbBinary\n"
                               "dbTimeout = 300\ndbBinary = " KX_FAKES_DIR "/fake_dbprog\n"
                               "dbCommand = [DBBINARY] --record " + rec + " [DBCMDLINE]\n");
        pid = start_as_service(dir.path, manager.name);
        ASSERT_GT(pid, 0);
        if (manager.next() != "READY=1") {
            wait_exit(pid, 10000);
            pid = -1;
        }
    }
    ASSERT_GT(pid, 0) << kxtest::read_file(dir.path + "/out.txt");
    int client = kxtest::connect_port(port, 1000);
    ASSERT_GE(client, 0);
    // The request under /app makes the server run the program, which then writes "hangterm <pid>"
    // into rec/pids.
    ASSERT_TRUE(kxtest::send_bytes(client, "GET /app/hangterm HTTP/1.0\r\n\r\n"));
    pid_t program = 0;
    // Up to 1500 polls 20 ms apart, about 30 s; the pid starts after the 9 characters of "hangterm
    // ".
    for (int i = 0; i < 1500 && program <= 0; ++i) {
        std::string line = kxtest::read_file(rec + "/pids");
        if (line.rfind("hangterm ", 0) == 0) program = std::atoi(line.c_str() + 9);
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(program, 0) << "the program never ran";

    auto stop_sent = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    // A first request for 4 s, then a second for 7,000,000 µs while a program still runs, then
    // STATUS=stopped.
    EXPECT_EQ(manager.next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=4000000");
    EXPECT_EQ(manager.next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=7000000");
    EXPECT_EQ(manager.next(), "STATUS=stopped");
    // The fault would wait out the program's dbTimeout of 300 s; the program
    // ignores SIGTERM and gets its grace of 5 s.
    EXPECT_EQ(wait_exit(pid, 200000), 0) << kxtest::read_file(dir.path + "/out.txt");
    const auto took = std::chrono::steady_clock::now() - stop_sent;
    // At least 4.5 s: the program ends only after its grace, not at SIGTERM.
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    // Far below the 300 s dbTimeout.
    EXPECT_LT(took, std::chrono::seconds(150));
    // Reaped by the server before it went.
    EXPECT_EQ(kxtest::process_state(program), 0);
    // Ends the program when the check failed, so it does not outlive the test.
    if (kxtest::process_state(program) != 0) kill(program, SIGKILL);
    close(client);
}

// -i and -u are the whole run: the exit code says whether the unit was
// written or removed, and no configuration is read (the folder named by -b
// holds none, which would end a start with 255). Started from a Type=notify
// unit they still end at once.
TEST_F(UnitFiles, ExitCodeTellsWhetherTheUnitWasWrittenOrRemoved) {
    // Holds no configuration, so any run that read one would fail.
    kxtest::TempDir empty("noconf");
    const std::string file = dir.path + "/not-a-folder";
    kxtest::write_file(file, "x");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string unit_dir;
        const char* fail;
        int exit_code;
    } steps[] = {
        {"install", {"-i", folder}, units, nullptr, 0},
        {"install over a unit", {"-i", folder}, units, nullptr, 1},
        {"remove", {"-u"}, units, nullptr, 0},
        {"remove again", {"-u"}, units, nullptr, 1},
        {"enable fails", {"-i", folder}, units, "enable", 1},
        {"no unit folder", {"-i", folder}, dir.path + "/missing", nullptr, 1},
        {"unit folder is a file", {"-u"}, file, nullptr, 1},
    };
    // The steps run in order on one unit folder, so each depends on the one before: the second
    // install finds the first unit, the second remove finds none.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Here the action comes after -b and -l.
        std::vector<std::string> args = {KX_SERVER_PATH, "-b", empty.path, "-l", empty.path + "/kx.log"};
        args.insert(args.end(), step.args.begin(), step.args.end());
        std::vector<std::string> env = {"KX_UNIT_DIR=" + step.unit_dir,
                                        std::string("KX_SYSTEMCTL=") + KX_FAKES_DIR + "/fake_systemctl",
                                        "KX_FAKE_SYSTEMCTL_LOG=" + calls, "KX_FAKE_SYSTEMCTL_STATES=" + states,
                                        "NOTIFY_SOCKET=" + dir.path + "/notify.sock"};
        if (step.fail) env.push_back(std::string("KX_FAKE_SYSTEMCTL_FAIL=") + step.fail);
        kxtest::RunResult r = kxtest::run_program(args, "", env, 30000);
        // Not timing out shows the run did not go on to serve.
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, step.exit_code) << r.out;
        // Standard error stays empty even for failures, which are reported on standard output.
        EXPECT_EQ(r.err, "");
        // No step creates the log file.
        EXPECT_NE(access((empty.path + "/kx.log").c_str(), F_OK), 0) << kxtest::read_file(empty.path + "/kx.log");
    }
    // "No unit folder" names the reason.
    kxtest::RunResult r = kxtest::run_program(
        {KX_SERVER_PATH, "-b", empty.path, "-i", folder}, "",
        {"KX_UNIT_DIR=" + dir.path + "/missing", std::string("KX_SYSTEMCTL=") + KX_FAKES_DIR + "/fake_systemctl"},
        120000);
    // The missing unit folder is reported with No such file or directory.
    EXPECT_EQ(r.out, "Installing Service...OSCM failure: No such file or directory (0x2)\n");
    EXPECT_EQ(r.exit_code, 1);
}

// A unit for a folder that is not there would start nothing: none is
// written, systemctl is not asked, and the run fails naming the folder.
TEST_F(UnitFiles, FolderThatIsNotThereGetsNoUnit) {
    // The working directory the program inherits; a relative folder is reported resolved against
    // it.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    const std::string file = dir.path + "/a-file";
    kxtest::write_file(file, "x");
    const struct {
        std::string given;
        std::string named;
        const char* reason;
    } cases[] = {
        {"relative/nonexistent", std::string(cwd) + "/relative/nonexistent", "No such file or directory (0x2)"},
        {dir.path + "/missing", dir.path + "/missing", "No such file or directory (0x2)"},
        {file, file, "Not a directory (0x14)"},
    };
    // Each case names a folder that is missing or is a file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        kxtest::RunResult r = run({"-i", c.given}, units);
        EXPECT_EQ(r.exit_code, 1);
        // The message names the folder in absolute form and the reason, e.g. the a-file path
        // followed by Not a directory (0x14).
        EXPECT_EQ(r.out, "Installing Service...Unable to install service for the folder " + c.named + ": " +
                             c.reason + "\n");
        EXPECT_NE(access(unit_path().c_str(), F_OK), 0);
        // Neither a unit nor a systemctl call.
        EXPECT_EQ(kxtest::read_file(calls), "");
    }
}
