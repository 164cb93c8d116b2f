#pragma once

#include <boost/intrusive/list.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace net {

/// One loop's turn: the order of its work, every share of reading and writing, and the place of
/// its priority watchers. A connection reads and writes only when it is granted to, within the
/// grant; it says when it is ready to read or wants to write, and reports a grant it could not
/// finish, which queues it for a later turn. What drives a grant (a readiness event, or a
/// completion) is the back end's business: the connection sees the same calls.
///
/// A turn: the back end's wait (not at all while grants are owed), the priority watchers' events,
/// the reads cut short in earlier turns within the turn's share of reading, the other events,
/// the back end's posted tasks, deadlines and timers, then the writes cut short in the turn
/// before. Jobs asked for soon, then the writes wanted, run as soon as whatever is being handled
/// returns; jobs asked for after the reads run once the events are handled, before the posted
/// tasks.
class TurnScheduler {
    using AutoUnlink = boost::intrusive::link_mode<boost::intrusive::auto_unlink>;

public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    /// The events a priority watcher is called with between others' events: none came for it,
    /// but some may have.
    static constexpr uint32_t kLookAgain = 0;

    /// Something whose descriptor the loop watches.
    class Watcher {
    public:
        /// The events that came for the descriptor, or kLookAgain.
        virtual void onEvents(uint32_t events) = 0;

    protected:
        ~Watcher() = default;
    };

    /// One event of a wait; a null watcher is one already handled.
    struct Ready {
        Watcher* watcher;
        uint32_t events;
    };

    /// Work an object asks of the loop, embedded in the object: queued at most once, and
    /// unlinked when its owner goes, so no queue can name the dead.
    class Job : public boost::intrusive::list_base_hook<AutoUnlink> {
    public:
        Job() = default;
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;
        bool isQueued() const { return is_linked(); }
        void cancel() { unlink(); }
        virtual void run() = 0;

    protected:
        ~Job() = default;
    };

    /// A Job that calls a member function of its owner.
    template <typename Owner, void (Owner::*Method)()>
    class MemberJob final : public Job {
    public:
        explicit MemberJob(Owner& owner) : mOwner(owner) {}
        void run() override { (mOwner.*Method)(); }

    private:
        Owner& mOwner;
    };

    class Stream;

    /// What a stream may read now. A read taken within the turn's share may be offered whole and
    /// gather a large frame; the first read a stream takes in a turn, for its input, is owed
    /// whatever the share, and beyond it offers one message.
    class ReadGrant {
    public:
        /// Takes one more read; false once the grant is used: the stream reports CutShort.
        bool take();
        /// Whether the read taken last lies within the turn's share.
        bool withinShare() const { return mWithinShare; }

    private:
        friend class TurnScheduler;
        ReadGrant(TurnScheduler& scheduler, Stream& stream, bool owed);

        TurnScheduler& mScheduler;
        Stream& mStream;
        bool mOwed;
        bool mWithinShare;
        bool mLooked = true; ///< mWithinShare is fresh for the first take
        bool mTookShare = false;
    };

    /// What a stream may write now: `bytes` at most, past what it sent. Zero means nothing; one
    /// means a single send, however large.
    class WriteGrant {
    public:
        uint64_t bytes() const { return mBytes; }
        /// Counts what the stream sent within the grant.
        void sent(uint64_t bytes);

    private:
        friend class TurnScheduler;
        WriteGrant(Stream& stream, uint64_t bytes) : mStream(stream), mBytes(bytes) {}

        Stream& mStream;
        uint64_t mBytes;
    };

    /// A connection as the scheduler sees it: what it owes in this turn, and where it is queued.
    class Stream {
    public:
        enum class Outcome {
            Done,     ///< nothing is left for now, or what is left waits on something else
            CutShort, ///< the grant ended before the work: queue it for a later turn
        };

        Stream() = default;
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        /// Reads within `grant`; a stream that closes reports Done.
        virtual Outcome readGranted(ReadGrant& grant) = 0;
        /// Writes within `grant`; a stream that closes reports Done.
        virtual Outcome writeGranted(WriteGrant& grant) = 0;
        /// Leaves every queue: the stream closes.
        void leave() {
            mReadLink.unlink();
            mWriteLink.unlink();
        }

    protected:
        ~Stream() = default;

    private:
        friend class TurnScheduler;
        using Link = boost::intrusive::list_member_hook<AutoUnlink>;

        /// Starts the figures of `turn` the first time the stream is seen in it.
        void enter(uint64_t turn) {
            if (mTurn != turn) {
                mTurn = turn;
                mReads = 0;
                mSent = 0;
            }
        }

        Link mReadLink;
        Link mWriteLink;
        uint64_t mTurn = ~uint64_t{0};
        size_t mReads = 0;  ///< taken in mTurn
        uint64_t mSent = 0; ///< sent in mTurn
    };

    /// What a turn needs of its loop's back end.
    class Phases {
    public:
        /// Fills `ready` with what came, waiting when `block` (as long as the back end's own
        /// deadlines allow); how many it filled.
        virtual size_t wait(bool block, std::span<Ready> ready) = 0;
        /// Tasks posted from other threads.
        virtual void runPosted() = 0;
        /// Deadlines that passed, then timers due.
        virtual void runExpired() = 0;

    protected:
        ~Phases() = default;
    };

    /// `now` is where shares read the time.
    explicit TurnScheduler(Now now) : mNow(std::move(now)) {}
    TurnScheduler(const TurnScheduler&) = delete;
    TurnScheduler& operator=(const TurnScheduler&) = delete;

    /// One turn over `phases`, at most `ready.size()` events from its wait.
    void runTurn(Phases& phases, std::span<Ready> ready);
    /// Counts turns.
    uint64_t turn() const { return mTurn; }

    /// A priority watcher's events are handled before every other event of the same wait, and
    /// it is called again with kLookAgain every kEventsBetweenPriorityCalls events or resumed
    /// reads; a wait that fills its batch may have left its events for the next one, so it is
    /// called anyway, with `unseen`. A `shared` one (a listener that several loops watch) goes
    /// first only in a turn that may run long: in a short one, the kernel's order costs a new
    /// connection nothing. Listed once however often added.
    void addPriority(Watcher& watcher, bool shared, uint32_t unseen);
    void removePriority(Watcher& watcher);

    /// Input came for `stream`: it reads at once, its first read of the turn owed.
    void readable(Stream& stream);
    /// `stream` may read again (input resumed, room in the budget): it reads within a later
    /// turn's share, ahead of the streams cut short after some of it.
    void readyToRead(Stream& stream);
    /// `stream` has output: it writes once what is being handled returns, unless it is queued
    /// already.
    void wantsToWrite(Stream& stream);
    /// Runs `job` once what is being handled returns, in the order asked; nothing if it is
    /// queued already.
    void soon(Job& job);
    /// Runs `job` once this turn's events are handled, with every read they were owed, and before
    /// the posted tasks: what gathers the work of all of them (one write of their trace lines)
    /// goes within the turn. Asked once that point is passed, or between turns, it runs as soon.
    void afterReads(Job& job);

    /// Whether a grant or a job is owed: the next wait must not block.
    bool owesWork() const;

private:
    using JobList = boost::intrusive::list<Job, boost::intrusive::constant_time_size<false>>;
    template <Stream::Link Stream::*Link>
    using StreamList =
        boost::intrusive::list<Stream, boost::intrusive::member_hook<Stream, Stream::Link, Link>,
                               boost::intrusive::constant_time_size<false>>;
    using ReadList = StreamList<&Stream::mReadLink>;
    using WriteList = StreamList<&Stream::mWriteLink>;

    struct Priority {
        Watcher* watcher;
        bool shared;
        uint32_t unseen;
    };

    /// The read grants of the streams cut short before, while this turn's share lasts.
    void readLeftForLater(bool longTurn);
    /// Hands each priority watcher its events of the wait, and marks them handled.
    void handPriority(std::span<Ready> ready, bool batchFull, bool shared);
    /// Calls each priority watcher with kLookAgain; those of shared sockets too when `shared`.
    void lookAgain(bool shared);
    void grantRead(Stream& stream, bool owed);
    void grantWrite(Stream& stream);
    /// Runs the jobs asked for soon and the writes wanted, until none is left.
    void drain();
    bool readShareLeft() const { return mNow() < mReadUntil; }

    Now mNow;
    uint64_t mTurn = 0;
    Clock::time_point mReadUntil;
    Clock::time_point mWriteUntil;
    std::vector<Priority> mPriority;
    JobList mSoon;
    JobList mAfterReads;
    /// Whether this turn's events are handled, or no turn runs: jobs after the reads run soon.
    bool mReadsDone = true;
    ReadList mReadFirst;      ///< to read, with nothing of a share yet
    ReadList mReadAfter;      ///< cut short after some of a share
    WriteList mWriteSoon;     ///< output wanted
    WriteList mWriteNextTurn; ///< cut short in this turn
    WriteList mWriteThisTurn; ///< cut short in the turn before
};

} // namespace net
