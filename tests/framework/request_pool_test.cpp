#include "framework/request.h"

#include "net/http_request_parser.h"
#include "net/http_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace {

/// Reaches the calling thread's free list. Never instantiated: destroying a RequestPool drains it.
struct PoolPeek : RequestPool {
    static std::vector<Request*>& freeList() { return _requests; }
};

void expectReset(const Request* request) {
    EXPECT_EQ(request->http_parser, nullptr);
    EXPECT_EQ(request->session, nullptr);
    EXPECT_FALSE(request->finalized);
    ASSERT_NE(request->response, nullptr);
    EXPECT_EQ(request->response->mStatus, net::HttpResponse::HTTP_RESPONSE_STATUS::OK);
    EXPECT_TRUE(request->response->mHeadField.empty());
    EXPECT_TRUE(request->response->mBody.empty());
}

// Each test starts on an empty free list of the test's thread, frees what it left and puts back
// whatever was pooled before.
class RequestPoolTest : public ::testing::Test {
protected:
    void SetUp() override { mSaved.swap(PoolPeek::freeList()); }
    void TearDown() override {
        for (Request* request : PoolPeek::freeList()) {
            delete request;
        }
        PoolPeek::freeList().swap(mSaved);
    }

    std::vector<Request*> mSaved;
};

TEST_F(RequestPoolTest, EmptyPoolBuildsAResetRecord) {
    Request* request = RequestPool::get_request();
    ASSERT_NE(request, nullptr);
    expectReset(request);
    EXPECT_TRUE(PoolPeek::freeList().empty());

    RequestPool::return_request(request);
    EXPECT_EQ(PoolPeek::freeList(), std::vector<Request*>{request});
}

TEST_F(RequestPoolTest, ReturnedRecordComesBackCleanAfterAHandlerUsedIt) {
    Request* request = RequestPool::get_request();
    const net::HTTPParser parser;
    const net::HttpSession::Ptr session;
    request->http_parser = &parser;
    request->session = &session;
    request->response->setStatus(net::HttpResponse::HTTP_RESPONSE_STATUS::NONE);
    request->response->addHeadValue("X-Handler", "ran");
    request->response->setBody("<html>used</html>");
    request->finalized = true;
    RequestPool::return_request(request);

    ASSERT_EQ(PoolPeek::freeList().size(), 1u);
    expectReset(PoolPeek::freeList().back());

    Request* again = RequestPool::get_request();
    EXPECT_EQ(again, request);
    expectReset(again);
    EXPECT_TRUE(PoolPeek::freeList().empty());
    RequestPool::return_request(again);
}

TEST_F(RequestPoolTest, LastReturnedIsFirstHandedOut) {
    Request* a = RequestPool::get_request();
    Request* b = RequestPool::get_request();
    ASSERT_NE(a, b);
    RequestPool::return_request(a);
    RequestPool::return_request(b);
    EXPECT_EQ(PoolPeek::freeList(), (std::vector<Request*>{a, b}));

    EXPECT_EQ(RequestPool::get_request(), b);
    EXPECT_EQ(RequestPool::get_request(), a);
    EXPECT_TRUE(PoolPeek::freeList().empty());
    RequestPool::return_request(a);
    RequestPool::return_request(b);
}

// Workers take and give back at the same time: each builds only what it holds at once, reuses
// its own records last in first out, and never sees another's.
TEST_F(RequestPoolTest, EachThreadReusesItsOwnRecordsWhileOthersDoTheSame) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 5000;
    std::vector<std::set<Request*>> seen(kThreads);
    std::vector<int> wrongOrder(kThreads, 0);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                Request* a = RequestPool::get_request();
                Request* b = RequestPool::get_request();
                seen[t].insert({a, b});
                // A record shared between two threads would show another thread's mark here.
                EXPECT_FALSE(a->finalized || b->finalized);
                a->finalized = b->finalized = true;
                RequestPool::return_request(a);
                RequestPool::return_request(b);
                wrongOrder[t] += RequestPool::get_request() != b;
                RequestPool::return_request(b);
            }
            // What a thread pools stays with it; the records outlive it, as pooled ones do.
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<Request*> all;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[t].size(), 2u) << "thread " << t << " built only what it held at once";
        EXPECT_EQ(wrongOrder[t], 0) << "thread " << t;
        all.insert(seen[t].begin(), seen[t].end());
    }
    EXPECT_EQ(all.size(), size_t{2 * kThreads}) << "no record reached two threads";
    EXPECT_TRUE(PoolPeek::freeList().empty()) << "the test's own thread pooled nothing";
}

TEST_F(RequestPoolTest, DestroyingAPoolObjectDrainsThisThreadsList) {
    RequestPool::return_request(new Request());
    RequestPool::return_request(new Request());
    ASSERT_EQ(PoolPeek::freeList().size(), 2u);
    { RequestPool pool; }
    EXPECT_TRUE(PoolPeek::freeList().empty());
}

} // namespace
