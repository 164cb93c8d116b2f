#pragma once

// A transport without a socket: what a session hands it (bytes, files, gates and the end) is
// kept in one log, in the order it came, so a test sees where each gate stands among the bytes;
// the test decides when output is blocked and reads what the session asked of its connection.

#include "net/limits.h"
#include "net/stream/transport.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test {

class FakeTransport : public net::Transport {
public:
    static constexpr size_t kBudget = 1024 * 1024;

    /// One thing handed to the transport.
    struct Entry {
        enum class Kind { Bytes, File, Gate, End };
        Kind kind;
        /// What a write or a file carries.
        std::string bytes;
        std::shared_ptr<net::OutputGate> gate;
    };

    void write(const char* data, size_t length, Completion done = nullptr) override {
        write(std::string(data, length), std::move(done));
    }
    void write(std::string&& bytes, Completion done = nullptr) override {
        log.push_back({Entry::Kind::Bytes, std::move(bytes), nullptr});
        complete(std::move(done));
    }
    void write(std::shared_ptr<const std::string> bytes, Completion done = nullptr) override {
        write(std::string(*bytes), std::move(done));
    }
    void writeFile(std::shared_ptr<const net::FileHandle> file, uint64_t size,
                   Completion done = nullptr) override {
        std::string bytes(size, '\0');
        const ssize_t got = ::pread(file->fd(), bytes.data(), bytes.size(), 0);
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        log.push_back({Entry::Kind::File, std::move(bytes), nullptr});
        complete(std::move(done));
    }
    void writeGate(const std::shared_ptr<net::OutputGate>& gate) override {
        log.push_back({Entry::Kind::Gate, {}, gate});
    }
    bool writeBlocked() const override { return blocked; }
    /// The end is kept once, where it was first asked, with what the session said of the rest.
    void endAfterWrites(Rest rest) override {
        if (!ended()) {
            log.push_back({Entry::Kind::End, {}, nullptr});
            endRest = rest;
        }
    }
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

    /// The bytes written, files included, in order.
    std::string written() const {
        std::string out;
        for (const Entry& entry : log) {
            out += entry.bytes;
        }
        return out;
    }
    /// The bytes written, with "[gate]" where each gate stands and "[end]" where the end was
    /// asked.
    std::string layout() const {
        std::string out;
        for (const Entry& entry : log) {
            out += entry.kind == Entry::Kind::Gate  ? "[gate]"
                   : entry.kind == Entry::Kind::End ? "[end]"
                                                    : entry.bytes;
        }
        return out;
    }
    bool ended() const {
        return std::any_of(log.begin(), log.end(),
                           [](const Entry& entry) { return entry.kind == Entry::Kind::End; });
    }
    /// Bytes or files handed over after the end was asked.
    size_t writesAfterEnd() const {
        const auto end = std::find_if(log.begin(), log.end(), [](const Entry& entry) {
            return entry.kind == Entry::Kind::End;
        });
        return static_cast<size_t>(std::count_if(end, log.end(), [](const Entry& entry) {
            return entry.kind == Entry::Kind::Bytes || entry.kind == Entry::Kind::File;
        }));
    }

    /// Everything handed over, in order; a test may clear it to look at what comes next.
    std::vector<Entry> log;
    bool blocked = false;
    /// What the session said of the peer's input as it asked the end.
    Rest endRest = Rest::MayFollow;
    bool aborted = false;
    int resumed = 0;
    int awaitingRoom = 0;
    /// What the session's holders charge beyond their floor; a test may fill it.
    net::MemoryBudget budget{kBudget};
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
