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
#include <string>
#include <thread>
#include <vector>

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

// A port on 127.0.0.1 on which nothing listens (bound, then released).
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}
