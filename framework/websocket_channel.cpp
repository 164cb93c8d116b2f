/*
 * Sends one prebuilt frame to many sessions spread over several event loops. Each loop has a
 * record of its members: the mutex guards the list of records, while a record's sessions are
 * touched only by jobs posted to its loop and need no lock. Joins, leaves and messages all pass
 * through that loop's queue, which gives them their order.
 */
#include "framework/websocket_channel.h"

#include "net/memory/shared_bytes.h"
#include "net/websocket/websocket_format.h"

#include <algorithm>

namespace {
// Compares ownership rather than locked pointers, which would be null for any two ended sessions
// and make them look equal.
bool sameSession(const std::weak_ptr<net::HttpSession>& a,
                 const std::weak_ptr<net::HttpSession>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

std::shared_ptr<const std::string> frameOf(std::string_view payload,
                                           net::WebSocketFormat::WebSocketFrameType type) {
    std::string frame;
    net::WebSocketFormat::wsFrameBuild(payload.data(), payload.size(), frame, type, true, false);
    // Charged once for all members' queues, until the last has sent it.
    return net::SharedBytes::charged(std::move(frame), net::MemoryBudget::process());
}
} // namespace

std::shared_ptr<WebSocketChannel::Members>
WebSocketChannel::membersOf(const net::HttpSession::Ptr& session) {
    const std::shared_ptr<net::LoopHandle>& loop = session->loop();
    std::lock_guard<std::mutex> lock(mLock);
    for (const auto& members : mWorkers) {
        if (members->loop == loop) {
            return members;
        }
    }
    return mWorkers.emplace_back(std::make_shared<Members>(loop));
}

void WebSocketChannel::join(const net::HttpSession::Ptr& session) {
    if (!session->loop()) {
        return;
    }
    // Posted as every publish is, so a join and the messages after it keep their order.
    session->loop()->post([members = membersOf(session), weak = std::weak_ptr(session)] {
        const bool known =
            std::any_of(members->sessions.begin(), members->sessions.end(),
                        [&](const auto& member) { return sameSession(member, weak); });
        if (!known) {
            members->sessions.push_back(weak);
        }
    });
}

void WebSocketChannel::leave(const net::HttpSession::Ptr& session) {
    if (!session->loop()) {
        return;
    }
    // The job shares the record, so it can still run after the channel is gone, and refers to the
    // session weakly, so waiting in the queue does not keep it alive.
    session->loop()->post([members = membersOf(session), weak = std::weak_ptr(session)] {
        std::erase_if(members->sessions,
                      [&](const auto& member) { return sameSession(member, weak); });
    });
}

void WebSocketChannel::publish_text(std::string_view text) {
    publish(frameOf(text, net::WebSocketFormat::WebSocketFrameType::TEXT_FRAME));
}

void WebSocketChannel::publish_binary(std::string_view data) {
    publish(frameOf(data, net::WebSocketFormat::WebSocketFrameType::BINARY_FRAME));
}

void WebSocketChannel::publish(std::shared_ptr<const std::string> frame) {
    // Held until every loop has its job: when two threads publish A and B at once, the jobs are
    // posted in the same order to each loop.
    std::lock_guard<std::mutex> lock(mLock);
    for (const auto& members : mWorkers) {
        // Always posted, even from the members' own worker: a message published elsewhere just
        // before may still wait in that worker's queue, and must go first.
        members->loop->post([members, frame] {
            // One pass sends and sweeps: the predicate runs once per member, so a live session
            // gets the frame once and an ended one is erased.
            std::erase_if(members->sessions, [&](const auto& member) {
                const auto session = member.lock();
                if (session) {
                    session->sendFrame(frame);
                }
                return session == nullptr;
            });
        });
    }
}
