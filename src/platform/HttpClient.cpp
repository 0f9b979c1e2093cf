#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr const char* kAccept =
    "Accept: text/html,application/xhtml+xml,application/xml,application/json,q=0.9,*/*;q=0.8";
constexpr const char* kContentType = "Content-Type: application/json; charset=utf-8";

void GlobalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    Bytes* answer = nullptr;
    std::size_t padding = 0;
    std::uint64_t cap = 0;
    bool overCap = false;

    // Keeps `padding` spare bytes and grows geometrically, so a chunked answer costs a few moves;
    // never beyond the cap, or an answer just over half of it would take twice its size.
    void Reserve(std::size_t needed) {
        if (answer->capacity() >= needed + padding) return;
        const std::size_t most =
            static_cast<std::size_t>(std::max<std::uint64_t>(cap, needed)) + padding;
        answer->reserve(std::min(std::max(needed + padding, answer->capacity() * 2), most));
    }
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    static constexpr char kLength[] = "content-length:";
    constexpr std::size_t kLen = sizeof(kLength) - 1;
    if (n > kLen && strncasecmp(data, kLength, kLen) == 0) {
        const std::uint64_t announced =
            std::strtoull(std::string(data + kLen, n - kLen).c_str(), nullptr, 10);
        if (announced > t->cap) {
            t->overCap = true;
            return 0;
        }
        // A redirect or an error status also announces a length; reserving for it is harmless.
        t->Reserve(static_cast<std::size_t>(announced));
    }
    return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::size_t have = t->answer->size();
    // The announced length is not trusted: an answer without one must stop at the cap too.
    if (have + n > t->cap) {
        t->overCap = true;
        return 0;
    }
    t->Reserve(have + n);
    t->answer->resize(have + n);
    std::memcpy(t->answer->data() + have, data, n);
    return n;
}

int OnProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* abort = static_cast<const std::function<bool()>*>(data);
    return *abort && (*abort)() ? 1 : 0;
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
};

HttpLimits& HttpClient::DefaultLimits() {
    static HttpLimits limits;
    return limits;
}

HttpClient::HttpClient(const HttpLimits& limits) : impl_(std::make_unique<Impl>()) {
    GlobalInitOnce();
    impl_->limits = limits;
    impl_->easy.reset(curl_easy_init());
    if (!impl_->easy) throw HttpError("curl_easy_init failed");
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
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxAnswerBytes));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &impl_->abort);
}

void HttpClient::SetAbortCheck(std::function<bool()> abort) { impl_->abort = std::move(abort); }

HttpClient::~HttpClient() = default;

void HttpClient::Post(const std::string& url, std::string_view body, Bytes& answer,
                      std::size_t padding) {
    CURL* c = impl_->easy.get();
    Transfer transfer;
    transfer.answer = &answer;
    transfer.padding = padding;
    transfer.cap = impl_->limits.maxAnswerBytes;
    answer.clear();
    transfer.Reserve(0);
    impl_->error[0] = '\0';

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        answer.clear();
        std::string message = impl_->error[0] ? impl_->error : curl_easy_strerror(code);
        if (transfer.overCap || code == CURLE_FILESIZE_EXCEEDED) {
            throw HttpError("answer larger than the size cap");
        }
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            throw SocketError("Operation aborted: the reader thread is stopping");
        }
        if (IsSocketLevel(code)) throw SocketError(message);
        throw HttpError(message);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
        answer.clear();
        throw HttpError("HTTP status " + std::to_string(status));
    }
}
