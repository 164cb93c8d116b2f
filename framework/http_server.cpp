#include "framework/http_server.h"

#include "base/console.h"
#include "framework/application.h"
#include "framework/limits.h"
#include "framework/trace/trace_writer.h"
#include "framework/worker.h"
#include "net/limits.h"
#include "net/loop/common_exception.h"
#include "net/memory/memory_releaser.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

namespace {
/// How often the main loop looks for a key press.
constexpr auto kKeyPollInterval = std::chrono::seconds(1);

/// Started with a standard descriptor closed, the next descriptor opened would take its number:
/// the trace and the diagnostics would go to a worker's epoll descriptor or eventfd, and the key
/// test would read one.
void fillClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free number, so this one: those below it are open by now.
            const int null = open("/dev/null", O_RDWR);
            if (null != fd && null >= 0) {
                close(null);
            }
        }
    }
}

/// Every connection costs a descriptor: allow as many as the hard limit does.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

/// Grows the kernel's descriptor table at once, while the process has one thread: grown later,
/// each doubling waits for an RCU grace period in every thread that takes a descriptor, so a
/// burst of connections would stall the workers in accept.
void presizeDescriptorTable() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= 1) {
        return;
    }
    const auto top = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kDescriptorTable) - 1);
    // The lowest free number at or above `top`: the table covers it from now on.
    const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, top);
    if (fd >= 0) {
        close(fd);
    }
}

/// A record from the worker's free list, given back however its request ends, a handler's
/// exception included.
class PooledRequest {
public:
    explicit PooledRequest(Worker& worker) : mWorker(worker), mRequest(worker.take_request()) {}
    /// A deferred request comes back once its response is sent.
    ~PooledRequest() {
        if (!mRequest->deferred) {
            mWorker.give_back(mRequest);
        }
    }
    PooledRequest(const PooledRequest&) = delete;
    PooledRequest& operator=(const PooledRequest&) = delete;
    Request* operator->() const { return mRequest; }
    Request* get() const { return mRequest; }

private:
    Worker& mWorker;
    Request* mRequest;
};

/// A body past its route's limit: the policy's status, and the page of that code's error handler
/// when the site has one. The rest of the body is never read, so the connection ends after it.
void answerBodyTooLarge(Request* request) {
    const BodyPolicy& policy = Application::body_policy_for(request->path());
    request->response->setStatus(policy.status);
    const auto handler = Application::error_handler_map.find(policy.status);
    if (handler != Application::error_handler_map.end() && handler->second) {
        handler->second(policy.status, request);
    }
}

/// Whether the site keeps any body: the stock site drops them all, and asks nothing per request.
bool keepsBodies() {
    if (Application::body_policy.limit != 0) {
        return true;
    }
    return std::any_of(Application::route_body_policies.begin(),
                       Application::route_body_policies.end(),
                       [](const auto& route) { return route.second.limit != 0; });
}

/// The worker of the calling thread, where the server runs every callback.
Worker& currentWorker() {
    Worker* worker = Worker::current();
    if (worker == nullptr) {
        // A listener built without the server's workers: this connection cannot be served.
        throw std::logic_error("a callback outside the server's workers");
    }
    return *worker;
}
} // namespace

HTTPServer::HTTPServer() : port(kDefaultPort), threads(kDefaultThreads) {}

HTTPServer::~HTTPServer() {
    // The listener first, so no new connection reaches a worker that is stopping.
    listenBuilder.reset();
    service.reset();
}

void HTTPServer::configure() {}

void HTTPServer::initialize() {
    if (service) {
        return;
    }
    configure();

    service = net::TcpService::Create();
    try {
        service->startWorkerThread(static_cast<size_t>(threads));
    } catch (const net::CommonException& error) {
        // The back end asked for (ORVANE_BACKEND) cannot be had.
        service.reset();
        throw ServerStartError(error.what());
    }
    // What each worker owns, in place before its first connection.
    for (size_t i = 0; i < service->workerCount(); ++i) {
        net::EventLoop& loop = service->worker(i);
        std::promise<void> attached;
        loop.post([&loop, &attached] {
            loop.attach(std::make_unique<Worker>(loop));
            attached.set_value();
        });
        attached.get_future().wait();
    }

    const int listenPort = port;
    net::HttpSessionHandlers::WsCallback onMessage = wsEnterCallbackDefault;
    if (ws_handler) {
        // A site's handler takes every message; only the traced echo has to wait for room.
        onMessage = [handler = ws_handler](const net::HttpSession::Ptr& session,
                                           net::WebSocketFormat::WebSocketFrameType opcode,
                                           const std::string& payload) {
            handler(session, opcode, payload);
            return net::HttpSessionHandlers::Delivery::Taken;
        };
    }
    net::HttpSessionHandlers handlers;
    handlers.setHttpCallback(httpEnterCallbackDefault);
    handlers.setWSCallback(onMessage);
    if (keepsBodies()) {
        handlers.setBodyLimit([](const net::HTTPParser& parser) {
            return Application::body_policy_for(parser.getPath()).limit;
        });
    }
    handlers.setWSConnected(ws_open_handler);
    handlers.setWSClosed(ws_close_handler);
    handlers.setControlReplies(ws_replies);
    listenBuilder = std::make_unique<net::HttpListenerBuilder>();
    listenBuilder->configureService(service)
        .configureSocketOptions({[](net::TcpSocket& socket) { socket.setNodelay(); }})
        .configureConnectionOptions(
            {net::AddSocketOption::WithMaxRecvBufferSize(net::kRecvBufferSize)})
        .configureListen([listenPort](net::BuildListenConfig& config) {
            config.setAddr(false, "0.0.0.0", listenPort);
        })
        .configureEnterCallback(
            [handlers](const net::HttpSession::Ptr&, net::HttpSessionHandlers& session) {
                session = handlers;
            });
    try {
        listenBuilder->asyncRun();
    } catch (const net::CommonException& error) {
        throw ServerStartError(error.what());
    }
}

void HTTPServer::main_loop() {
    for (;;) {
        std::this_thread::sleep_for(kKeyPollInterval);
        if (base::app_kbhit()) {
            return;
        }
    }
}

void HTTPServer::prepare_process() {
    fillClosedStandardDescriptors();
    raiseDescriptorLimit();
    presizeDescriptorTable();
    net::MemoryReleaser::fixMappingThreshold();
}

int HTTPServer::bound_port() const { return listenBuilder ? listenBuilder->boundPort() : 0; }

void HTTPServer::http_callback_handler(Request* request) { Application::handle_request(request); }

void HTTPServer::httpEnterCallbackDefault(const net::HTTPParser& httpParser,
                                          const net::HttpSession::Ptr& session) {
    PooledRequest request(currentWorker());
    request->http_parser = &httpParser;
    request->session = &session;
    if (httpParser.bodyTooLarge()) {
        answerBodyTooLarge(request.get());
    } else {
        http_callback_handler(request.get());
    }
    if (!request->deferred) {
        send_response(*request.get());
    }
}

void HTTPServer::send_response(Request& request) {
    const net::HTTPParser& parser = *request.http_parser;
    // The session keeps the connection only after a response that says Keep-Alive.
    request.response->addHeadValue(
        "Connection", parser.isKeepAlive() && !parser.bodyTooLarge() ? "Keep-Alive" : "Close");
    (*request.session)->send(parser, std::move(*request.response));
}

net::HttpSessionHandlers::Delivery
HTTPServer::wsEnterCallbackDefault(const net::HttpSession::Ptr& httpSession,
                                   net::WebSocketFormat::WebSocketFrameType opcode,
                                   const std::string& payload) {
    Worker& worker = currentWorker();
    // The lines of all messages of this turn leave together, before their echoes.
    const auto& gate = worker.trace().add(static_cast<int>(opcode), payload);
    if (!gate) {
        // The trace holds all that may wait: this message comes again once there is room.
        worker.trace().whenRoom([weak = std::weak_ptr<net::HttpSession>(httpSession)] {
            if (const auto session = weak.lock()) {
                session->offerKeptMessage();
            }
        });
        return net::HttpSessionHandlers::Delivery::Later;
    }
    httpSession->sendAfter(gate);
    ws_send_text(httpSession, payload);
    return net::HttpSessionHandlers::Delivery::Taken;
}

void HTTPServer::ws_send_text(const net::HttpSession::Ptr& session, std::string_view payload) {
    session->sendText(payload);
}

void HTTPServer::ws_send_binary(const net::HttpSession::Ptr& session, std::string_view payload) {
    session->sendBinary(payload);
}

void HTTPServer::ws_close(const net::HttpSession::Ptr& session, uint16_t code,
                          std::string_view reason) {
    session->close(code, reason);
}

Worker& HTTPServer::worker(size_t index) const {
    return *static_cast<Worker*>(service->worker(index).local());
}

size_t HTTPServer::worker_count() const { return service ? service->workerCount() : 0; }
