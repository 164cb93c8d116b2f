#pragma once

#include "net/memory/memory_budget.h"

#include <cstddef>
#include <memory>
#include <string>

namespace net {

/// Bytes that many holders share (a broadcast frame in every member's queue, a cached file),
/// whose memory is counted once, where they were made, for as long as any holder keeps them.
/// Output queues charge such bytes only their record; shared bytes made any other way may be
/// left to a queue alone at any time, so a queue charges them in full.
class SharedBytes {
public:
    using Ptr = std::shared_ptr<const std::string>;

    /// `bytes`, their storage charged to `budget` (forced: they are output already) until the
    /// last holder lets them go, on whichever thread that is.
    static Ptr charged(std::string&& bytes, MemoryBudget& budget);
    /// `bytes`, whose memory their maker counts itself (a cache that charges what it keeps).
    static Ptr countedByMaker(std::string&& bytes);
    /// Another reference to `bytes`, with a count of its own and counted as `bytes` are: a
    /// thread that hands out many copies touches no count that other threads share.
    static Ptr apart(const Ptr& bytes);
    /// Whether `bytes` were made by one of the above.
    static bool countedElsewhere(const Ptr& bytes);

private:
    /// Deletes the bytes and gives their charge back.
    struct Release {
        MemoryBudget* budget;
        size_t charged;
        void operator()(const std::string* bytes) const;
    };
    /// Lets the bytes it stands for go.
    struct Apart {
        Ptr bytes;
        void operator()(const std::string*) { bytes.reset(); }
    };
};

} // namespace net
