#include "framework/http_server.h"

#include "base/console.h"
#include "framework/application.h"

#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {
/// Port of a server nobody configured; the entry point asks for its own.
constexpr int kDefaultPort = 80;
/// Worker event loops; each owns the connections handed to it.
constexpr int kDefaultThreads = 4;
/// Receive buffer per connection: bounds one read pass and the largest WebSocket frame.
constexpr size_t kRecvBufferSize = 1024;
/// How often the main loop looks for a key press.
constexpr auto kKeyPollInterval = std::chrono::seconds(1);

/// Bodies up to this size are copied behind their head into the connection's send buffer; larger
/// ones are queued as they are, so a file is never copied once more to be sent.
constexpr size_t kCopiedBodyLimit = 8 * 1024;

/// Writes the pieces to standard output in one call where the pipe allows, then the rest.
void writeStdout(iovec* pieces, int count) {
    while (count > 0) {
        ssize_t wrote = ::writev(STDOUT_FILENO, pieces, count);
        if (wrote <= 0) {
            return;
        }
        while (count > 0 && static_cast<size_t>(wrote) >= pieces->iov_len) {
            wrote -= static_cast<ssize_t>(pieces->iov_len);
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + wrote;
            pieces->iov_len -= static_cast<size_t>(wrote);
        }
    }
}

/// Serializes `response` and queues it on `session`: the same bytes as getResult(), without
/// building them anew in a string of their own.
void sendResponse(net::HttpResponse& response, const net::HttpSession::Ptr& session,
                  net::HttpSession::PacketSendedCallback done) {
    // Reused by every response of this worker thread.
    thread_local std::string wire;
    wire.clear();
    response.appendHead(wire);
    if (response.mBody.size() <= kCopiedBodyLimit) {
        wire.append(response.mBody);
        session->send(wire.data(), wire.size(), std::move(done));
        return;
    }
    session->send(wire.data(), wire.size());
    session->send(std::move(response.mBody), std::move(done));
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
    service->startWorkerThread(static_cast<size_t>(threads));

    const int listenPort = port;
    listenBuilder = std::make_unique<net::HttpListenerBuilder>();
    listenBuilder->configureService(service)
        .configureSocketOptions({[](net::TcpSocket& socket) { socket.setNodelay(); }})
        .configureConnectionOptions({net::AddSocketOption::WithMaxRecvBufferSize(kRecvBufferSize)})
        .configureListen([listenPort](net::BuildListenConfig& config) {
            config.setAddr(false, "0.0.0.0", listenPort);
        })
        .configureEnterCallback(
            [](const net::HttpSession::Ptr&, net::HttpSessionHandlers& handlers) {
                handlers.setHttpCallback(httpEnterCallbackDefault);
                handlers.setWSCallback(wsEnterCallbackDefault);
            });
    listenBuilder->asyncRun();
}

void HTTPServer::main_loop() {
    for (;;) {
        std::this_thread::sleep_for(kKeyPollInterval);
        if (base::app_kbhit()) {
            return;
        }
    }
}

int HTTPServer::bound_port() const { return listenBuilder ? listenBuilder->boundPort() : 0; }

void HTTPServer::http_callback_handler(Request* request) { Application::handle_request(request); }

void HTTPServer::httpEnterCallbackDefault(const net::HTTPParser& httpParser,
                                          const net::HttpSession::Ptr& session) {
    Request* request = RequestPool::get_request();
    request->http_parser = &httpParser;
    request->session = &session;
    http_callback_handler(request);

    if (httpParser.isKeepAlive()) {
        request->response->addHeadValue("Connection", "Keep-Alive");
        sendResponse(*request->response, session, nullptr);
    } else {
        request->response->addHeadValue("Connection", "Close");
        sendResponse(*request->response, session, [session = session] { session->postShutdown(); });
    }
    RequestPool::return_request(request);
}

void HTTPServer::wsEnterCallbackDefault(const net::HttpSession::Ptr& httpSession,
                                        net::WebSocketFormat::WebSocketFrameType opcode,
                                        const std::string& payload) {
    // Both lines in one write of our own: flushed at once, and no stream lock between workers.
    char head[48];
    const int headLength = std::snprintf(
        head, sizeof head, "frame enter of type:%d\npayload is:", static_cast<int>(opcode));
    char newline = '\n';
    iovec pieces[] = {{head, static_cast<size_t>(headLength)},
                      {const_cast<char*>(payload.data()), payload.size()},
                      {&newline, 1}};
    writeStdout(pieces, 3);

    auto frame = std::make_shared<std::string>();
    net::WebSocketFormat::wsFrameBuild(payload.data(), payload.size(), *frame,
                                       net::WebSocketFormat::WebSocketFrameType::TEXT_FRAME, true,
                                       false);
    httpSession->send(std::shared_ptr<const std::string>(std::move(frame)));
}
