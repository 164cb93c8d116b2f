#include "framework/http_server.h"

#include "base/console.h"
#include "framework/application.h"
#include "framework/trace_writer.h"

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

/// Gives a pooled record back however its request ends, a handler's exception included.
class PooledRequest {
public:
    PooledRequest() : mRequest(RequestPool::get_request()) {}
    ~PooledRequest() { RequestPool::return_request(mRequest); }
    PooledRequest(const PooledRequest&) = delete;
    PooledRequest& operator=(const PooledRequest&) = delete;
    Request* operator->() const { return mRequest; }
    Request* get() const { return mRequest; }

private:
    Request* mRequest;
};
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
    PooledRequest request;
    request->http_parser = &httpParser;
    request->session = &session;
    http_callback_handler(request.get());

    // The session ends the connection after a request that did not ask to keep it.
    request->response->addHeadValue("Connection",
                                    httpParser.isKeepAlive() ? "Keep-Alive" : "Close");
    session->send(*request->response);
}

void HTTPServer::wsEnterCallbackDefault(const net::HttpSession::Ptr& httpSession,
                                        net::WebSocketFormat::WebSocketFrameType opcode,
                                        const std::string& payload) {
    // The lines of all messages of this batch of events leave together, before their echoes.
    if (TraceWriter::add(static_cast<int>(opcode), payload)) {
        httpSession->beforeWrites(&TraceWriter::flush);
    }

    auto frame = std::make_shared<std::string>();
    net::WebSocketFormat::wsFrameBuild(payload.data(), payload.size(), *frame,
                                       net::WebSocketFormat::WebSocketFrameType::TEXT_FRAME, true,
                                       false);
    httpSession->send(std::shared_ptr<const std::string>(std::move(frame)));
}
