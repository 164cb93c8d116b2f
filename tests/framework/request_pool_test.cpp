/*
 * Checks that RequestPool hands out clean records, reuses the last one returned first, and never
 * lends one record to two threads. The tests look straight into the pool's static free list
 * through PoolPeek, and the fixture swaps that list out and back so that each test sees only its
 * own records. A record still out at the end of a test would not be freed, so the tests return
 * what they take.
 */
#include "framework/request.h"

#include "net/http/http_request_parser.h"
#include "net/http/http_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

/// Reaches the free list. Never instantiated: destroying a RequestPool drains it.
struct PoolPeek : RequestPool {
    // Gives the list itself, not a copy, and takes no lock: use it only while no other thread is
    // using the pool.
    static std::vector<Request*>& freeList() { return _requests; }
};

// Describes a record as a new request must find it. The ASSERT on the response leaves this
// function before the pointer is used, but the calling test goes on.
void expectReset(const Request* request) {
    EXPECT_EQ(request->http_parser, nullptr);
    EXPECT_EQ(request->session, nullptr);
    EXPECT_FALSE(request->finalized);
    ASSERT_NE(request->response, nullptr);
    EXPECT_EQ(request->response->status(), net::HttpResponse::HTTP_RESPONSE_STATUS::OK);
    EXPECT_TRUE(request->response->headers().empty());
    EXPECT_EQ(request->response->getResult(), "HTTP/1.1 200 OK\r\n\r\n") << "no body";
}

// Each test starts on an empty free list, frees what it left and puts back whatever was pooled
// before.
class RequestPoolTest : public ::testing::Test {
protected:
    // mSaved is empty here, so one swap both sets the pooled records aside and empties the list.
    void SetUp() override { mSaved.swap(PoolPeek::freeList()); }
    void TearDown() override {
        for (Request* request : PoolPeek::freeList()) {
            delete request;
        }
        // Afterwards mSaved holds the pointers just deleted, which is harmless as a vector of raw
        // pointers never follows them.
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
    // An empty session pointer is enough, as the record stores only its address.
    const net::HttpSession::Ptr session;
    request->http_parser = &parser;
    request->session = &session;
    request->response->setStatus(net::HttpResponse::HTTP_RESPONSE_STATUS::NONE);
    request->response->addHeadValue("X-Handler", "ran");
    request->response->setBody("<html>used</html>");
    request->finalized = true;
    RequestPool::return_request(request);

    // Looked at while still pooled: the reset happens on return, not when the record is next
    // handed out.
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
    // Returned records go to the back and are taken from the back, so b, returned last, comes out
    // first.
    EXPECT_EQ(PoolPeek::freeList(), (std::vector<Request*>{a, b}));

    EXPECT_EQ(RequestPool::get_request(), b);
    EXPECT_EQ(RequestPool::get_request(), a);
    EXPECT_TRUE(PoolPeek::freeList().empty());
    RequestPool::return_request(a);
    RequestPool::return_request(b);
}

// Threads take and give back at the same time: a record is held by one of them at a time, and
// no more are built than were out at once.
TEST_F(RequestPoolTest, RecordsAreNeverSharedAndNoMoreAreBuiltThanWereOutAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 5000;
    std::mutex seenLock;
    std::set<Request*> seen;
    std::atomic<int> sharedSightings{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Holds every thread until all 8 are up, so that their rounds overlap.
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                Request* request = RequestPool::get_request();
                // A record shared between two threads would show the other's mark here.
                sharedSightings += request->finalized;
                // Marks the record as held; returning it clears the mark, so the next holder must
                // read false.
                request->finalized = true;
                {
                    // Guards only the set; the pool calls stay outside it, so this lock does not
                    // order them.
                    std::lock_guard<std::mutex> lock(seenLock);
                    seen.insert(request);
                }
                RequestPool::return_request(request);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(sharedSightings, 0);
    // Each thread holds one record at a time, so at most 8 are ever out and 40000 rounds need no
    // more than 8 records.
    EXPECT_LE(seen.size(), size_t{kThreads});
    EXPECT_EQ(PoolPeek::freeList().size(), seen.size()) << "every record built is pooled again";
    Request* again = RequestPool::get_request();
    EXPECT_EQ(seen.count(again), 1u) << "no new record while fewer are out";
    RequestPool::return_request(again);
}

TEST_F(RequestPoolTest, DestroyingAPoolObjectDrainsTheFreeList) {
    // Returning a record hands over its ownership, even one that did not come from get_request().
    RequestPool::return_request(new Request());
    RequestPool::return_request(new Request());
    ASSERT_EQ(PoolPeek::freeList().size(), 2u);
    { RequestPool pool; }
    // The list is static, so the end of any pool object empties it, even of records returned
    // before that object existed.
    EXPECT_TRUE(PoolPeek::freeList().empty());
}

} // namespace
