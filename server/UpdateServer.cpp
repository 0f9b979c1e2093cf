#include "UpdateServer.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "RequestHandler.h"
#include "protocol/JsonWriter.h"

using talvik::JsonWriter;

namespace {

constexpr char kJsonType[] = "application/json; charset=utf-8";
// Requests are a few numbers; anything larger is not a request of this protocol.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// Large answers go out in pieces of this size; a stopping server ends an answer between pieces.
constexpr std::size_t kWriteChunk = 1 << 20;
// Connections the system keeps waiting for a thread; a fleet's stations asking at the same minute
// would overflow a short queue, and each one dropped waits a second before it tries again.
constexpr int kListenBacklog = 4096;

ListenCall gListen = ::listen;

std::string LocalTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

void LogToStandardError(const std::string& line) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

struct UpdateServer::Impl {
    Impl(Repository repository, ServerOptions options)
        : handler(std::move(repository), options.dateFormat, options.cacheBytes,
                  std::move(options.trust)),
          log(options.log ? std::move(options.log) : LogToStandardError),
          threads(std::max<std::size_t>(1, options.threads)),
          rateBytesPerSecond(options.rateBytesPerSecond) {}

    void Log(const httplib::Request& request, int kind, int status, std::size_t bytes,
             const std::string& error) const {
        std::string line = LocalTimeText() + " " + request.remote_addr + " " + request.method +
                           " " + request.path + " kind " +
                           (kind == -1 ? std::string("-") : std::to_string(kind)) + " status " +
                           std::to_string(status) + " " + std::to_string(bytes) + " bytes";
        if (!error.empty()) line += " error: " + error;
        // A reason may quote a request; its line breaks must not forge log lines.
        for (char& c : line) {
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        }
        log(line);
    }

    // An answer under way, from its request until its last byte went out.
    struct UnderWay {
        explicit UnderWay(Impl& impl) : impl(impl) {
            std::lock_guard guard(impl.underWayLock);
            ++impl.underWay;
        }
        ~UnderWay() {
            std::lock_guard guard(impl.underWayLock);
            if (--impl.underWay == 0) impl.noneUnderWay.notify_all();
        }
        UnderWay(const UnderWay&) = delete;
        UnderWay& operator=(const UnderWay&) = delete;
        Impl& impl;
    };

    void Serve(const httplib::Request& request, httplib::Response& response) {
        auto underWay = std::make_shared<UnderWay>(*this);
        if (draining) {
            static const std::string reason = "the server is stopping";
            Log(request, -1, 503, 0, reason);
            response.status = 503;
            response.set_content(
                JsonWriter().BeginObject().Member("error", reason).EndObject().Take(), kJsonType);
            return;
        }
        auto answer = std::make_shared<const Answer>(handler.Handle(request.body));
        response.status = answer->status;
        Log(request, answer->kind, answer->status, answer->Size(), answer->error);
        if (!answer->file) {
            response.set_content(answer->text, kJsonType);
            return;
        }
        const std::size_t rate = rateBytesPerSecond;
        const auto began = std::chrono::steady_clock::now();
        response.set_content_provider(
            answer->Size(), kJsonType,
            [answer, underWay, rate, began](std::size_t offset, std::size_t length,
                                            httplib::DataSink& sink) {
                std::size_t chunk = kWriteChunk;
                if (rate > 0) {
                    // A tenth of a second's worth at a time, each piece when its time has come.
                    chunk = std::max<std::size_t>(1, rate / 10);
                    std::this_thread::sleep_until(
                        began + std::chrono::microseconds(offset * 1000000 / rate));
                }
                const std::string_view parts[] = {answer->text, answer->file->hex, answer->tail};
                for (const std::string_view part : parts) {
                    if (offset < part.size()) {
                        const std::size_t n = std::min({part.size() - offset, length, chunk});
                        return sink.write(part.data() + offset, n);
                    }
                    offset -= part.size();
                }
                return false;
            });
    }

    RequestHandler handler;
    std::function<void(const std::string&)> log;
    std::size_t threads;
    std::size_t rateBytesPerSecond;
    httplib::Server http;
    std::thread thread;
    std::atomic<bool> listenEnded{false};
    std::atomic<int> listenSocket{-1};
    std::atomic<bool> draining{false};
    std::mutex underWayLock;
    std::condition_variable noneUnderWay;
    int underWay = 0;
};

UpdateServer::UpdateServer(Repository repository, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(repository), std::move(options))) {
    Impl& impl = *impl_;
    impl.http.set_payload_max_length(kMaxRequestBytes);
    // httplib's default, SO_REUSEPORT, lets a second server bind the same port without an error,
    // and the two then share the requests between their repositories. SO_REUSEADDR alone still
    // allows a quick restart.
    impl.http.set_socket_options([&impl](int socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // An answer goes out as headers and body in separate writes. Corked (the connections
        // accepted inherit it from this socket), they leave as full segments, and the close that
        // follows every answer sends the rest at once; a version check then costs one segment
        // instead of two, which a burst of a thousand of them feels. Without cork or
        // TCP_NODELAY, Nagle's algorithm and the client's delayed acknowledgement would hold
        // every small answer back by tens of ms.
        ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &yes, sizeof yes);
        impl.listenSocket = socket;
    });
    impl.http.new_task_queue = [&impl] { return new httplib::ThreadPool(impl.threads); };
    // One answer per connection: a thread serves a connection for as long as it stays open, so a
    // station keeping its connection between requests would hold a thread while it installs, and
    // a fleet of them would leave every other station waiting. The cork above relies on it.
    impl.http.set_keep_alive_max_count(1);
    impl.http.Post("/update/",
                   [&impl](const httplib::Request& request, httplib::Response& response) {
                       impl.Serve(request, response);
                   });
    // Everything else httplib refuses by itself (another path, an oversized body); it still gets
    // a JSON reason and a log line.
    impl.http.set_error_handler(
        [&impl](const httplib::Request& request, httplib::Response& response) {
            if (!response.body.empty()) return;
            const std::string reason = response.status == 404 ? "not found"
                                       : response.status == 413
                                           ? "request too large"
                                           : "HTTP status " + std::to_string(response.status);
            impl.Log(request, -1, response.status, 0, reason);
            response.set_content(
                JsonWriter().BeginObject().Member("error", reason).EndObject().Take(), kJsonType);
        });
}

UpdateServer::~UpdateServer() { Stop(); }

int UpdateServer::Start(const std::string& address, int port) {
    Impl& impl = *impl_;
    if (impl.thread.joinable()) throw std::logic_error("the server is already running");
    const int bound = port == 0 ? impl.http.bind_to_any_port(address)
                                : (impl.http.bind_to_port(address, port) ? port : -1);
    if (bound < 0) {
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    }
    // httplib listens with a queue of 5; listening again on the same socket only lengthens it.
    // A server left with the short queue would drop most of a fleet's burst, so it does not start.
    if (gListen(impl.listenSocket, kListenBacklog) != 0) {
        const std::string reason = std::strerror(errno);
        // httplib closes its socket only once it has served on it.
        ::close(impl.listenSocket.exchange(-1));
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(bound) +
                                 " with a queue of " + std::to_string(kListenBacklog) + ": " +
                                 reason);
    }
    impl.listenEnded = false;
    impl.draining = false;
    impl.thread = std::thread([&impl] {
        impl.http.listen_after_bind();
        impl.listenEnded = true;
    });
    return bound;
}

void UpdateServer::Stop() {
    Impl& impl = *impl_;
    if (!impl.thread.joinable()) return;
    // httplib forgets a stop() that comes before its accept loop has begun.
    while (!impl.http.is_running() && !impl.listenEnded) std::this_thread::yield();
    impl.http.stop();
    impl.thread.join();
}

int UpdateServer::Drain(std::chrono::milliseconds limit) {
    Impl& impl = *impl_;
    if (!impl.thread.joinable()) return 0;
    impl.draining = true;
    int underWay = 0;
    {
        std::unique_lock guard(impl.underWayLock);
        underWay = impl.underWay;
        impl.noneUnderWay.wait_for(guard, limit, [&impl] { return impl.underWay == 0; });
    }
    Stop();
    return underWay;
}

ListenCall& ListenCallForTesting() { return gListen; }
