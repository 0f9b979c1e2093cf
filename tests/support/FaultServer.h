#pragma once

// A raw HTTP server on 127.0.0.1 that misbehaves on purpose, for the faults an HTTP library would
// not let a test produce: silence after accepting, a trickle, a connection cut in the middle of
// an answer, an endless chunked answer, a listener that never accepts, an answer larger than the
// client's memory, an answer sent at a slow but steady rate.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talvik {

class FaultServer {
  public:
    enum class Fault {
        Silent,          // reads the request and never answers
        Trickle,         // announces an answer and sends one byte of it per second
        CutAnswer,       // announces `payload`, sends its first half and closes
        EndlessChunked,  // a chunked answer that never ends: `payload`, then digits for good
        NeverAccept,     // listens with a full backlog and never accepts
        HugeLength,      // announces kHugeLength bytes, sends the start of `payload`, waits
        Whole,           // sends `payload` whole: the answer is sound, the client lacks memory
        Throttled,       // announces `payload` and sends it at kThrottledBytesPerSecond
    };

    static constexpr std::uint64_t kHugeLength = 3'000'000'000;
    static constexpr std::size_t kThrottledBytesPerSecond = 1024;

    // Answers a request well when it returns a text; the others get the fault.
    using PassThrough = std::function<std::optional<std::string>(const std::string& body)>;

    // Binds a free port (or `port` when not 0) before returning.
    explicit FaultServer(Fault fault, PassThrough passThrough = {}, std::string payload = {},
                         int port = 0)
        : fault_(fault), passThrough_(std::move(passThrough)), payload_(std::move(payload)) {
        stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (stop_ < 0 || listener_ < 0) throw std::runtime_error("FaultServer: no socket");
        const int on = 1;
        // The connections this server closes first linger in TIME_WAIT; with both options a
        // server started next on the same port (cpp-httplib sets SO_REUSEPORT) can still bind.
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in addr = Loopback(port);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, fault == Fault::NeverAccept ? 0 : 16) != 0) {
            throw std::runtime_error("FaultServer: cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (fault == Fault::NeverAccept) {
            // Connections of our own fill the accept queue, so the kernel drops the client's SYN
            // and its connect can only time out.
            for (int i = 0; i < 2; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                sockaddr_in to = Loopback(port_);
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
                fillers_.push_back(fd);
            }
            return;
        }
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    ~FaultServer() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread& t : connections_) t.join();
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
        ::close(stop_);
    }
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    int port() const { return port_; }
    // Requests that got the fault so far.
    std::size_t faulted() const { return faulted_.load(); }
    // Answer bytes the client took.
    std::uint64_t bytesSent() const { return bytesSent_.load(); }
    // Connections that ended because the client closed them (not the server).
    std::size_t closedByClient() const { return closedByClient_.load(); }

  private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        return addr;
    }

    // Waits for `events` on fd; false when the server stops first. `timeoutMs` -1 waits forever;
    // a time-out returns true with `timedOut` set.
    bool Wait(int fd, short events, int timeoutMs = -1, bool* timedOut = nullptr) {
        pollfd fds[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, timeoutMs);
            if (n < 0 && errno == EINTR) continue;
            if (timedOut) *timedOut = n == 0;
            return n >= 0 && !(fds[1].revents & POLLIN);
        }
    }

    void AcceptLoop() {
        while (Wait(listener_, POLLIN)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            connections_.emplace_back([this, fd] {
                Serve(fd);
                ::close(fd);
            });
        }
    }

    // The body of the request, or nothing when the client went away first.
    std::optional<std::string> ReadRequest(int fd) {
        std::string data;
        std::size_t headerEnd = std::string::npos;
        std::size_t need = 0;
        char buffer[4096];
        for (;;) {
            if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + need) {
                return data.substr(headerEnd + 4, need);
            }
            if (!Wait(fd, POLLIN)) return std::nullopt;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            data.append(buffer, static_cast<std::size_t>(n));
            if (headerEnd == std::string::npos) {
                headerEnd = data.find("\r\n\r\n");
                if (headerEnd == std::string::npos) continue;
                std::string head = data.substr(0, headerEnd);
                std::transform(head.begin(), head.end(), head.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                const std::size_t at = head.find("content-length:");
                if (at != std::string::npos) need = std::stoul(head.substr(at + 15));
            }
        }
    }

    // False when the client has gone or the server stops.
    bool Send(int fd, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (!Wait(fd, POLLOUT)) return false;
            const ssize_t n =
                ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                ++closedByClient_;
                return false;
            }
            done += static_cast<std::size_t>(n);
            bytesSent_ += static_cast<std::uint64_t>(n);
        }
        return true;
    }

    // Waits until the client closes the connection or the server stops.
    void AwaitClose(int fd) {
        char buffer[256];
        while (Wait(fd, POLLIN)) {
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
                ++closedByClient_;
                return;
            }
        }
    }

    void Serve(int fd) {
        const std::optional<std::string> body = ReadRequest(fd);
        if (!body) return;
        const std::string json = "Content-Type: application/json; charset=utf-8\r\n";
        if (passThrough_) {
            if (const std::optional<std::string> text = passThrough_(*body)) {
                Send(fd, "HTTP/1.1 200 OK\r\n" + json + "Connection: close\r\nContent-Length: " +
                             std::to_string(text->size()) + "\r\n\r\n" + *text);
                return;
            }
        }
        ++faulted_;
        switch (fault_) {
            case Fault::Silent:
                AwaitClose(fd);
                return;
            case Fault::Trickle: {
                if (!Send(fd, "HTTP/1.1 200 OK\r\n" + json + "Content-Length: 100000\r\n\r\n")) {
                    return;
                }
                for (;;) {
                    bool timedOut = false;
                    // Data or a close from the client ends the trickle too.
                    if (!Wait(fd, POLLIN, 1000, &timedOut)) return;
                    if (!timedOut) return AwaitClose(fd);
                    if (!Send(fd, " ")) return;
                }
            }
            case Fault::CutAnswer:
                Send(fd, "HTTP/1.1 200 OK\r\n" + json +
                             "Content-Length: " + std::to_string(payload_.size()) + "\r\n\r\n" +
                             payload_.substr(0, payload_.size() / 2));
                return;
            case Fault::EndlessChunked: {
                std::string start =
                    "HTTP/1.1 200 OK\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n";
                if (!payload_.empty()) {
                    char size[32];
                    std::snprintf(size, sizeof size, "%zx\r\n", payload_.size());
                    start += size + payload_ + "\r\n";
                }
                if (!Send(fd, start)) return;
                const std::string chunk = "10000\r\n" + std::string(0x10000, '7') + "\r\n";
                while (Send(fd, chunk)) {
                }
                return;
            }
            case Fault::HugeLength:
                if (Send(fd, "HTTP/1.1 200 OK\r\n" + json +
                                 "Content-Length: " + std::to_string(kHugeLength) + "\r\n\r\n" +
                                 payload_.substr(0, 16))) {
                    AwaitClose(fd);
                }
                return;
            case Fault::Whole:
                Send(fd, "HTTP/1.1 200 OK\r\n" + json + "Content-Length: " +
                             std::to_string(payload_.size()) + "\r\n\r\n" + payload_);
                return;
            case Fault::Throttled: {
                if (!Send(fd, "HTTP/1.1 200 OK\r\n" + json + "Content-Length: " +
                                  std::to_string(payload_.size()) + "\r\n\r\n")) {
                    return;
                }
                // A quarter of the second's bytes every quarter of a second.
                constexpr std::size_t kSlice = kThrottledBytesPerSecond / 4;
                for (std::size_t sent = 0; sent < payload_.size(); sent += kSlice) {
                    bool timedOut = false;
                    if (!Wait(fd, POLLIN, 250, &timedOut)) return;
                    if (!timedOut) return AwaitClose(fd);
                    if (!Send(fd, payload_.substr(sent, kSlice))) return;
                }
                AwaitClose(fd);
                return;
            }
            case Fault::NeverAccept:
                return;
        }
    }

    const Fault fault_;
    const PassThrough passThrough_;
    const std::string payload_;
    int stop_ = -1;
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor only, joined after it
    std::atomic<std::size_t> faulted_{0};
    std::atomic<std::uint64_t> bytesSent_{0};
    std::atomic<std::size_t> closedByClient_{0};
};

}  // namespace talvik
