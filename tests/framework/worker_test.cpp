#include "framework/worker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Callbacks reach their worker through their thread: the one that made it, as the server makes
// each worker on its loop's thread. Any other thread gets nothing, never another's worker.
TEST(WorkerTest, IsCurrentOnlyOnTheThreadThatMadeIt) {
    Worker* seenThere = nullptr;
    Worker* made = nullptr;
    Worker* seenHere = nullptr;
    std::thread other([&] {
        net::EventLoop loop;
        loop.attach(std::make_unique<Worker>(loop));
        made = static_cast<Worker*>(loop.local());
        seenThere = Worker::current();
        std::thread([&] { seenHere = Worker::current(); }).join();
    });
    other.join();
    EXPECT_EQ(seenThere, made);
    EXPECT_EQ(seenHere, nullptr);
    EXPECT_EQ(Worker::current(), nullptr);
}

TEST(WorkerTest, HandsOutItsRecordsLastInFirstOutAndReset) {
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

// A request dispatched on a thread with no worker (a site's own test, say) still reads files
// through the process's static files, and never gets an old copy: no loop reads the reports of
// the watch there, so the request does.
TEST(WorkerTest, AThreadWithNoWorkerGetsEveryFileAsItIsNow) {
    const auto root =
        std::filesystem::temp_directory_path() / ("orvane-worker-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    const auto read = [&] {
        const StaticFiles::File file = StaticFiles::process().open(root.string(), "/a.txt");
        EXPECT_EQ(file.outcome, StaticFiles::Outcome::Servable);
        const auto* bytes = std::get_if<StaticFiles::Bytes>(&file.content);
        return bytes != nullptr ? **bytes : std::string("(no bytes)");
    };
    std::ofstream(root / "a.txt") << "first";
    EXPECT_EQ(read(), "first");
    std::ofstream(root / "a.txt") << "second, longer";
    EXPECT_EQ(read(), "second, longer");
    std::filesystem::remove(root / "a.txt");
    EXPECT_EQ(StaticFiles::process().open(root.string(), "/a.txt").outcome,
              StaticFiles::Outcome::Missing);
    std::filesystem::remove_all(root);
}

} // namespace
