#include "net/stream/output_gate.h"

namespace net {

void OutputGate::Waiter::waitAt(OutputGate& gate) {
    unlink();
    gate.mWaiters.push_back(*this);
}

void OutputGate::open() {
    mOpen = true;
    // One by one: a waiter told may queue behind another gate, or go.
    while (!mWaiters.empty()) {
        Waiter& waiter = mWaiters.front();
        mWaiters.pop_front();
        waiter.opened();
    }
}

} // namespace net
