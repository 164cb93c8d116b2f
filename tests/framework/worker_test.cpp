#include "framework/worker.h"

#include "net/connection_options.h"
#include "net/http_session.h"
#include "net/tcp_connection.h"
#include "support/tcp_pair.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace {

// What a worker owns is reached through the loop a session lives on, and only from that loop's
// thread: a handler run anywhere else gets nothing of it, never another worker's.
TEST(WorkerTest, IsReachedThroughTheSessionsLoopOnlyOnItsThread) {
    net::EventLoop loop;
    loop.attach(std::make_unique<Worker>(loop));
    test::TcpPair pair;
    const auto options = std::make_shared<net::ConnectionOptions>();
    const auto connection = net::TcpConnection::create(loop, pair.server, options);
    const auto session = std::make_shared<net::HttpSession>(connection, *options);

    EXPECT_EQ(Worker::of(*session), loop.local()) << "before the loop runs, any thread is its own";
    std::thread runner([&] { loop.run(); });
    // The loop now runs on its own thread: this one is elsewhere.
    while (loop.inLoopThread()) {
        std::this_thread::yield();
    }
    Worker* fromElsewhere = Worker::of(*session);
    Worker* fromLoop = nullptr;
    std::promise<void> ran;
    loop.post([&] {
        fromLoop = Worker::of(*session);
        ran.set_value();
    });
    ran.get_future().wait();
    loop.stop();
    runner.join();
    EXPECT_EQ(fromElsewhere, nullptr);
    EXPECT_EQ(fromLoop, loop.local());
    connection->abort();
}

TEST(WorkerTest, HandsOutItsRecordsLastInFirstOut) {
    net::EventLoop loop;
    Worker worker(loop);
    Request* a = worker.take_request();
    Request* b = worker.take_request();
    a->finalized = true;
    worker.give_back(a);
    worker.give_back(b);
    EXPECT_EQ(worker.take_request(), b);
    Request* again = worker.take_request();
    EXPECT_EQ(again, a);
    EXPECT_FALSE(again->finalized) << "given back reset";
    worker.give_back(a);
    worker.give_back(b);
}

} // namespace
