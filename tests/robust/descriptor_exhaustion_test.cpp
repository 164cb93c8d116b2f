// Out of descriptors, the listener rests instead of spinning, and accepts again as soon as
// descriptors are free.

#include "net/limits.h"
#include "support/loopback_client.h"
#include "support/server_fixture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

size_t openDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

class DescriptorExhaustion : public test::ServerFixture {
protected:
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
    // The next descriptor the process asks for, the server's accept included, fails.
    rlimit exhausted = mSaved;
    exhausted.rlim_cur = openDescriptors();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : waiting) {
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mSaved), 0);
    const auto freed = std::chrono::steady_clock::now();
    const std::string reported = testing::internal::GetCapturedStderr();
    size_t failures = 0;
    for (size_t at = reported.find("accept error"); at != std::string::npos;
         at = reported.find("accept error", at + 1)) {
        ++failures;
    }
    EXPECT_GE(failures, 1u);
    // Each of the four workers accepts for itself, and rests for itself.
    EXPECT_LE(failures, 4 * (500ms / net::kAcceptRetryPause + 2)) << reported;

    const std::string request = "GET /hello.txt HTTP/1.1\r\n\r\n";
    for (int fd : waiting) {
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    test::LoopbackClient fresh(port());
    fresh.send(request);
    const std::string answer = fresh.receiveUntilClose(2000ms);
    EXPECT_NE(answer.find("Hello from Orvane."), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - freed, 1s);
    for (int fd : waiting) {
        ::close(fd);
    }
}

} // namespace
