#pragma once

// A transport without a socket: what a session writes is collected in order, files included;
// the test decides when output is blocked and reads what the session asked of its connection.

#include "net/limits.h"
#include "net/stream/transport.h"

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test {

class FakeTransport : public net::Transport {
public:
    static constexpr size_t kBudget = 1024 * 1024;

    void write(const char* data, size_t length, Completion done = nullptr) override {
        write(std::string(data, length), std::move(done));
    }
    void write(std::string&& bytes, Completion done = nullptr) override {
        if (ended) {
            ++writesAfterEnd;
        }
        written += bytes;
        ++pieces;
        complete(std::move(done));
    }
    void write(std::shared_ptr<const std::string> bytes, Completion done = nullptr) override {
        if (keepShared) {
            // As a queue that has not written them yet: they stay referenced.
            kept.push_back(bytes);
        }
        write(std::string(*bytes), std::move(done));
    }
    void writeFile(std::shared_ptr<const net::FileHandle> file, uint64_t size,
                   Completion done = nullptr) override {
        std::string bytes(size, '\0');
        const ssize_t got = ::pread(file->fd(), bytes.data(), bytes.size(), 0);
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        write(std::move(bytes), std::move(done));
    }
    void writeGate(const std::shared_ptr<net::OutputGate>& gate) override { gates.push_back(gate); }
    bool writeBlocked() const override { return blocked; }
    void endAfterWrites() override { ended = true; }
    void abort() override { aborted = true; }
    void resumeInput() override { ++resumed; }
    net::MemoryAccount& account() override { return mAccount; }
    void awaitRoom() override { ++awaitingRoom; }
    bool isOpen() const override { return !aborted; }
    void setTimeout(Duration value) override { timeout = value; }
    void clearTimeout() override { timeout = Duration::zero(); }
    void setIdle(bool value) override { idle = value; }
    std::string& scratch() override { return mScratch; }
    std::string peerName() const override { return "fake peer"; }
    net::EventLoop* loop() const override { return nullptr; }

    /// Everything written so far, in order.
    std::string written;
    size_t pieces = 0;
    size_t writesAfterEnd = 0;
    bool blocked = false;
    bool ended = false;
    bool aborted = false;
    int resumed = 0;
    int awaitingRoom = 0;
    /// What the session's holders charge beyond their floor; a test may fill it.
    net::MemoryBudget budget{kBudget};
    /// With keepShared, shared buffers written stay referenced in `kept` until the test drops them.
    bool keepShared = false;
    std::vector<std::shared_ptr<const std::string>> kept;
    /// The gates written, in order.
    std::vector<std::shared_ptr<net::OutputGate>> gates;
    /// The deadline last asked for; zero when none is set.
    Duration timeout = Duration::zero();
    /// What the session said last of whether anything is in progress.
    bool idle = false;

private:
    static void complete(Completion done) {
        if (done) {
            done();
        }
    }

    std::string mScratch;
    net::MemoryAccount mAccount{budget, net::kMemoryFloor};
};

} // namespace test
