#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Bytes.h"
#include "platform/FailureText.h"

namespace talvik {

// A failed exchange. Besides the library's words it carries the kind of failure, classified
// from the codes it failed with (libcurl's result, the HTTP status), and what the operator's
// sentence names (see FailureText), so the log line is chosen by code and not by English text.
class ExchangeError : public std::runtime_error {
  public:
    ExchangeError(Failure kind, const std::string& what, std::string subject = {})
        : std::runtime_error(what), kind_(kind), subject_(std::move(subject)) {}
    Failure Kind() const { return kind_; }
    const std::string& Subject() const { return subject_; }

  private:
    Failure kind_;
    std::string subject_;
};

// The exchange failed at the socket level: the name did not resolve, the connection was refused
// or could not be made, sending or receiving failed, or a time-out ran out; also the abort check's
// end of it (Failure::Aborted).
class SocketError : public ExchangeError {
  public:
    using ExchangeError::ExchangeError;
};

// Any other failure: an HTTP error status, a connection closed without a (whole) answer.
class HttpError : public ExchangeError {
  public:
    using ExchangeError::ExchangeError;
};

// An answer that arrived but cannot be taken as text: larger than the client reads, no memory to
// hold, decode or parse it, or a charset the client cannot decode. The message says which.
class AnswerError : public ExchangeError {
  public:
    using ExchangeError::ExchangeError;
};

struct HttpLimits {
    // A server on the plant network or the internet answers a connect in well under a second;
    // 15 s also covers a slow VPN without letting a dead address hold the queue for minutes.
    long connectTimeoutMs = 15000;
    // Below this many bytes per second for lowSpeedTimeS the exchange is abandoned: a stalled or
    // trickling server ends within half a minute, yet a slow but moving download goes on.
    long lowSpeedBytesPerSec = 64;
    long lowSpeedTimeS = 30;
    // The most the JSON reader indexes (32-bit positions): 4 GiB - 1. It bounds the answers held
    // whole (versions, lists); a file answer is read as it arrives (the Post with a sink).
    std::uint64_t maxAnswerBytes = 0xFFFFFFFF;
    // Answer memory kept between exchanges: ordinary answers reuse pages already mapped; a larger
    // buffer goes back to the system once its answer is handled, so one large answer does not
    // stay resident for the thread's life.
    std::size_t keptAnswerBytes = std::size_t{64} << 20;
};

// What one exchange may take beyond the client's own limits: a run that requires the maker's
// signatures sets them, so that a server in the wrong hands can hold neither the memory nor the
// queue. Zeros leave the client's limits alone.
struct ExchangeBounds {
    // The most an answer held whole (a version or list answer) may take.
    std::uint64_t maxAnswerBytes = 0;
    // Once `averageAfter` has passed since the request, an exchange whose answer has come at
    // fewer bytes a second on average than this ends (Failure::TooSlow). The low-speed cut-off
    // catches a stall; this catches a trickle just fast enough to pass it.
    std::uint64_t minAverageBytesPerSec = 0;
    std::chrono::milliseconds averageAfter{0};
};

// Takes an answer's body piece by piece as it arrives.
class AnswerSink {
  public:
    virtual ~AnswerSink() = default;
    // Before the first piece: the body's length as the answer announced it (Content-Length),
    // when it did.
    virtual void Announced(std::optional<std::uint64_t> length) { (void)length; }
    // False ends the exchange with an AnswerError (AnswerTooLarge) that says Refusal(): the
    // answer is more than the sink takes.
    virtual bool Take(std::string_view piece) = 0;
    virtual std::string Refusal() const = 0;
    // Called again and again once the body has begun, also while nothing arrives: at least once
    // a second until the exchange ends. What it throws is dropped.
    virtual void Tick() {}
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

    // POSTs a JSON body. The answer, decoded to UTF-8 text (DecodeAnswerText), replaces
    // `answer`'s contents; its capacity always leaves `padding` readable bytes after the answer.
    // Throws SocketError, HttpError or AnswerError; the client serves the next call either way.
    void Post(const std::string& url, std::string_view body, Bytes& answer, std::size_t padding,
              const ExchangeBounds& bounds = {});

    // POSTs as above, but hands the body to `sink` as it arrives instead of holding it, so no
    // cap applies; the body of an error status never reaches it. Returns the answer's
    // Content-Type. An exception of the sink ends the exchange and is thrown as an AnswerError.
    // Of `bounds` only the average rate applies.
    std::string Post(const std::string& url, std::string_view body, AnswerSink& sink,
                     const ExchangeBounds& bounds = {});

    // Gives back the memory of an answer buffer beyond keptAnswerBytes, once its answer is done.
    void ReleaseAnswer(Bytes& answer) const;

    const HttpLimits& Limits() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The charset parameter of a Content-Type value (name case-insensitive, value quoted or not),
// lower-cased; empty when there is none.
std::string DeclaredCharset(std::string_view contentType);

// Makes `answer` UTF-8 text, from the charset that `contentType` declares. UTF-8 and ASCII (and a
// type that declares no charset) stay where they are, untouched: checking and mending UTF-8 is the
// JSON reader's job. Other charsets are converted with iconv; bytes that are not text in them
// become U+FFFD. `padding` readable bytes stay after the text. Throws AnswerError for a charset
// iconv does not know, or when the converted text cannot be allocated.
void DecodeAnswerText(Bytes& answer, std::string_view contentType, std::size_t padding);

}  // namespace talvik
