#include "framework/http_server.h"

#include "framework/application.h"
#include "net/console.h"

#include <unistd.h>

#include <chrono>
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

/// Writes all of `bytes` to standard output in one call where the pipe allows.
void writeStdout(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {
            return;
        }
        done += static_cast<size_t>(wrote);
    }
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
        .configureEnterCallback([](const net::HttpSession::Ptr&, net::HttpSessionHandlers& handlers) {
            handlers.setHttpCallback(httpEnterCallbackDefault);
            handlers.setWSCallback(wsEnterCallbackDefault);
        });
    listenBuilder->asyncRun();
}

void HTTPServer::main_loop() {
    for (;;) {
        std::this_thread::sleep_for(kKeyPollInterval);
        if (net::app_kbhit()) {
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
        session->send(request->response->getResult());
    } else {
        request->response->addHeadValue("Connection", "Close");
        session->send(request->response->getResult(),
                      [session = session] { session->postShutdown(); });
    }
    RequestPool::return_request(request);
}

void HTTPServer::wsEnterCallbackDefault(const net::HttpSession::Ptr& httpSession,
                                        net::WebSocketFormat::WebSocketFrameType opcode,
                                        const std::string& payload) {
    // Both lines in one write of our own: flushed at once, and no stream lock between workers.
    std::string trace = "frame enter of type:";
    trace.append(std::to_string(static_cast<int>(opcode))).append("\npayload is:");
    trace.append(payload).push_back('\n');
    writeStdout(trace);

    auto frame = std::make_shared<std::string>();
    net::WebSocketFormat::wsFrameBuild(payload.data(), payload.size(), *frame,
                                       net::WebSocketFormat::WebSocketFrameType::TEXT_FRAME, true,
                                       false);
    httpSession->send(std::shared_ptr<const std::string>(std::move(frame)));
}
