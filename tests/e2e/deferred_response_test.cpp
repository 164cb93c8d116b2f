// Answers given later, end to end: a handler defers its response, and another thread sends it.

#include "framework/application.h"
#include "framework/deferred_response.h"
#include "framework/request.h"
#include "support/server_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/// The deferred responses of "/later/...", in the order their handlers ran, for the test's thread.
class Waiting {
public:
    void add(DeferredResponse response) {
        std::lock_guard<std::mutex> lock(mLock);
        mResponses.push_back(std::move(response));
        // Handlers add from the server's threads while the test's thread may be asleep in waitFor,
        // so each arrival wakes it to count again.
        mChanged.notify_all();
    }
    /// Waits until `count` are waiting; false when they do not come.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mLock);
        // The predicate is checked before sleeping too, so responses added before the call count.
        // It looks at what is queued now, not at a running total: after a take, waitFor(1) needs a
        // response that is still in the queue.
        return mChanged.wait_for(lock, 30s, [&] { return mResponses.size() >= count; });
    }
    // The queue must not be empty, since front() on an empty deque is undefined; callers wait for
    // enough responses first.
    DeferredResponse take() {
        std::lock_guard<std::mutex> lock(mLock);
        DeferredResponse first = std::move(mResponses.front());
        mResponses.pop_front();
        return first;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::deque<DeferredResponse> mResponses;
};

// Shared by all tests in the process, so a response left behind would be handed to the next test.
// Each test therefore takes as many as it deferred.
Waiting gWaiting;

/// "/later/...": answered by the test's thread. "/now": at once. "/drop": deferred, then dropped.
class LaterSite : public Application {
public:
    void setup_routes() override {
        Application::setup_routes();
        main_route_map["later"] = [](Request* request) { gWaiting.add(request->defer()); };
        main_route_map["now"] = [](Request* request) { request->response->setBody("now"); };
        // The returned DeferredResponse is a temporary that dies at the end of this statement,
        // with nothing sent.
        main_route_map["drop"] = [](Request* request) { request->defer(); };
    }
};

class DeferredResponseTest : public test::ServerFixture {
protected:
    std::unique_ptr<Application> makeSite() override { return std::make_unique<LaterSite>(); }

    /// Answers the next waiting request with its path and query, read on this thread.
    static void answerNext(int status = 200) {
        DeferredResponse later = gWaiting.take();
        // A failed ASSERT returns from this function only; the calling test runs on.
        ASSERT_TRUE(later);
        later.response().setStatus(status);
        // The "?" is added even without a query: "/later/a?q=1" gives "/later/a?1", and "/later/b"
        // gives "/later/b?".
        later.response().setBody(later.request().path() + "?" +
                                 later.request().query("q").value_or(""));
        later.send();
        EXPECT_FALSE(later) << "sent once";
    }

    // The length is taken from the body, so several answers can be joined into one exact byte
    // sequence to compare.
    static std::string answer(const std::string& body, const std::string& status = "200 OK") {
        return "HTTP/1.1 " + status +
               "\r\nConnection: Keep-Alive\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    static std::string get(const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n";
    }
};

TEST_F(DeferredResponseTest, RequestsBehindALaterAnswerWaitAndFollowItInOrder) {
    test::LoopbackClient client(port());
    // All three requests go out in one send, so the later two are already on their way while the
    // first is unanswered.
    ASSERT_TRUE(client.send(get("/later/a?q=1") + get("/now") + get("/later/b")));
    ASSERT_TRUE(gWaiting.waitFor(1));
    EXPECT_EQ(client.receiveFor(200ms), "") << "nothing passes the waiting answer";

    answerNext(201);
    // The first take emptied the queue, so only the handler of "/later/b" can satisfy this wait,
    // and "/now" stands before it.
    ASSERT_TRUE(gWaiting.waitFor(1)) << "the next request is read once the first is answered";
    answerNext();
    const std::string expected =
        answer("/later/a?1", "201 Created") + answer("now") + answer("/later/b?");
    EXPECT_EQ(client.receive(expected.size(), 10s), expected);
    // The connection goes on.
    ASSERT_TRUE(client.send(get("/now")));
    EXPECT_EQ(client.receive(answer("now").size(), 10s), answer("now"));
}

TEST_F(DeferredResponseTest, ThousandsWaitWhileTheWorkersServeOthers) {
    // Must divide evenly by the four answering threads: 300 / 4 is 75 takes each, which empties
    // the queue exactly.
    constexpr size_t kWaiting = 300;
    std::vector<std::unique_ptr<test::LoopbackClient>> clients;
    for (size_t i = 0; i < kWaiting; ++i) {
        clients.push_back(std::make_unique<test::LoopbackClient>(port()));
        ASSERT_TRUE(clients.back()->send(get("/later/" + std::to_string(i))));
    }
    ASSERT_TRUE(gWaiting.waitFor(kWaiting));
    bool closed = false;
    EXPECT_EQ(exchange("GET /now HTTP/1.1\r\n\r\n", &closed),
              "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 3\r\n\r\nnow");

    // Answered from several threads at once, in any order.
    std::vector<std::thread> answering;
    for (int t = 0; t < 4; ++t) {
        answering.emplace_back([] {
            for (size_t i = 0; i < kWaiting / 4; ++i) {
                // Whichever thread takes a response, the body comes from that response's own
                // request, so no thread needs to know its client.
                answerNext();
            }
        });
    }
    for (auto& thread : answering) {
        thread.join();
    }
    for (size_t i = 0; i < kWaiting; ++i) {
        // The path carries the client's index, so an answer sent to the wrong connection would not
        // match.
        const std::string expected = answer("/later/" + std::to_string(i) + "?");
        EXPECT_EQ(clients[i]->receive(expected.size(), 10s), expected) << i;
    }
}

TEST_F(DeferredResponseTest, AnAnswerToAClientThatLeftIsHarmless) {
    {
        test::LoopbackClient client(port());
        ASSERT_TRUE(client.send(get("/later/gone")));
        ASSERT_TRUE(gWaiting.waitFor(1));
    }
    // Whether the server saw the close yet or not: sent into a closed connection, or dropped.
    std::this_thread::sleep_for(50ms);
    answerNext();
    bool closed = false;
    // A fresh request shows that the server still serves after the late send.
    EXPECT_EQ(exchange("GET /now HTTP/1.1\r\n\r\n", &closed),
              "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 3\r\n\r\nnow");
}

TEST_F(DeferredResponseTest, ADroppedAnswerEndsTheConnectionWithoutOne) {
    bool closed = false;
    // The "/now" behind the dropped request must get no answer either, hence the empty text.
    EXPECT_EQ(exchange(get("/drop") + get("/now"), &closed), "");
    EXPECT_TRUE(closed);
}

TEST_F(DeferredResponseTest, AnAnswerHeldPastTheServerIsFreedWithoutReachingIt) {
    test::LoopbackClient client(port());
    ASSERT_TRUE(client.send(get("/later/past")));
    ASSERT_TRUE(gWaiting.waitFor(1));
    DeferredResponse later = gWaiting.take();
    // The server goes while `later` still holds its response. The calls below have no
    // expectations: the test passes if they finish without a crash.
    mServer.reset();
    later.response().setBody("too late");
    later.send();
}

} // namespace
