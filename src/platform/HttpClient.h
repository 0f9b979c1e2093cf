#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Bytes.h"

// The exchange failed at the socket level: the name did not resolve, the connection was refused
// or could not be made, sending or receiving failed, or a time-out ran out.
class SocketError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Any other failure: an HTTP error status, a connection closed without a (whole) answer, an
// answer over the size cap.
class HttpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct HttpLimits {
    // A server on the plant network or the internet answers a connect in well under a second;
    // 15 s also covers a slow VPN without letting a dead address hold the queue for minutes.
    long connectTimeoutMs = 15000;
    // Below this many bytes per second for lowSpeedTimeS the exchange is abandoned: a stalled or
    // trickling server ends within half a minute, yet a slow but moving download goes on.
    long lowSpeedBytesPerSec = 64;
    long lowSpeedTimeS = 30;
    // A 2 GiB file as hexadecimal text plus its members.
    std::uint64_t maxAnswerBytes = (std::uint64_t{4} << 30) + (std::uint64_t{1} << 20);
};

// One HTTP/1.1 client (one connection kept alive, its own cookies) reused for every request.
class HttpClient {
  public:
    explicit HttpClient(const HttpLimits& limits = DefaultLimits());
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The limits new clients get; tests shorten them.
    static HttpLimits& DefaultLimits();

    // Asked while an exchange runs (at least once a second, also while connecting); when it says
    // yes the exchange ends at once with a SocketError, so a stopping thread never waits for a
    // stalled server's time-out.
    void SetAbortCheck(std::function<bool()> abort);

    // POSTs a JSON body. The answer's bytes replace `answer`'s contents; its capacity is kept
    // between calls and always leaves `padding` readable bytes after the answer.
    void Post(const std::string& url, std::string_view body, Bytes& answer, std::size_t padding);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
