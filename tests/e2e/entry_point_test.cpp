// The built binary: start-up on port 8080, the key that stops it, and listener failure.

#include "net/loop/loop_backend.h"
#include "support/loopback_client.h"
#include "support/server_process.h"
#include "support/site_pages.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using test::kSitePage;

using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 8080;
const std::string kHello = "static file\n";
/// The entry point's limit on its tear-down after a key; past it the process ends anyway.
constexpr auto kTearDownLimit = std::chrono::seconds(3);

std::string closingResponse(const std::string& body) { return test::responseFor(body, false); }

/// A listening socket on 0.0.0.0:port with address reuse, or -1.
int listenOn(int port) {
    // Close-on-exec, so that a program started while this socket is open does not inherit it and
    // keep the port taken.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With address reuse, connections lingering in TIME_WAIT do not make the bind fail, while a
    // socket still listening on the port does.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// From now on this process and its children get EPERM from io_uring_setup, as under a container
/// runtime's seccomp profile that refuses io_uring.
bool refuseIoUring() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Compares whole lines, so "listen error of:98" is not found in a line that merely contains it,
// such as "listen error of:980".
bool hasLine(const std::string& text, const std::string& wanted) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == wanted) {
            return true;
        }
    }
    return false;
}

/// True when /proc/net/tcp lists a TIME_WAIT connection with local port `port`.
bool timeWaitOnPort(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // column names
    char local[16];
    // The table writes ports as four upper-case hexadecimal digits after the address: 8080 is
    // looked for as ":1F90".
    std::snprintf(local, sizeof local, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state;
        fields >> slot >> localAddress >> remoteAddress >> state;
        // State 06 is TIME_WAIT. The local address is the one compared, since a client's end of a
        // connection to this port has it in the remote column.
        if (state == "06" && localAddress.ends_with(local)) {
            return true;
        }
    }
    return false;
}

class EntryPointTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep runs at the same time apart; what an earlier run
        // with the same id left behind is removed first.
        mDir = std::filesystem::temp_directory_path() /
               ("orvane-entry-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(mDir);
        std::filesystem::create_directories(mDir / "www");
        std::ofstream(mDir / "www" / "hello.txt", std::ios::binary) << kHello;

        // Another run of the binary may still be ending; wait for the port rather than fail on it.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int probe = -1;
        while ((probe = listenOn(kPort)) < 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(Ms(50));
        }
        // A fatal failure here makes GoogleTest skip the test's body, but TearDown still runs and
        // removes the directory. The probe socket has to be closed before the body, or it would
        // itself hold the port the server needs.
        ASSERT_GE(probe, 0) << "port " << kPort << " stays taken";
        ::close(probe);
    }

    void TearDown() override { std::filesystem::remove_all(mDir); }

    /// Waits until the server answers on 127.0.0.1:8080; false when it exits or never does.
    template <typename Server>
    static bool waitServing(Server& server) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            test::LoopbackClient client;
            if (client.connect(kPort)) {
                return true;
            }
            if (server.waitExit(Ms(0)) != -1) {
                return false;
            }
            std::this_thread::sleep_for(Ms(20));
        }
        return false;
    }

    /// One closing request on a fresh connection: the whole answer, checked against `expected`.
    static void expectServes(const std::string& path, const std::string& expected) {
        test::LoopbackClient client;
        ASSERT_TRUE(client.connect(kPort));
        ASSERT_TRUE(client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"));
        bool closed = false;
        EXPECT_EQ(client.receiveUntilClose(test::kPatience, &closed), expected) << path;
        EXPECT_TRUE(closed) << path;
    }

    /// Presses a key and expects a clean exit: the tear-down done, not cut short by the limit
    /// of three seconds that the entry point gives it from the moment it sees the key. That
    /// moment is at least the press, so an exit sooner than three seconds after it was clean;
    /// the key is seen within a second (the poll), and the tear-down takes milliseconds.
    template <typename Server>
    static void expectStopsOnKey(Server& server) {
        server.pressKey();
        const auto start = Clock::now();
        EXPECT_EQ(server.waitExit(Ms(30000)), 0);
        EXPECT_LT(Clock::now() - start, kTearDownLimit);
    }

    // Handed to each server as the place to run in; the files it serves are in www below it.
    std::filesystem::path mDir;
};

TEST_F(EntryPointTest, ServesOnIpv4LoopbackAndStopsOnAKeyWithStatusZero) {
    test::ServerProcess server(mDir);
    ASSERT_TRUE(waitServing(server)) << server.stderrText();

    expectServes("/", closingResponse(kSitePage));
    expectServes("/hello.txt", closingResponse(kHello));
    expectServes("/asd", closingResponse(kSitePage));

    // IPv4 only: nothing listens on the IPv6 loopback.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(kPort);
    address.sin6_addr = in6addr_loopback;
    const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Saved before the close, which may overwrite errno and hide why the connection failed.
    const int error = errno;
    ::close(fd);
    EXPECT_NE(result, 0);
    // Refused means that the address was reached and nothing listens there. The machine needs an
    // IPv6 loopback for this: without one the connection fails with another error, and so does the
    // test.
    EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);

    expectStopsOnKey(server);
}

TEST_F(EntryPointTest, InTheBackgroundOfATerminalItServesAndOnceInTheForegroundAKeyStopsIt) {
    const auto start = Clock::now();
    test::TerminalJob job(mDir);
    ASSERT_GT(job.pid(), 0);
    ASSERT_NE(job.foreground(), job.pid()) << "started in the background";
    ASSERT_TRUE(waitServing(job));
    // Past two key tests: touching the terminal from the background would have stopped it.
    std::this_thread::sleep_until(start + Ms(2500));
    expectServes("/hello.txt", closingResponse(kHello));
    // The back end the server picks is the one this process would: same kernel, same environment.
    EXPECT_EQ(job.screen(), std::string("orvane: serving ./www on http://127.0.0.1:8080/ (port "
                                        "8080, all IPv4 addresses, ") +
                                net::LoopBackend::chosen() +
                                "); bring it to the foreground (fg) and press any key to stop\r\n");

    ASSERT_TRUE(job.bringToForeground());
    expectStopsOnKey(job);
}

TEST_F(EntryPointTest, StdinAtEndOfFileNeverStopsIt) {
    // Two ways for standard input to be at its end: a device that never has data, and a pipe whose
    // writing end is closed after the start. Both look readable to poll, which must not be
    // mistaken for a key.
    struct Case {
        const char* name;
        test::ServerProcess::Stdin input;
        bool closePipe;
    };
    for (const Case& c : {Case{"/dev/null", test::ServerProcess::Stdin::DevNull, false},
                          Case{"a closed pipe", test::ServerProcess::Stdin::Pipe, true}}) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        test::ServerProcess server(mDir, c.input);
        if (c.closePipe) {
            server.closeStdin();
        }
        ASSERT_TRUE(waitServing(server)) << server.stderrText();
        std::this_thread::sleep_until(start + Ms(2500));

        // Still running: -1 stands for no exit so far, and the request after it shows that the
        // server also still answers.
        EXPECT_EQ(server.waitExit(Ms(0)), -1);
        expectServes("/hello.txt", closingResponse(kHello));
        server.terminate();
        // Any exit status will do here. The server has to be gone before the next case starts one
        // on the same port.
        EXPECT_NE(server.waitExit(Ms(1000)), -1);
    }
}

TEST_F(EntryPointTest, StartedWithStandardDescriptorsClosedItPutsDevNullInTheirPlace) {
    const auto start = Clock::now();
    test::ServerProcess server(mDir, test::ServerProcess::Stdin::Closed,
                               test::ServerProcess::Stdout::Closed);
    ASSERT_TRUE(waitServing(server));
    {
        // Traced on descriptor 1, which must not be one of the server's own.
        test::WsClient client(kPort);
        client.upgrade();
        client.send(test::textFrame("traced"));
        EXPECT_EQ(client.read(test::textEcho("traced").size()), test::textEcho("traced"));
    }
    // Past two key tests: nothing on descriptor 0 counts as a key.
    std::this_thread::sleep_until(start + Ms(2500));
    EXPECT_EQ(server.waitExit(Ms(0)), -1);
    expectServes("/hello.txt", closingResponse(kHello));

    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(
            "/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(fd), error);
        EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
    }
    server.terminate();
    EXPECT_EQ(server.waitExit(Ms(1000)), 128 + SIGTERM);
}

TEST_F(EntryPointTest, FilesNoClientCanRequestAreNamedInOneLineAndTheRestIsServed) {
    // Punctuation that looks risky in a path but is sent as it is. Each case includes this file,
    // to show that names reported beside it do not keep it from being served.
    const std::string requestable = "a+b(1)~,;=&!@$'*[]-_.txt";
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string errors;
    };
    const std::string why = "can never be requested: no client sends a space, %, ?, #, a control "
                            "byte or a byte above 0x7E in a path as it is, and paths are never "
                            "decoded; rename ";
    // The expected text covers silence, the singular and the plural. In the last case 10 of the 11
    // files are reported: the first three in byte order by name, with bytes above 0x7E written as
    // escapes, and the other 10 - 3 = 7 as a number.
    const Case cases[] = {
        {"only names clients send as they are", {requestable, "sub/x.y"}, ""},
        {"one",
         {requestable, "sub/100%.txt"},
         "orvane: 1 file under ./www " + why + "\"./www/sub/100%.txt\"\n"},
        {"many, in byte order",
         {"q?.txt", "h#.txt", "a b.txt", "ctl\x01.txt", "new\nline", "caf\xc3\xa9", "del\x7f",
          "tab\t", "sub dir/x", "100%", requestable},
         "orvane: 10 files under ./www " + why +
             "\"./www/100%\", \"./www/a b.txt\", \"./www/caf\\xc3\\xa9\" and 7 more\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes hello.txt from SetUp and the files of the case before, so that the reported
        // count depends on this case alone.
        std::filesystem::remove_all(mDir / "www");
        for (const std::string& file : c.files) {
            // Also creates www again, and the directories inside it that a name such as "sub
            // dir/x" needs.
            std::filesystem::create_directories((mDir / "www" / file).parent_path());
            std::ofstream(mDir / "www" / file, std::ios::binary) << kHello;
        }
        test::ServerProcess server(mDir);
        ASSERT_TRUE(waitServing(server));
        // Read once the server answers, and compared whole: the report must be out by then, and
        // nothing else may be with it.
        EXPECT_EQ(server.stderrText(), c.errors);
        expectServes("/" + requestable, closingResponse(kHello));
        // Frees the port for the next case.
        expectStopsOnKey(server);
    }
}

/// Reads `fd` until `enough` says the text is complete or `timeout` passes; `pace` between reads
/// makes a slow reader.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& enough, Ms timeout,
                      Ms pace = Ms(0)) {
    // Whatever has arrived is returned, also after a timeout or a failed read, so a caller has to
    // check that the text is complete.
    std::string text;
    const auto deadline = Clock::now() + timeout;
    char buffer[4096];
    while (!enough(text) && Clock::now() < deadline) {
        // Waits at most 50 ms at a time, so the deadline is looked at again even when nothing
        // arrives.
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) > 0) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            // Zero is the end of the input, and a negative result is an error, which a terminal
            // may give once its other side is closed.
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(got));
        }
        std::this_thread::sleep_for(pace);
    }
    return text;
}

// The search goes on one character after the last match's start, so overlapping matches count as
// well: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++found;
    }
    return found;
}

TEST_F(EntryPointTest, TraceLinesOfLargeMessagesFromManyClientsStayWholeAndTogether) {
    test::ServerProcess server(mDir, test::ServerProcess::Stdin::Pipe,
                               test::ServerProcess::Stdout::Pipe);
    ASSERT_TRUE(waitServing(server)) << server.stderrText();
    // Larger than a pipe writes at once: each message's lines take several writes.
    constexpr size_t kClients = 8;
    constexpr size_t kMessages = 20;
    constexpr size_t kSize = 30000;
    std::set<std::string> payloads;
    std::vector<std::thread> clients;
    for (size_t c = 0; c < kClients; ++c) {
        for (size_t m = 0; m < kMessages; ++m) {
            payloads.insert(std::string(kSize, static_cast<char>('a' + c)) + std::to_string(m));
        }
        clients.emplace_back([c] {
            test::WsClient client(kPort);
            client.upgrade();
            for (size_t m = 0; m < kMessages; ++m) {
                const std::string payload =
                    std::string(kSize, static_cast<char>('a' + c)) + std::to_string(m);
                client.send(test::fragmented(0x1, payload, 1000));
                client.read(test::textEcho(payload).size(), Ms(5000));
            }
        });
    }
    const std::string trace = readUntil(
        server.stdoutFd(),
        [&](const std::string& text) { return count(text, "\n") == 2 * kClients * kMessages; },
        Ms(20000));
    for (auto& client : clients) {
        client.join();
    }

    std::istringstream lines(trace);
    std::string type, payload;
    std::set<std::string> seen;
    while (std::getline(lines, type) && std::getline(lines, payload)) {
        ASSERT_EQ(type, "frame enter of type:1");
        ASSERT_EQ(payload.rfind("payload is:", 0), 0u) << payload.substr(0, 40);
        ASSERT_TRUE(payloads.count(payload.substr(11))) << payload.substr(0, 40);
        seen.insert(payload.substr(11));
    }
    EXPECT_EQ(seen, payloads);
    expectStopsOnKey(server);
}

/// The trace as pairs of lines, each pair's payload; fails on a pair that is not whole.
std::vector<std::string> tracedPayloads(const std::string& trace) {
    std::vector<std::string> payloads;
    std::istringstream lines(trace);
    std::string type, payload;
    // Takes two lines at a time; a last line without its partner is left out, and the caller's
    // check of the counts then fails.
    while (std::getline(lines, type) && std::getline(lines, payload)) {
        // A terminal turns each line end into CR LF.
        for (std::string* line : {&type, &payload}) {
            if (!line->empty() && line->back() == '\r') {
                line->pop_back();
            }
        }
        EXPECT_EQ(type, "frame enter of type:1") << "after " << payloads.size() << " pairs";
        EXPECT_EQ(payload.rfind("payload is:", 0), 0u) << payload.substr(0, 40);
        // The EXPECTs above note a failure but go on, and ASSERT cannot be used in a function that
        // returns a value. Stopping here avoids a failure for each later pair once the lines are
        // out of step.
        if (type != "frame enter of type:1" || payload.rfind("payload is:", 0) != 0) {
            break;
        }
        payloads.push_back(payload.substr(11));
    }
    return payloads;
}

/// "client 3 message 0017" and the like, padded to `size`.
std::string numbered(size_t client, size_t message, size_t size) {
    char head[40];
    std::snprintf(head, sizeof head, "client %zu message %05zu ", client, message);
    std::string payload(head);
    // Never cuts the head, even for a small size. With size 100, client 3 and message 17 the head
    // "client 3 message 00017 " takes 23 characters and 77 dots follow.
    payload.resize(std::max(size, payload.size()), '.');
    return payload;
}

/// Each client's messages in the order sent, and nothing else.
void expectEachClientInOrder(const std::vector<std::string>& payloads, size_t clients,
                             size_t messages, size_t size) {
    // The number of the message expected next from each client.
    std::vector<size_t> next(clients, 0);
    for (const std::string& payload : payloads) {
        size_t client = 0;
        size_t message = 0;
        ASSERT_EQ(std::sscanf(payload.c_str(), "client %zu message %zu", &client, &message), 2)
            << payload.substr(0, 40);
        // Must come before the number is used as an index: a torn line can carry any value.
        ASSERT_LT(client, clients);
        // The whole text is rebuilt and compared, so a message lost, repeated, out of order or
        // mixed with another one fails here.
        ASSERT_EQ(payload, numbered(client, next[client], size)) << "out of order or torn";
        ++next[client];
    }
    // Messages missing at the end leave no wrong line behind; they show in these totals.
    EXPECT_EQ(next, std::vector<size_t>(clients, messages));
}

TEST_F(EntryPointTest, TraceLinesReachASlowNonBlockingTerminalWholeAndAKeyStillStopsIt) {
    // Whatever else set the terminal's description non-blocking, writes to it may stop half-way:
    // the pairs of eight clients' messages still arrive whole, none lost, each client's in order.
    test::ServerProcess server(mDir, test::ServerProcess::Stdin::Pipe,
                               test::ServerProcess::Stdout::NonBlockingTerminal);
    ASSERT_TRUE(waitServing(server)) << server.stderrText();
    constexpr size_t kClients = 8;
    constexpr size_t kMessages = 3000;
    constexpr size_t kSize = 100;
    std::vector<std::thread> clients;
    for (size_t c = 0; c < kClients; ++c) {
        clients.emplace_back([c] {
            test::WsClient ws(kPort);
            ws.upgrade();
            for (size_t m = 0; m < kMessages; ++m) {
                const std::string payload = numbered(c, m, kSize);
                ws.send(test::textFrame(payload));
                ws.read(test::textEcho(payload).size(), Ms(10000));
            }
        });
    }
    // Read slowly, so the terminal is full for a while, across several key tests.
    const std::string trace = readUntil(
        server.stdoutFd(),
        [](const std::string& text) { return count(text, "\n") == 2 * kClients * kMessages; },
        Ms(60000), Ms(1));
    for (auto& client : clients) {
        client.join();
    }
    expectEachClientInOrder(tracedPayloads(trace), kClients, kMessages, kSize);
    expectStopsOnKey(server);
}

TEST_F(EntryPointTest, AStalledTraceHoldsUpNoRequestAndLosesNoMessage) {
    test::ServerProcess server(mDir, test::ServerProcess::Stdin::Pipe,
                               test::ServerProcess::Stdout::Pipe);
    ASSERT_TRUE(waitServing(server)) << server.stderrText();
    // Far more trace than the pipe holds, and nobody reads it for now.
    constexpr size_t kClients = 4;
    constexpr size_t kMessages = 200;
    constexpr size_t kSize = 1000;
    std::vector<std::unique_ptr<test::WsClient>> clients;
    for (size_t c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<test::WsClient>(kPort));
        ASSERT_FALSE(clients.back()->upgrade().empty());
        for (size_t m = 0; m < kMessages; ++m) {
            ASSERT_TRUE(clients.back()->send(test::textFrame(numbered(c, m, kSize))));
        }
    }
    std::this_thread::sleep_for(Ms(300));
    // Requests on fresh connections, which any worker may accept, are answered.
    for (int i = 0; i < 40; ++i) {
        expectServes("/hello.txt", closingResponse(kHello));
    }
    // Once the pipe is read, every echo comes, in order, after its trace.
    std::string trace;
    std::thread reader([&] {
        trace = readUntil(
            server.stdoutFd(),
            [&](const std::string& text) { return count(text, "\n") == 2 * kClients * kMessages; },
            Ms(20000));
    });
    for (size_t c = 0; c < kClients; ++c) {
        std::string expected;
        for (size_t m = 0; m < kMessages; ++m) {
            expected += test::textEcho(numbered(c, m, kSize));
        }
        EXPECT_TRUE(clients[c]->read(expected.size(), Ms(20000)) == expected) << "client " << c;
    }
    reader.join();
    expectEachClientInOrder(tracedPayloads(trace), kClients, kMessages, kSize);
    expectStopsOnKey(server);
}

/// What standard output has taken so far and nobody read: all that waits in the pipe.
std::string waitingIn(int fd) {
    // Asks how many bytes are waiting and reads no more than that, so the call returns at once
    // even while the server keeps the pipe open.
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) {
        return {};
    }
    std::string text(static_cast<size_t>(waiting), '\0');
    const ssize_t got = ::read(fd, text.data(), text.size());
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

// While standard output takes nothing, an echo leaves only once its message's lines are
// written: the client never holds more echoes than the pipe holds messages.
TEST_F(EntryPointTest, NoEchoLeavesBeforeItsTraceLinesAreWritten) {
    test::ServerProcess server(mDir, test::ServerProcess::Stdin::Pipe,
                               test::ServerProcess::Stdout::Pipe);
    ASSERT_TRUE(waitServing(server)) << server.stderrText();
    constexpr size_t kMessages = 300;
    constexpr size_t kSize = 1000;
    test::WsClient client(kPort);
    ASSERT_FALSE(client.upgrade().empty());
    for (size_t m = 0; m < kMessages; ++m) {
        ASSERT_TRUE(client.send(test::textFrame(numbered(0, m, kSize))));
    }
    std::this_thread::sleep_for(Ms(300));
    // The echoes first, then what was written: whatever is written meanwhile only adds lines.
    const size_t echoSize = test::textEcho(numbered(0, 0, kSize)).size();
    const std::string echoes = client.readFor(Ms(300));
    const std::string written = waitingIn(server.stdoutFd());
    const size_t traced = count(written, "\n") / 2;
    ASSERT_LT(traced, kMessages) << "standard output took everything: nothing was stalled";
    EXPECT_LE(echoes.size() / echoSize, traced);

    // Once it is read, every echo comes, in order.
    std::string trace = written;
    std::thread reader([&] {
        trace += readUntil(
            server.stdoutFd(),
            [&](const std::string& text) {
                return count(written, "\n") + count(text, "\n") == 2 * kMessages;
            },
            Ms(20000));
    });
    std::string expected;
    for (size_t m = 0; m < kMessages; ++m) {
        expected += test::textEcho(numbered(0, m, kSize));
    }
    const std::string rest = client.read(expected.size() - echoes.size(), Ms(20000));
    reader.join();
    EXPECT_TRUE(echoes + rest == expected);
    expectEachClientInOrder(tracedPayloads(trace), 1, kMessages, kSize);
    expectStopsOnKey(server);
}

TEST_F(EntryPointTest, AKeyStopsItEvenWhileStandardOutputIsStalled) {
    test::ServerProcess server(mDir, test::ServerProcess::Stdin::Pipe,
                               test::ServerProcess::Stdout::Pipe);
    ASSERT_TRUE(waitServing(server)) << server.stderrText();
    {
        // Far more trace than the pipe holds, and nobody reads it: a worker blocks on it.
        test::WsClient client(kPort);
        client.upgrade();
        for (int m = 0; m < 300; ++m) {
            client.send(test::textFrame(std::string(1000, 't')));
        }
        std::this_thread::sleep_for(Ms(300));
    }
    server.pressKey();
    EXPECT_EQ(server.waitExit(Ms(30000)), 0);
}

// Where io_uring is refused the server picks epoll and serves the same; a back end it was told to
// use and cannot have ends start-up, with status 1 and one line that says why.
TEST_F(EntryPointTest, WhereIoUringIsRefusedItServesOnEpollAndABackEndItCannotHaveEndsStartUp) {
    ASSERT_TRUE(refuseIoUring()) << std::strerror(errno);
    ::unsetenv("ORVANE_BACKEND");
    {
        test::ServerProcess server(mDir);
        ASSERT_TRUE(waitServing(server)) << server.stderrText();
        expectServes("/hello.txt", closingResponse(kHello));
        expectServes("/", closingResponse(kSitePage));
        expectStopsOnKey(server);
        EXPECT_EQ(server.stderrText(), "");
    }
    struct Case {
        const char* backend;
        const char* line;
    };
    for (const Case& c :
         {Case{"io_uring", "ORVANE_BACKEND=io_uring: io_uring_setup: Operation not permitted"},
          Case{"kqueue", "ORVANE_BACKEND=kqueue: no such back end (epoll or io_uring)"}}) {
        SCOPED_TRACE(c.backend);
        ::setenv("ORVANE_BACKEND", c.backend, 1);
        test::ServerProcess server(mDir);
        const int status = server.waitExit(Ms(30000));
        if (status == -1) {
            server.pressKey();
            server.waitExit(Ms(30000));
        }
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(hasLine(server.stderrText(), c.line)) << server.stderrText();
    }
    ::unsetenv("ORVANE_BACKEND");
}

TEST_F(EntryPointTest, PortAlreadyTakenEndsStartUpWithListenError98) {
    const int holder = listenOn(kPort);
    ASSERT_GE(holder, 0);

    // Start-up ends with status 1, before serving: a server that serves never exits with it.
    test::ServerProcess server(mDir);
    const int status = server.waitExit(Ms(30000));
    ::close(holder);
    if (status == -1) {
        server.pressKey();
        server.waitExit(Ms(30000));
    }
    EXPECT_EQ(status, 1);

    const std::string errors = server.stderrText();
    EXPECT_TRUE(hasLine(errors, "listen error of:98")) << errors;
}

TEST_F(EntryPointTest, RestartRightAfterAStopBindsWhileTimeWaitLingers) {
    {
        // The block ends the first server's life before the second one starts on the same port.
        test::ServerProcess first(mDir);
        ASSERT_TRUE(waitServing(first)) << first.stderrText();
        // The server shuts its side first, so these leave TIME_WAIT entries on port 8080.
        for (int i = 0; i < 3; ++i) {
            expectServes("/hello.txt", closingResponse(kHello));
        }
        expectStopsOnKey(first);
    }
    // The side that closes first keeps the TIME_WAIT entry. Without such an entry the restart
    // would succeed whether or not the server reuses the address, so the test fails here rather
    // than pass without proving anything.
    ASSERT_TRUE(timeWaitOnPort(kPort)) << "no TIME_WAIT left to test against";

    test::ServerProcess second(mDir);
    ASSERT_TRUE(waitServing(second)) << second.stderrText();
    expectServes("/", closingResponse(kSitePage));
    expectStopsOnKey(second);
    EXPECT_EQ(second.stderrText().find("listen error"), std::string::npos) << second.stderrText();
}

} // namespace
