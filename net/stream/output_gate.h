#pragma once

#include <boost/intrusive/list.hpp>

namespace net {

/// What queued output waits for: an entry in a connection's send queue, which the writer stops
/// at while the gate is closed, as it stops at a full socket. Shared by whatever opens it (a
/// batch of trace lines, once written) and the queues that hold it; opened once, on the loop's
/// thread, it tells each connection that stopped at it.
class OutputGate {
    using AutoUnlink = boost::intrusive::link_mode<boost::intrusive::auto_unlink>;

public:
    /// A writer stopped at a closed gate, told once when it opens; unlinked when it goes.
    class Waiter : public boost::intrusive::list_base_hook<AutoUnlink> {
    public:
        Waiter() = default;
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        /// Waits at `gate`, and no longer at any other.
        void waitAt(OutputGate& gate);
        virtual void opened() = 0;

    protected:
        ~Waiter() = default;
    };

    OutputGate() = default;
    OutputGate(const OutputGate&) = delete;
    OutputGate& operator=(const OutputGate&) = delete;

    bool isOpen() const { return mOpen; }
    /// Lets what waits behind it go, and tells the writers that stopped at it.
    void open();

private:
    using Waiters = boost::intrusive::list<Waiter, boost::intrusive::constant_time_size<false>>;

    bool mOpen = false;
    Waiters mWaiters;
};

} // namespace net
