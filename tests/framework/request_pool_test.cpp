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

/// Reaches the shared free list. Never instantiated: destroying a RequestPool drains it.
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

// The free list is process-wide: each test starts on an empty one, frees what it left and puts
// back whatever was pooled before.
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

// Each round holds all N records out at once, so the first builds N and the second reuses them.
TEST_F(RequestPoolTest, ConcurrentTakersBuildOneRecordEachAndThenReuseThem) {
    constexpr int kThreads = 8;
    auto round = [&] {
        std::vector<Request*> taken(kThreads, nullptr);
        std::latch allOut(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                taken[i] = RequestPool::get_request();
                taken[i]->response->setBody("thread " + std::to_string(i));
                taken[i]->finalized = true;
                allOut.arrive_and_wait();
                RequestPool::return_request(taken[i]);
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        return std::set<Request*>(taken.begin(), taken.end());
    };

    const std::set<Request*> first = round();
    EXPECT_EQ(first.size(), size_t{kThreads});
    EXPECT_EQ(std::set<Request*>(PoolPeek::freeList().begin(), PoolPeek::freeList().end()), first);
    EXPECT_EQ(PoolPeek::freeList().size(), size_t{kThreads});

    const std::set<Request*> second = round();
    EXPECT_EQ(second, first);
    EXPECT_EQ(PoolPeek::freeList().size(), size_t{kThreads});
    for (const Request* request : PoolPeek::freeList()) {
        expectReset(request);
    }
}

// Unsynchronised access would hand one record to two threads, pool it twice or lose it.
TEST_F(RequestPoolTest, ChurnFromManyThreadsKeepsEveryRecordPooledOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 5000;
    std::vector<std::set<Request*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < kRounds; ++i) {
                Request* request = RequestPool::get_request();
                seen[t].insert(request);
                // A record shared between two threads would show another thread's mark here.
                EXPECT_FALSE(request->finalized);
                request->finalized = true;
                RequestPool::return_request(request);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<Request*> built;
    for (const auto& records : seen) {
        built.insert(records.begin(), records.end());
    }
    const auto& freeList = PoolPeek::freeList();
    EXPECT_LE(freeList.size(), size_t{kThreads});
    EXPECT_EQ(freeList.size(), built.size());
    EXPECT_EQ(std::set<Request*>(freeList.begin(), freeList.end()), built);
}

TEST_F(RequestPoolTest, DestroyingAPoolObjectDrainsTheSharedList) {
    RequestPool::return_request(new Request());
    RequestPool::return_request(new Request());
    ASSERT_EQ(PoolPeek::freeList().size(), 2u);
    { RequestPool pool; }
    EXPECT_TRUE(PoolPeek::freeList().empty());
}

} // namespace
