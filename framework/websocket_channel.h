#pragma once

#include "net/http/http_session.h"
#include "net/loop/loop_handle.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

/// WebSocket sessions across workers that one call sends to: a room, a feed, a board's live view.
/// Any thread. A published message is framed once and the same frame queued on every member,
/// by one job on each worker that has members; messages published from one thread, or under one
/// lock, reach every member in that order. A member that ended is dropped from the channel at the
/// next message; leave() drops one at once.
class WebSocketChannel {
public:
    WebSocketChannel() = default;
    WebSocketChannel(const WebSocketChannel&) = delete;
    WebSocketChannel& operator=(const WebSocketChannel&) = delete;

    /// Adds `session`: it gets what is published from now on, once (a second join changes
    /// nothing).
    void join(const net::HttpSession::Ptr& session);
    void leave(const net::HttpSession::Ptr& session);
    /// Sends `text` to every member as one text frame.
    void publish_text(std::string_view text);
    /// Sends `data` to every member as one binary frame.
    void publish_binary(std::string_view data);

private:
    /// The members on one worker, touched only on that worker's thread.
    struct Members {
        explicit Members(std::shared_ptr<net::LoopHandle> on) : loop(std::move(on)) {}
        std::shared_ptr<net::LoopHandle> loop;
        std::vector<std::weak_ptr<net::HttpSession>> sessions;
    };

    /// The members on `session`'s worker, made with its first member.
    std::shared_ptr<Members> membersOf(const net::HttpSession::Ptr& session);
    void publish(std::shared_ptr<const std::string> frame);

    std::mutex mLock;
    std::vector<std::shared_ptr<Members>> mWorkers;
};
