#pragma once

// A WebSocket client for loopback tests: sends the upgrade request and reads the server's bytes
// through a buffer, so a read that returned more than asked for loses nothing. Its frames come
// from ws_frames.h.

#include "support/loopback_client.h"
#include "support/requests.h"
#include "support/ws_frames.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace test {

class WsClient {
public:
    using Ms = LoopbackClient::Ms;

    explicit WsClient(int port) : mSocket(port) {}

    bool isConnected() const { return mSocket.isConnected(); }

    /// Upgrades with the RFC sample key; the response head, or what arrived before a timeout.
    std::string upgrade() {
        send(rfcUpgradeRequest());
        return readHead();
    }

    bool send(std::string_view bytes) { return mSocket.send(bytes); }

    /// Bytes up to and including the first blank line; the rest stays buffered.
    std::string readHead(Ms timeout = kPatience) {
        size_t end = std::string::npos;
        while ((end = mPending.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(1, timeout)) {
                return take(mPending.size());
            }
        }
        return take(end + 4);
    }

    /// Exactly `count` bytes, or fewer when the stream ended or the timeout passed.
    std::string read(size_t count, Ms timeout = kPatience) {
        while (mPending.size() < count && fill(count - mPending.size(), timeout)) {
        }
        return take(std::min(count, mPending.size()));
    }

    /// Everything until the server ends the stream; `closed` tells whether it did in time.
    std::string readUntilClose(bool& closed, Ms timeout = kPatience) {
        std::string rest = take(mPending.size());
        return rest + mSocket.receiveUntilClose(timeout, &closed);
    }

    /// Whatever arrives within `wait`; for checking that nothing does.
    std::string readFor(Ms wait) { return take(mPending.size()) + mSocket.receiveFor(wait); }

private:
    bool fill(size_t atLeast, Ms timeout) {
        const std::string got = mSocket.receive(atLeast, timeout);
        mPending += got;
        return !got.empty();
    }

    std::string take(size_t count) {
        std::string out = mPending.substr(0, count);
        mPending.erase(0, count);
        return out;
    }

    LoopbackClient mSocket;
    std::string mPending;
};

} // namespace test
