#pragma once

// A WebSocket client for loopback tests: sends the upgrade request, builds client frames and
// reads the server's bytes through a buffer, so a read that returned more than asked for loses
// nothing.

#include "net/websocket/websocket_format.h"
#include "support/loopback_client.h"
#include "support/ws_frames.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace test {

class WsClient {
public:
    using Ms = LoopbackClient::Ms;

    static constexpr std::string_view kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
    static constexpr std::string_view kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

    explicit WsClient(int port) : mSocket(port) {}

    bool isConnected() const { return mSocket.isConnected(); }

    /// An upgrade request carrying `keyHeader` (a whole header line without CRLF, or empty).
    static std::string upgradeRequest(std::string_view keyHeader) {
        std::string request = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: "
                              "websocket\r\nConnection: Upgrade\r\n";
        if (!keyHeader.empty()) {
            request.append(keyHeader).append("\r\n");
        }
        return request.append("Sec-WebSocket-Version: 13\r\n\r\n");
    }

    static std::string rfcUpgradeRequest() {
        return upgradeRequest("Sec-WebSocket-Key: " + std::string(kRfcKey));
    }

    /// The server's whole answer to the RFC sample key.
    static std::string rfcHandshakeResponse() {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
               "Upgrade\r\nSec-WebSocket-Accept: " +
               std::string(kRfcAccept) + "\r\n\r\n";
    }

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

    /// One client frame with the given first byte's opcode; masked unless told otherwise.
    static std::string frame(uint8_t opcode, std::string_view payload, bool fin = true,
                             bool masked = true) {
        std::string out;
        net::WebSocketFormat::wsFrameBuild(
            payload.data(), payload.size(), out,
            static_cast<net::WebSocketFormat::WebSocketFrameType>(opcode), fin, masked);
        return out;
    }

    static std::string text(std::string_view payload) { return frame(0x1, payload); }

    /// `payload` as a message of masked fragments of at most `fragment` bytes each.
    static std::string fragmented(uint8_t opcode, std::string_view payload, size_t fragment) {
        std::string out;
        do {
            const std::string_view part = payload.substr(0, fragment);
            payload.remove_prefix(part.size());
            out += frame(opcode, part, payload.empty());
            opcode = 0x0;
        } while (!payload.empty());
        return out;
    }

    /// The server's echo of `payload`, its header written out here rather than by the library.
    static std::string textEcho(std::string_view payload) {
        return frameHeader(0x81, payload.size(), false).append(payload);
    }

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
