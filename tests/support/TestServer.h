#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talvik {

// An HTTP server on 127.0.0.1 inside the test: answers POST /update/ with a handler and records
// what arrives.
class TestServer {
  public:
    struct Received {
        std::string body;
        std::map<std::string, std::string> headers;  // lowercase names
        std::string version;
    };
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Binds a free port (or `port` when not 0) before returning.
    explicit TestServer(Handler handler, int port = 0) : handler_(std::move(handler)) {
        server_.Post("/update/", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                Received r{req.body, {}, req.version};
                for (const auto& [k, v] : req.headers) {
                    std::string lower = k;
                    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
                    r.headers[lower] = v;
                }
                received_.push_back(std::move(r));
            }
            handler_(req, res);
            ++answered_;
        });
        port_ = port ? (server_.bind_to_port("127.0.0.1", port) ? port : -1)
                     : server_.bind_to_any_port("127.0.0.1");
        // The socket listens once bound, so clients may connect before the accept loop runs.
        thread_ = std::thread([this] {
            server_.listen_after_bind();
            listenEnded_ = true;
        });
    }
    ~TestServer() {
        // stop() before the accept loop has started would be lost and the join would hang.
        while (!server_.is_running() && !listenEnded_) std::this_thread::yield();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    int port() const { return port_; }
    std::size_t answered() const { return answered_.load(); }
    std::vector<Received> received() const {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }
    std::vector<std::string> bodies() const {
        std::vector<std::string> b;
        for (const auto& r : received()) b.push_back(r.body);
        return b;
    }

    static void Json(httplib::Response& res, const std::string& text) {
        res.set_content(text, "application/json; charset=utf-8");
    }

  private:
    Handler handler_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::vector<Received> received_;
    std::atomic<std::size_t> answered_{0};
    std::atomic<bool> listenEnded_{false};
};

// A port on 127.0.0.1 on which nothing listens, held for the life of this object: connections to
// it are refused, and no other socket takes it meanwhile, since a bind to port 0 never picks a
// bound port and an explicit bind needs SO_REUSEPORT on both sides. A server of the same test
// binds it with SO_REUSEPORT, as cpp-httplib and FaultServer do. A port that was only looked up
// and released could be taken by a server of another test running at the same time, and a
// SO_REUSEPORT listener of ours would then share it with that server.
class ReservedPort {
  public:
    ReservedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("ReservedPort: cannot bind");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~ReservedPort() { ::close(fd_); }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace talvik
