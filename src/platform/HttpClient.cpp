#include "platform/HttpClient.h"

#include <curl/curl.h>
#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <tuple>

#include "platform/Blanks.h"

namespace talvik {

namespace {

constexpr const char* kAccept =
    "Accept: text/html,application/xhtml+xml,application/xml,application/json,q=0.9,*/*;q=0.8";
constexpr const char* kContentType = "Content-Type: application/json; charset=utf-8";

void GlobalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Why a callback ended the transfer. Nothing may unwind through curl's C frames: an exception
// there leaves the easy handle inside curl's own multi handle, and every later request of the
// thread fails without reaching the server.
enum class Stop { None, OverCap, NoMemory, Refused, TooSlow };

struct Transfer {
    CURL* easy = nullptr;
    // Either the body goes to `sink` as it arrives, or it is held in `answer`.
    AnswerSink* sink = nullptr;
    bool statusRead = false;
    bool errorStatus = false;
    std::string refusal;
    Failure refusalKind = Failure::Other;
    Bytes* answer = nullptr;
    std::size_t padding = 0;
    std::uint64_t cap = 0;
    const std::function<bool()>* abort = nullptr;
    std::chrono::steady_clock::time_point requested;
    std::uint64_t minAverageBytesPerSec = 0;
    std::chrono::milliseconds averageAfter{0};
    Stop stop = Stop::None;
    std::uint64_t stopSize = 0;  // the announced length over the cap, or the allocation refused

    // Keeps `padding` spare bytes and grows geometrically, so a chunked answer costs a few moves;
    // never beyond the cap, or an answer just over half of it would take twice its size.
    bool Reserve(std::size_t needed) noexcept {
        if (answer->capacity() >= needed + padding) return true;
        const std::size_t most =
            static_cast<std::size_t>(std::max<std::uint64_t>(cap, needed)) + padding;
        const std::size_t asked =
            std::min(std::max(needed + padding, answer->capacity() * 2), most);
        try {
            answer->reserve(asked);
            return true;
        } catch (...) {
            stop = Stop::NoMemory;
            stopSize = asked;
            return false;
        }
    }
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->sink != nullptr) return n;
    static constexpr char kLength[] = "content-length:";
    constexpr std::size_t kLen = sizeof(kLength) - 1;
    if (n > kLen && strncasecmp(data, kLength, kLen) == 0) {
        const char* first = data + kLen;
        const char* last = data + n;
        while (first < last && (*first == ' ' || *first == '\t')) ++first;
        std::uint64_t announced = 0;
        // A length that does not fit is over any cap.
        if (std::from_chars(first, last, announced).ec == std::errc::result_out_of_range) {
            announced = UINT64_MAX;
        }
        if (announced > t->cap) {
            t->stop = Stop::OverCap;
            t->stopSize = announced;
            return 0;
        }
        // A redirect or an error status also announces a length; reserving for it is harmless.
        if (!t->Reserve(static_cast<std::size_t>(announced))) return 0;
    }
    return n;
}

// The body's length as the headers announced it, when they did.
std::optional<std::uint64_t> AnnouncedLength(CURL* easy) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

std::size_t ToSink(Transfer* t, char* data, std::size_t n) noexcept {
    bool first = false;
    if (!t->statusRead) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->errorStatus = status >= 400;
        t->statusRead = true;
        first = true;
    }
    // An error page is no answer; the status is reported once the exchange ends.
    if (t->errorStatus) return n;
    try {
        if (first) t->sink->Announced(AnnouncedLength(t->easy));
        if (t->sink->Take(std::string_view(data, n))) return n;
        t->refusal = t->sink->Refusal();
        t->refusalKind = Failure::AnswerTooLarge;
    } catch (const std::bad_alloc&) {
        t->refusal = "cannot allocate memory for the answer";
        t->refusalKind = Failure::NoMemory;
    } catch (const ExchangeError& e) {
        t->refusal = e.what();
        t->refusalKind = e.Kind();
    } catch (const std::exception& e) {
        t->refusal = e.what();
    } catch (...) {
        t->refusal = "unknown error";
    }
    t->stop = Stop::Refused;
    return 0;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->sink != nullptr) return ToSink(t, data, n);
    const std::size_t have = t->answer->size();
    // The announced length is not trusted: an answer without one must stop at the cap too.
    if (have + n > t->cap) {
        t->stop = Stop::OverCap;
        t->stopSize = 0;
        return 0;
    }
    if (!t->Reserve(have + n)) return 0;
    t->answer->resize(have + n);  // within the capacity just reserved: no allocation
    std::memcpy(t->answer->data() + have, data, n);
    return n;
}

// Whether the answer has come too slowly on average since the request.
bool TooSlow(const Transfer& t, curl_off_t received) {
    if (t.minAverageBytesPerSec == 0) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t.requested);
    if (elapsed < t.averageAfter) return false;
    const auto bytes = static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0));
    return bytes * 1000 < t.minAverageBytesPerSec * static_cast<std::uint64_t>(elapsed.count());
}

int OnProgress(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) noexcept {
    auto* t = static_cast<Transfer*>(data);
    try {
        if (t->sink != nullptr && t->statusRead && !t->errorStatus) t->sink->Tick();
    } catch (...) {
        // What the sink does between pieces is no reason to end the exchange.
    }
    try {
        if (*t->abort && (*t->abort)()) return 1;
    } catch (...) {
        return 1;
    }
    if (!TooSlow(*t, received)) return 0;
    t->stop = Stop::TooSlow;
    return 1;
}

bool IsSocketLevel(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return true;
        default:
            return false;
    }
}

// The host and port `url` goes to, as the operator's sentence names them; empty parts when the
// address cannot be read.
struct Server {
    std::string host;
    std::string port;
};

Server ServerOf(const std::string& url) {
    Server server;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return server;
    }
    for (auto [part, text, flags] :
         {std::tuple(CURLUPART_HOST, &server.host, 0u),
          std::tuple(CURLUPART_PORT, &server.port, static_cast<unsigned>(CURLU_DEFAULT_PORT))}) {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), part, &value, flags) == CURLUE_OK && value != nullptr) {
            *text = value;
        }
        curl_free(value);
    }
    return server;
}

// What the sentence of `kind` names of the server (see FailureText).
std::string SubjectOf(Failure kind, const std::string& url) {
    const Server server = ServerOf(url);
    if (kind == Failure::NameNotResolved || server.port.empty()) return server.host;
    return server.host + ":" + server.port;
}

}  // namespace

struct HttpClient::Impl {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, curl_easy_cleanup};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList{nullptr,
                                                                           curl_slist_free_all};
    char error[CURL_ERROR_SIZE] = {};
    HttpLimits limits;
    std::function<bool()> abort;

    void AddHeader(const char* line) {
        headerList.reset(curl_slist_append(headerList.release(), line));
    }

    // Runs one exchange; returns the answer's Content-Type.
    std::string Perform(const std::string& url, std::string_view body, Transfer& transfer);
};

std::string HttpClient::Impl::Perform(const std::string& url, std::string_view body,
                                      Transfer& transfer) {
    CURL* c = easy.get();
    transfer.easy = c;
    transfer.abort = &abort;
    error[0] = '\0';
    transfer.requested = std::chrono::steady_clock::now();

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.cap));
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        std::string message = error[0] ? error : curl_easy_strerror(code);
        const std::string cap = std::to_string(transfer.cap);
        if (transfer.stop == Stop::Refused) {
            throw AnswerError(transfer.refusalKind, transfer.refusal);
        }
        if (transfer.stop == Stop::NoMemory) {
            throw AnswerError(
                Failure::NoMemory,
                "cannot allocate " + std::to_string(transfer.stopSize) + " bytes for the answer");
        }
        if (transfer.stop == Stop::OverCap && transfer.stopSize != 0) {
            throw AnswerError(Failure::AnswerTooLarge,
                              "the answer announces " + std::to_string(transfer.stopSize) +
                                  " bytes, more than the " + cap + " the client reads");
        }
        if (transfer.stop == Stop::OverCap || code == CURLE_FILESIZE_EXCEEDED) {
            throw AnswerError(Failure::AnswerTooLarge,
                              "the answer is larger than the " + cap + " bytes the client reads");
        }
        if (transfer.stop == Stop::TooSlow) throw SocketError(Failure::TooSlow, {});
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            throw SocketError(Failure::Aborted, "Operation aborted: the reader thread is stopping");
        }
        const Failure kind = FailureOfCurl(code);
        if (IsSocketLevel(code)) throw SocketError(kind, message, SubjectOf(kind, url));
        throw HttpError(kind, message, SubjectOf(kind, url));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
        throw HttpError(Failure::HttpStatus, "HTTP status " + std::to_string(status),
                        std::to_string(status));
    }
    const char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    return type ? type : "";
}

HttpLimits& HttpClient::DefaultLimits() {
    static HttpLimits limits;
    return limits;
}

HttpClient::HttpClient(const HttpLimits& limits) : impl_(std::make_unique<Impl>()) {
    GlobalInitOnce();
    impl_->limits = limits;
    impl_->easy.reset(curl_easy_init());
    if (!impl_->easy) throw HttpError(Failure::Other, "curl_easy_init failed");
    CURL* c = impl_->easy.get();
    impl_->AddHeader(kAccept);
    impl_->AddHeader(kContentType);
    // A body of a few dozen bytes gains nothing from a 100-continue round trip.
    impl_->AddHeader("Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, impl_->headerList.get());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->error);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read from disk
    curl_easy_setopt(c, CURLOPT_PROXY, "");       // proxy variables of the environment ignored
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "talvik-update-client/1.0");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSec);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedTimeS);
    // Fewer, larger pieces: a file answer of hundreds of megabytes passes through the scanner
    // in a few thousand calls instead of tens of thousands.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L << 10);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
}

void HttpClient::SetAbortCheck(std::function<bool()> abort) { impl_->abort = std::move(abort); }

HttpClient::~HttpClient() = default;

namespace {

void Bound(Transfer& transfer, const ExchangeBounds& bounds) {
    if (bounds.maxAnswerBytes != 0) transfer.cap = std::min(transfer.cap, bounds.maxAnswerBytes);
    transfer.minAverageBytesPerSec = bounds.minAverageBytesPerSec;
    transfer.averageAfter = bounds.averageAfter;
}

}  // namespace

void HttpClient::Post(const std::string& url, std::string_view body, Bytes& answer,
                      std::size_t padding, const ExchangeBounds& bounds) {
    Transfer transfer;
    transfer.answer = &answer;
    transfer.padding = padding;
    transfer.cap = impl_->limits.maxAnswerBytes;
    Bound(transfer, bounds);
    answer.clear();
    if (!transfer.Reserve(0)) {
        throw AnswerError(Failure::NoMemory, "cannot allocate memory for the answer");
    }
    std::string type;
    try {
        type = impl_->Perform(url, body, transfer);
    } catch (...) {
        answer.clear();
        throw;
    }
    DecodeAnswerText(answer, type, padding);
}

std::string HttpClient::Post(const std::string& url, std::string_view body, AnswerSink& sink,
                             const ExchangeBounds& bounds) {
    Transfer transfer;
    transfer.sink = &sink;
    transfer.minAverageBytesPerSec = bounds.minAverageBytesPerSec;
    transfer.averageAfter = bounds.averageAfter;
    return impl_->Perform(url, body, transfer);
}

void HttpClient::ReleaseAnswer(Bytes& answer) const {
    if (answer.capacity() > impl_->limits.keptAnswerBytes) Bytes().swap(answer);
}

const HttpLimits& HttpClient::Limits() const { return impl_->limits; }

namespace {

// Texts in these need no conversion: ASCII is a part of UTF-8, and what is not UTF-8 in either
// becomes U+FFFD when the JSON reader mends it.
bool IsUtf8OrAscii(const std::string& charset) {
    return charset == "utf-8" || charset == "utf8" || charset == "us-ascii" || charset == "ascii";
}

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

void Convert(Bytes& answer, const std::string& charset, std::size_t padding) {
    std::unique_ptr<void, IconvCloser> cd;
    {
        iconv_t opened = iconv_open("UTF-8", charset.c_str());
        if (opened == reinterpret_cast<iconv_t>(-1)) {
            throw AnswerError(
                Failure::UnreadableAnswer,
                "the answer is in the charset \"" + charset + "\", which the client cannot decode");
        }
        cd.reset(opened);
    }
    // `text` is sized to the room iconv may write; `used` of it are written.
    Bytes text;
    std::size_t used = 0;
    auto room = [&](std::size_t atLeast) {
        if (text.size() - used >= atLeast) return;
        const std::size_t want = std::max(used + atLeast, text.size() + text.size() / 2);
        try {
            text.reserve(want + padding);
        } catch (...) {
            throw AnswerError(Failure::NoMemory, "cannot allocate " +
                                                     std::to_string(want + padding) +
                                                     " bytes to decode the answer from " + charset);
        }
        text.resize(want);
    };
    // Cyrillic and most other single-byte text takes two bytes a letter in UTF-8.
    room(answer.size() * 2 + 16);
    char* in = reinterpret_cast<char*>(answer.data());
    std::size_t inLeft = answer.size();
    for (;;) {
        const bool flushing = inLeft == 0;
        char* out = reinterpret_cast<char*>(text.data()) + used;
        std::size_t outLeft = text.size() - used;
        const std::size_t converted =
            flushing ? iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, &out, &outLeft)
                     : iconv(static_cast<iconv_t>(cd.get()), &in, &inLeft, &out, &outLeft);
        const int error = errno;
        used = text.size() - outLeft;
        if (converted != static_cast<std::size_t>(-1)) {
            if (flushing) break;
            continue;
        }
        if (error == E2BIG) {
            room(inLeft * 2 + 16);
            continue;
        }
        if (error != EILSEQ && error != EINVAL) {
            throw AnswerError(Failure::UnreadableAnswer,
                              "cannot decode the answer from " + charset + ": " +
                                  std::generic_category().message(error));
        }
        // A byte that is no character in the charset, or a sequence cut off by the end.
        static constexpr std::uint8_t kReplacement[] = {0xEF, 0xBF, 0xBD};  // U+FFFD
        room(sizeof kReplacement);
        std::memcpy(text.data() + used, kReplacement, sizeof kReplacement);
        used += sizeof kReplacement;
        if (error == EINVAL) {
            inLeft = 0;
        } else {
            ++in;
            --inLeft;
        }
    }
    text.resize(used);
    answer.swap(text);
}

}  // namespace

std::string DeclaredCharset(std::string_view contentType) {
    std::size_t at = contentType.find(';');
    while (at != std::string_view::npos) {
        contentType.remove_prefix(at + 1);
        at = contentType.find(';');
        const std::string_view parameter = contentType.substr(0, at);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = TrimBlanks(parameter.substr(0, equals));
        if (name.size() != 7 || strncasecmp(name.data(), "charset", 7) != 0) continue;
        std::string_view value = TrimBlanks(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = TrimBlanks(value.substr(1, value.size() - 2));
        }
        std::string charset(value);
        std::transform(charset.begin(), charset.end(), charset.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        return charset;
    }
    return {};
}

void DecodeAnswerText(Bytes& answer, std::string_view contentType, std::size_t padding) {
    const std::string charset = DeclaredCharset(contentType);
    if (charset.empty() || IsUtf8OrAscii(charset)) return;
    Convert(answer, charset, padding);
}

}  // namespace talvik
