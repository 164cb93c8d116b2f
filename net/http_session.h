#pragma once

#include "net/http_request_parser.h"
#include "net/tcp_connection.h"
#include "net/websocket_format.h"
#include "net/websocket_reader.h"

#include <functional>
#include <memory>
#include <string>

namespace net {

class HttpSessionHandlers;

/// HTTP/1.1 and, after an upgrade, WebSocket over one connection. Parses requests, answers the
/// WebSocket handshake, takes frames, and hands each request or message to its callback on the
/// connection's worker thread. Also the handle through which responses are sent.
class HttpSession : public TcpConnection::Handler,
                    public std::enable_shared_from_this<HttpSession> {
public:
    using Ptr = std::shared_ptr<HttpSession>;
    using HttpParserCallback = std::function<void(const HTTPParser&, const Ptr&)>;
    using WsCallback = std::function<void(const Ptr&, WebSocketFormat::WebSocketFrameType,
                                          const std::string& payload)>;
    using PacketSendedCallback = TcpConnection::Completion;

    /// `maxFrameSize` is the connection's receive buffer size: no larger frame can be taken.
    HttpSession(const TcpConnection::Ptr& connection, size_t maxFrameSize);

    void setHandlers(const HttpSessionHandlers& handlers);

    /// Queues a copy of the bytes; `done` runs once they are all handed to the socket.
    void send(const char* data, size_t length, PacketSendedCallback done = nullptr);
    /// Queues the bytes without a copy.
    void send(std::string&& bytes, PacketSendedCallback done = nullptr);
    /// Queues a shared buffer without a copy.
    void send(std::shared_ptr<const std::string> packet, PacketSendedCallback done = nullptr);
    /// Half-closes once the current batch of events is handled and everything queued is written.
    void postShutdown();

    size_t onData(const char* data, size_t length) override;

private:
    enum class Mode {
        Http,
        WebSocket,
        Closing, ///< nothing more is read as requests or frames
    };

    size_t onHttpData(const char* data, size_t length);
    size_t onWebSocketData(const char* data, size_t length);
    void startWebSocket();

    std::weak_ptr<TcpConnection> mConnection;
    /// Raw view of the connection for the worker thread, where it is alive for every callback.
    TcpConnection* mWorkerConnection;
    HTTPParser mParser;
    size_t mMaxFrameSize;
    /// Made at the upgrade: an HTTP connection does not carry it.
    std::unique_ptr<WebSocketReader> mFrames;
    HttpParserCallback mHttpCallback;
    WsCallback mWsCallback;
    Mode mMode = Mode::Http;
};

} // namespace net
