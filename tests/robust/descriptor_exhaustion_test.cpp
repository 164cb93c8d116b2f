// Out of descriptors, the listener rests instead of spinning, and accepts again as soon as
// descriptors are free; a file that cannot be opened ends its connection instead of being
// answered with the 404 page.

#include "net/limits.h"
#include "support/loopback_client.h"
#include "support/requests.h"
#include "support/server_fixture.h"
#include "support/site_pages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

size_t openDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

/// All that the file open as `fd` holds, read without a descriptor of its own.
std::string contentsOf(int fd) {
    std::string out;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0) {
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

/// Reads `fd` until the peer closes or `limit` passes; `closed` tells which.
std::string readUntilClose(int fd, std::chrono::milliseconds limit, bool& closed) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    closed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return out;
        }
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            closed = true;
            return out;
        }
        out.append(buffer, static_cast<size_t>(got));
    }
}

class DescriptorExhaustion : public test::ServerFixture {
protected:
    void writeFiles() override {
        test::ServerFixture::writeFiles();
        writeFile("/big.bin", std::string(256 * 1024, 'b'));
    }

    void TearDown() override {
        setrlimit(RLIMIT_NOFILE, &mSaved);
        test::ServerFixture::TearDown();
    }

    rlimit mSaved{};
};

TEST_F(DescriptorExhaustion, ListenerRestsWhileSaturatedAndRecoversAtOnce) {
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mSaved), 0);

    // Sockets made before the limit drops: connecting them needs no new descriptor.
    std::vector<int> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(waiting.back(), 0);
    }
    // Each failed accept is reported once and followed by a rest: counted, not timed, so a
    // loaded machine cannot make this flake. A listener that retried at once would report
    // thousands. (The capture needs its descriptors before they run out.)
    testing::internal::CaptureStderr();
    // The capture as it fills, to see the first failure come.
    const int capture = ::open("/proc/self/fd/2", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(capture, 0);
    // The next descriptor the process asks for, the server's accept included, fails.
    rlimit exhausted = mSaved;
    exhausted.rlim_cur = openDescriptors();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    const auto began = std::chrono::steady_clock::now();

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : waiting) {
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    // Until a worker has failed an accept, however late a loaded machine runs it, and half a
    // second at least: long enough for a listener that retried at once to report thousands.
    for (auto now = began; now < began + test::kPatience; now = std::chrono::steady_clock::now()) {
        if (now >= began + 500ms && contentsOf(capture).find("accept error") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mSaved), 0);
    const auto freed = std::chrono::steady_clock::now();
    ::close(capture);
    const std::string reported = testing::internal::GetCapturedStderr();
    size_t failures = 0;
    for (size_t at = reported.find("accept error"); at != std::string::npos;
         at = reported.find("accept error", at + 1)) {
        ++failures;
    }
    EXPECT_GE(failures, 1u);
    // Each of the four workers accepts for itself, and rests for itself, for as long as the
    // descriptors were out.
    EXPECT_LE(failures, 4 * ((freed - began) / net::kAcceptRetryPause + 2)) << reported;

    const std::string request = "GET /hello.txt HTTP/1.1\r\n\r\n";
    for (int fd : waiting) {
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    test::LoopbackClient fresh(port());
    fresh.send(request);
    const std::string answer = fresh.receiveUntilClose();
    EXPECT_NE(answer.find("Hello from Orvane."), std::string::npos);
    // After a rest or a few, not a longer absence: far beyond what a loaded machine adds.
    EXPECT_LT(std::chrono::steady_clock::now() - freed, 5s);
    for (int fd : waiting) {
        ::close(fd);
    }
}

/// One worker, so that one accept meets the shortage and the order of its connections is known.
class OneWorkerExhaustion : public DescriptorExhaustion {
protected:
    void configureServer(HTTPServer& server) override { server.threads = 1; }
};

// Out of descriptors, kept connections that wait for nothing give way to a new client, those
// idle longest first, as nginx drains its reusable connections; a WebSocket session and a
// connection whose first request may be on its way never do.
TEST_F(OneWorkerExhaustion, IdleKeptConnectionsGiveWayToANewClientOldestFirst) {
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mSaved), 0);
    constexpr size_t kKept = 6;
    const std::string keptGet = test::keptGet("/hello.txt");
    const std::string hello = test::responseFor("Hello from Orvane.\n", true);
    std::vector<std::unique_ptr<test::LoopbackClient>> kept;
    for (size_t i = 0; i < kKept; ++i) {
        kept.push_back(std::make_unique<test::LoopbackClient>(port()));
        ASSERT_TRUE(kept.back()->send(keptGet));
        ASSERT_EQ(kept.back()->receive(hello.size()), hello);
    }
    test::LoopbackClient session(port());
    ASSERT_TRUE(session.send(test::rfcUpgradeRequest()));
    ASSERT_FALSE(session.receive(129).empty());
    const size_t before = openDescriptors();
    test::LoopbackClient silent(port());
    const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
    // Its descriptor and the server's, so that the limit below leaves the server none.
    while (openDescriptors() < before + 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // Made before the limit drops: connecting needs no descriptor of the test's.
    const int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fresh, 0);
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit exhausted = mSaved;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fresh, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string get = "GET /hello.txt HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fresh, get.data(), get.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(get.size()));
    bool closed = false;
    EXPECT_EQ(readUntilClose(fresh, test::kPatience, closed),
              test::responseFor("Hello from Orvane.\n", false));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mSaved), 0);
    ::close(fresh);

    // The one kept longest gave way; the others, the session and the silent client did not.
    EXPECT_TRUE(kept[0]->peerClosed(test::kPatience));
    for (size_t i = 1; i < kKept; ++i) {
        ASSERT_TRUE(kept[i]->send(keptGet)) << i;
        EXPECT_EQ(kept[i]->receive(hello.size()), hello) << "kept " << i;
    }
    const std::string ping("\x81\x80\0\0\0\0", 6);
    ASSERT_TRUE(session.send(ping));
    EXPECT_EQ(session.receive(2), std::string("\x81\x00", 2)) << "the session still echoes";
    ASSERT_TRUE(silent.send(get));
    EXPECT_EQ(silent.receiveUntilClose(), test::responseFor("Hello from Orvane.\n", false));
}

// A cache or a download tool keeps the 404 page as the file's contents: out of descriptors, a
// client that asks for a file that exists gets the file, or its connection ends without a byte.
TEST_F(DescriptorExhaustion, AnExistingFileIsServedOrItsConnectionEndsNeverNotFound) {
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mSaved), 0);
    const std::string files[] = {"/hello.txt", "/big.bin"};
    const std::string bodies[] = {"Hello from Orvane.\n", std::string(256 * 1024, 'b')};
    constexpr size_t kClients = 16;
    const size_t before = openDescriptors();
    std::vector<std::unique_ptr<test::LoopbackClient>> clients;
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<test::LoopbackClient>(port()));
    }
    // Accepted, each with its descriptor, before the limit drops.
    const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
    while (openDescriptors() < before + 2 * kClients &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(openDescriptors(), before + 2 * kClients) << "not every client was accepted";
    testing::internal::CaptureStderr();
    // The lowest free descriptor: with the limit there, the server can open nothing until a
    // connection it ended goes.
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit exhausted = mSaved;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    const auto began = std::chrono::steady_clock::now();

    struct Outcome {
        std::string answer;
        bool closed = false;
    };
    std::vector<Outcome> outcomes(kClients);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < kClients; ++i) {
        ASSERT_TRUE(clients[i]->send("GET " + files[i % 2] + " HTTP/1.1\r\n\r\n"));
    }
    for (size_t i = 0; i < kClients; ++i) {
        readers.emplace_back([&, i] {
            outcomes[i].answer =
                readUntilClose(clients[i]->fd(), test::kPatience, outcomes[i].closed);
            // Gone, so that its descriptor is free for the next.
            clients[i]->close();
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mSaved), 0);
    const std::string reported = testing::internal::GetCapturedStderr();

    size_t served = 0;
    size_t ended = 0;
    for (size_t i = 0; i < kClients; ++i) {
        SCOPED_TRACE(files[i % 2]);
        EXPECT_TRUE(outcomes[i].closed);
        if (outcomes[i].answer.empty()) {
            ++ended;
        } else {
            EXPECT_TRUE(outcomes[i].answer == test::responseFor(bodies[i % 2], false))
                << outcomes[i].answer.substr(0, 120);
            ++served;
        }
    }
    // The first request found no descriptor: nobody had left yet.
    EXPECT_GE(ended, 1u) << served << " served";
    size_t lines = 0;
    for (size_t at = reported.find("not served now"); at != std::string::npos;
         at = reported.find("not served now", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(std::chrono::ceil<std::chrono::seconds>(took).count()) + 1)
        << reported;

    for (size_t i = 0; i < 2; ++i) {
        test::LoopbackClient after(port());
        after.send("GET " + files[i] + " HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(after.receiveUntilClose() == test::responseFor(bodies[i], false));
    }
}

} // namespace
