// The reference server under many clients at once: latency of version checks with 10 to 2,000
// clients asking at the same moment, the throughput of file answers, and the server's peak memory.
//
//   bench_fleet                           one fresh server per row of the table
//   bench_fleet --url URL --clients C --duration S [--files N]
//                                         C clients repeat sessions of N file answers (default 1)
//                                         against URL (a balancer, say) for S seconds; exit
//                                         status 1 when a request failed
//   bench_fleet --write-repo DIR          write the benchmark's repository and exit
//
// A request's latency runs from its first byte sent to the end of its answer; its connection is
// opened just before, and on loopback the handshake is the kernel's alone. A rate is the requests
// answered over the time from the first byte of the first request sent to the end of the last
// answer received. The clients run in this one thread and share the machine's cores with the
// server, as a plant's stations would not: the latencies are upper bounds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "BenchSupport.h"

using namespace talvik::bench;

namespace {

// Five updates: the first holds the large files, and each holds small ones, some of which the
// later updates change. The large files' archives are half their size (random bytes, then text).
constexpr int kUpdates = 5;
constexpr int kLargeFiles = 3;
constexpr std::size_t kLargeBytes = std::size_t{64} << 20;
constexpr int kSmallPerUpdate = 40;

void WriteRepository(const fs::path& repo) {
    for (int update = 1; update <= kUpdates; ++update) {
        const fs::path dir = repo / std::to_string(update);
        WriteMeta(dir);
        if (update == 1) {
            for (int i = 0; i < kLargeFiles; ++i) {
                WriteSample(dir / "files/data" / ("archive" + std::to_string(i) + ".bin"),
                            kLargeBytes, 100 + i);
            }
        }
        for (int i = 0; i < kSmallPerUpdate; ++i) {
            // Half of each update's small files replace those of the update before.
            const int name = i < kSmallPerUpdate / 2 ? i : update * kSmallPerUpdate + i;
            const std::size_t size = std::size_t{4096} << (i % 5);  // 4 to 64 KiB
            WriteSample(dir / "files/screens" / ("screen" + std::to_string(name) + ".xml"), size,
                        update * 1000 + i, size / 4);
        }
    }
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
    return v[at];
}

// The peak resident set of a process so far (VmHWM), in MiB.
double PeakResidentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
    }
    return 0;
}

// A number member of an answer, written as a JSON string or a number.
long long NumberMember(std::string_view answer, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":";
    const std::size_t at = answer.find(key);
    if (at == std::string_view::npos) return -1;
    std::size_t i = at + key.size();
    if (i < answer.size() && answer[i] == '"') ++i;
    long long value = 0;
    bool any = false;
    for (; i < answer.size() && answer[i] >= '0' && answer[i] <= '9'; ++i) {
        value = value * 10 + (answer[i] - '0');
        any = true;
    }
    return any ? value : -1;
}

// The Content-Length of an answer's headers; -1 when they have none.
long long ContentLength(std::string head) {
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string name = "\r\ncontent-length:";
    const std::size_t at = head.find(name);
    return at == std::string::npos ? -1 : std::atoll(head.c_str() + at + name.size());
}

enum class Step { Check, List, Range, File, Done };

// Where the stations connect: an IPv4 address, a port and a path, from "http://A.B.C.D:PORT/PATH".
struct Target {
    sockaddr_in address{};
    std::string host;
    std::string path;
};

std::optional<Target> ParseUrl(const std::string& url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    const std::size_t slash = url.find('/', scheme.size());
    const std::string authority = url.substr(scheme.size(), slash - scheme.size());
    const std::size_t colon = authority.rfind(':');
    Target target;
    target.host = authority;
    target.path = slash == std::string::npos ? "/" : url.substr(slash);
    target.address.sin_family = AF_INET;
    const std::string ip = colon == std::string::npos ? authority : authority.substr(0, colon);
    const int port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
    if (inet_pton(AF_INET, ip.c_str(), &target.address.sin_addr) != 1 || port <= 0 ||
        port > 65535) {
        return std::nullopt;
    }
    target.address.sin_port = htons(static_cast<std::uint16_t>(port));
    return target;
}

// One simulated station: a session is a version check (kind 1), the list of updates (kind 6),
// the range from nothing installed to the latest (kind 7), then `filesPerSession` file answers of
// that range (kind 8). Its requests go one after another, each on a connection of its own, as
// the server closes a connection after its answer.
struct Station {
    int id = 0;
    int fd = -1;
    Step step = Step::Check;
    int filesLeft = 0;
    long long rangeFiles = 0;
    long long fetched = 0;  // file answers so far, which picks the next file
    long long fileIndex = 0;
    std::string body;
    std::string request;
    std::size_t written = 0;
    std::string head;    // the status line and headers
    std::string answer;  // a small answer whole; of a file answer only its last two bytes
    long long answerBytes = 0;
    Clock::time_point sent;  // when the request's first byte went out
};

struct Figures {
    std::map<Step, std::vector<double>> latency;  // seconds, by kind of request
    long long requests = 0;                       // answered or failed
    long long failed = 0;
    long long fileAnswers = 0;
    long long fileBytes = 0;
    std::map<long long, long long> fileSizes;  // answer bytes by IndexFile
    std::vector<std::string> failures;         // the first thousand
    Clock::time_point began{}, ended{};        // the whole run, connecting and waiting included
    Clock::time_point firstSent = Clock::time_point::max();
    Clock::time_point lastAnswered = Clock::time_point::min();

    // From the first byte of the first request sent to the end of the last answer received.
    double AnsweringSeconds() const {
        return lastAnswered > firstSent ? Seconds(lastAnswered - firstSent) : 0;
    }
    // `count` over AnsweringSeconds.
    double Rate(double count) const {
        const double seconds = AnsweringSeconds();
        return seconds > 0 ? count / seconds : 0;
    }
};

// Stations on plain sockets and one epoll set: a station costs this process a few system calls
// a request, so that what is measured is the server and not the clients' library.
class Fleet {
  public:
    Fleet(Target target, int stations, int filesPerSession)
        : target_(std::move(target)), filesPerSession_(filesPerSession), epoll_(epoll_create1(0)) {
        stations_.resize(static_cast<std::size_t>(stations));
        for (int i = 0; i < stations; ++i) stations_[static_cast<std::size_t>(i)].id = i;
    }
    ~Fleet() {
        for (Station& s : stations_) Close(s);
        close(epoll_);
    }
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Every station begins a session at the same moment; each repeats sessions until `until`,
    // or stops after one when `repeat` is false. Requests still open at `deadline` fail.
    Figures Run(bool repeat, Clock::time_point until, Clock::time_point deadline) {
        Figures figures;
        repeat_ = repeat;
        until_ = until;
        figures.began = Clock::now();
        open_ = 0;
        retry_.clear();
        for (Station& s : stations_) {
            s.step = Step::Check;
            Send(s, figures);
        }
        std::vector<epoll_event> events(4096);
        std::vector<char> buffer(1 << 18);
        while ((open_ > 0 || !retry_.empty()) && Clock::now() < deadline) {
            const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                     retry_.empty() ? 100 : 0);
            for (int i = 0; i < n; ++i) {
                const epoll_event& event = events[static_cast<std::size_t>(i)];
                Station& s = *static_cast<Station*>(event.data.ptr);
                if (s.written < s.request.size()) Write(s, figures);
                // Edge-triggered: the answer may have come with the event that let the request go.
                if (s.fd >= 0 && s.written == s.request.size() &&
                    (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                    Read(s, buffer, figures);
                }
            }
            std::vector<Station*> retry;
            retry.swap(retry_);
            for (Station* s : retry) Send(*s, figures);
        }
        for (Station& s : stations_) {
            if (s.fd >= 0) {
                ++figures.requests;
                Fail(s, "no answer before the deadline", figures);
                Close(s);
            }
        }
        figures.ended = Clock::now();
        return figures;
    }

  private:
    void Close(Station& s) {
        if (s.fd < 0) return;
        close(s.fd);
        s.fd = -1;
        --open_;
    }

    void Send(Station& s, Figures& figures) {
        switch (s.step) {
            case Step::Check:
                s.body = R"({"requestKey":"1"})";
                break;
            case Step::List:
                s.body = R"({"requestKey":"6"})";
                break;
            case Step::Range:
                s.body = R"({"requestKey":"7","StartVersion":"-1","EndVersion":"-1"})";
                break;
            case Step::File: {
                s.fileIndex = (s.id * 7 + s.fetched * 13) % s.rangeFiles + 1;
                s.body =
                    R"({"requestKey":"8","StartVersion":"-1","EndVersion":"-1","IndexFile":")" +
                    std::to_string(s.fileIndex) + "\"}";
                break;
            }
            case Step::Done:
                return;
        }
        s.request = "POST " + target_.path + " HTTP/1.1\r\nHost: " + target_.host +
                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(s.body.size()) + "\r\nConnection: close\r\n\r\n" + s.body;
        s.written = 0;
        s.head.clear();
        s.answer.clear();
        s.answerBytes = 0;
        // A request that fails at once, as every one does against a server that is not there,
        // begins the station's next from the event loop: called from here, the next one could
        // fail at once again, and so on for as long as the run lasts, while the others wait.
        s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) {
            if (Finish(s, std::string("socket: ") + std::strerror(errno), figures)) {
                retry_.push_back(&s);
            }
            return;
        }
        ++open_;
        if (connect(s.fd, reinterpret_cast<const sockaddr*>(&target_.address),
                    sizeof target_.address) != 0 &&
            errno != EINPROGRESS) {
            if (Finish(s, std::string("connect: ") + std::strerror(errno), figures)) {
                retry_.push_back(&s);
            }
            return;
        }
        // Registered once for both directions, edge-triggered: a request costs this process
        // as few system calls as it can.
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN | EPOLLET;
        event.data.ptr = &s;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &event);
    }

    // A connection that failed fails its first send with the reason.
    void Write(Station& s, Figures& figures) {
        const Clock::time_point now = Clock::now();
        const ssize_t n =
            send(s.fd, s.request.data() + s.written, s.request.size() - s.written, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN) Done(s, std::string("send: ") + std::strerror(errno), figures);
            return;
        }
        if (s.written == 0) {
            s.sent = now;
            figures.firstSent = std::min(figures.firstSent, now);
        }
        s.written += static_cast<std::size_t>(n);
    }

    void Read(Station& s, std::vector<char>& buffer, Figures& figures) {
        for (;;) {
            const ssize_t n = recv(s.fd, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                if (errno != EAGAIN) Done(s, std::string("recv: ") + std::strerror(errno), figures);
                return;
            }
            if (n == 0) {
                Done(s, Check(s), figures);
                return;
            }
            std::string_view data(buffer.data(), static_cast<std::size_t>(n));
            if (!s.head.ends_with("\r\n\r\n")) {
                const std::size_t before = s.head.size();
                s.head.append(data);
                const std::size_t headEnd = s.head.find("\r\n\r\n", before < 3 ? 0 : before - 3);
                if (headEnd == std::string::npos) continue;
                s.head.resize(headEnd + 4);
                data.remove_prefix(s.head.size() - before);
            }
            Keep(s, data);
        }
    }

    // A small answer is kept whole; of a file answer only its end, the rest is let go.
    static void Keep(Station& s, std::string_view data) {
        s.answerBytes += static_cast<long long>(data.size());
        if (s.step != Step::File) {
            s.answer.append(data);
            return;
        }
        s.answer.append(data.substr(data.size() - std::min<std::size_t>(data.size(), 2)));
        if (s.answer.size() > 2) s.answer.erase(0, s.answer.size() - 2);
    }

    // What is wrong with a complete answer; empty when nothing is.
    static std::string Check(const Station& s) {
        if (!s.head.starts_with("HTTP/1.1 200 ") && !s.head.starts_with("HTTP/1.0 200 ")) {
            return "answered " + s.head.substr(0, s.head.find('\r')) + " " +
                   (s.step == Step::File ? "" : s.answer.substr(0, 200));
        }
        const long long announced = ContentLength(s.head);
        if (announced >= 0 && announced != s.answerBytes) {
            return "the answer ended after " + std::to_string(s.answerBytes) + " of " +
                   std::to_string(announced) + " bytes";
        }
        if (s.step == Step::File ? s.answer != "\"}"
                                 : s.answer.find("\"answerKey\"") == std::string::npos) {
            return "an answer without its end";
        }
        return {};
    }

    // Ends a request and begins the station's next, if it has one.
    void Done(Station& s, const std::string& fault, Figures& figures) {
        if (Finish(s, fault, figures)) Send(s, figures);
    }

    static void Fail(const Station& s, const std::string& fault, Figures& figures) {
        ++figures.failed;
        if (figures.failures.size() < 1000) {
            figures.failures.push_back("station " + std::to_string(s.id) + ": " + s.body + ": " +
                                       fault);
        }
    }

    // Counts a request that ended, with `fault` when it failed, and moves the station on; false
    // when the station has no more requests to send.
    bool Finish(Station& s, const std::string& fault, Figures& figures) {
        const Clock::time_point now = Clock::now();
        Close(s);
        ++figures.requests;
        if (!fault.empty()) {
            Fail(s, fault, figures);
            // A station whose request failed begins its next session, as the client would
            // after its operator's retry.
            s.step = Step::Check;
        } else {
            figures.lastAnswered = now;
            figures.latency[s.step].push_back(Seconds(now - s.sent));
            switch (s.step) {
                case Step::Check:
                    s.step = Step::List;
                    break;
                case Step::List:
                    s.step = Step::Range;
                    break;
                case Step::Range:
                    s.rangeFiles = NumberMember(s.answer, "CountFiles");
                    s.filesLeft = filesPerSession_;
                    s.step = s.rangeFiles > 0 && s.filesLeft > 0 ? Step::File : Step::Check;
                    break;
                case Step::File:
                    ++figures.fileAnswers;
                    figures.fileBytes += s.answerBytes;
                    figures.fileSizes[s.fileIndex] = s.answerBytes;
                    ++s.fetched;
                    s.step = --s.filesLeft > 0 ? Step::File : Step::Check;
                    break;
                case Step::Done:
                    break;
            }
        }
        if (s.step == Step::Check && (!repeat_ || now >= until_)) {
            s.step = Step::Done;
            return false;
        }
        return true;
    }

    Target target_;
    int filesPerSession_;
    int epoll_;
    std::vector<Station> stations_;
    int open_ = 0;
    std::vector<Station*> retry_;  // stations whose last request failed at once
    bool repeat_ = false;
    Clock::time_point until_;
};

// The descriptors of a thousand connections at once, here and in the server started from here.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

double OwnCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void PrintFailures(const Figures& figures) {
    for (std::size_t i = 0; i < figures.failures.size() && i < 5; ++i) {
        std::printf("  failed: %s\n", figures.failures[i].c_str());
    }
}

int Table() {
    const fs::path dir = fs::temp_directory_path() / ("bench_fleet." + std::to_string(getpid()));
    RemoveAtExit(dir);
    WriteRepository(dir / "repo");
    std::printf(
        "A fresh server for each row. Version checks: every client sends kind 1 at the same\n"
        "moment, then kinds 6 and 7. Files: every client then fetches file answers (kind 8; 10\n"
        "each up to 100 clients, 1 each from 1,000), the server packing each file at its first\n"
        "request. Memory: the server's peak resident set (VmHWM) by the end of the checks and by\n"
        "the end of the files, and the hex text of the distinct files served, which its cache\n"
        "holds.\n\n");
    std::printf("%7s %10s %9s %9s %9s %5s %8s | %7s %7s %8s %9s | %6s %8s %8s\n", "clients",
                "requests/s", "p50", "p99", "kind7 p99", "cpu", "peak MiB", "answers", "files/s",
                "MB/s", "p99", "failed", "peak MiB", "hex MiB");
    for (const int clients : {10, 100, 1000, 2000}) {
        ServerProcess server(dir / "repo");
        Figures checks;
        double clientsCpu = 0;
        {
            Fleet fleet(*ParseUrl(server.Url()), clients, 0);
            const auto now = Clock::now();
            const double cpuBefore = OwnCpuSeconds();
            checks = fleet.Run(false, now, now + std::chrono::seconds(120));
            clientsCpu = (OwnCpuSeconds() - cpuBefore) / Seconds(checks.ended - checks.began);
        }
        const double checksPeakMiB = PeakResidentMiB(server.pid);
        const std::vector<double>& check = checks.latency[Step::Check];
        Figures files;
        {
            Fleet fleet(*ParseUrl(server.Url()), clients, clients < 1000 ? 10 : 1);
            const auto start = Clock::now();
            files = fleet.Run(false, start, start + std::chrono::seconds(300));
        }
        long long hexBytes = 0;
        for (const auto& [index, bytes] : files.fileSizes) hexBytes += bytes;
        std::printf(
            "%7d %10.0f %7.1fms %7.1fms %7.1fms %4.0f%% %8.0f | %7lld %7.0f %8.0f %7.0fms | %6lld "
            "%8.0f %8.0f\n",
            clients, checks.Rate(static_cast<double>(checks.requests - checks.failed)),
            1000 * Percentile(check, 0.5), 1000 * Percentile(check, 0.99),
            1000 * Percentile(checks.latency[Step::Range], 0.99), 100 * clientsCpu, checksPeakMiB,
            files.fileAnswers, files.Rate(static_cast<double>(files.fileAnswers)),
            files.Rate(files.fileBytes / 1e6), 1000 * Percentile(files.latency[Step::File], 0.99),
            checks.failed + files.failed, PeakResidentMiB(server.pid), hexBytes / 1048576.0);
        PrintFailures(checks);
        PrintFailures(files);
        std::fflush(stdout);
    }
    std::printf(
        "\nrequests/s: the version checks' requests answered (kinds 1, 6 and 7) over the time\n"
        "from the first request's first byte sent to the end of the last answer; files/s and\n"
        "MB/s the same over the files' run. Latencies from a request's first byte sent to the\n"
        "end of its answer. cpu: the clients' own share of one core during the checks, taken\n"
        "from the server's two. peak MiB: the server's peak resident set by the end of the\n"
        "checks, and by the end of the files.\n");
    return 0;
}

int Sustained(const std::string& url, int clients, int seconds, int filesPerSession) {
    const auto start = Clock::now();
    const std::optional<Target> target = ParseUrl(url);
    if (!target) {
        std::fprintf(stderr,
                     "bench_fleet: not an address of the form http://A.B.C.D:PORT/PATH: %s\n",
                     url.c_str());
        return 2;
    }
    Fleet fleet(*target, clients, filesPerSession);
    const Figures figures = fleet.Run(true, start + std::chrono::seconds(seconds),
                                      start + std::chrono::seconds(seconds + 120));
    const auto line = [&](const char* name, Step step) {
        const std::vector<double>& l = figures.latency.at(step);
        std::printf("  %-14s %8zu answers  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms\n", name,
                    l.size(), 1000 * Percentile(l, 0.5), 1000 * Percentile(l, 0.99),
                    1000 * Percentile(l, 1.0));
    };
    std::printf("%d clients for %.1f s against %s\n", clients,
                Seconds(figures.ended - figures.began), url.c_str());
    if (figures.latency.count(Step::Check) != 0) line("kind 1 (check)", Step::Check);
    if (figures.latency.count(Step::List) != 0) line("kind 6 (list)", Step::List);
    if (figures.latency.count(Step::Range) != 0) line("kind 7 (range)", Step::Range);
    if (figures.latency.count(Step::File) != 0) line("kind 8 (file)", Step::File);
    // The rate is of the requests answered; the failed ones are counted apart.
    std::printf("  requests %lld (%.0f/s), file answers %lld (%.1f MB/s), failed %lld\n",
                figures.requests,
                figures.Rate(static_cast<double>(figures.requests - figures.failed)),
                figures.fileAnswers, figures.Rate(figures.fileBytes / 1e6), figures.failed);
    PrintFailures(figures);
    return figures.failed == 0 ? 0 : 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: bench_fleet\n"
                 "       bench_fleet --url URL [--clients C] [--duration SECONDS] [--files N]\n"
                 "       bench_fleet --write-repo DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    RaiseDescriptorLimit();
    std::string url;
    int clients = 200;
    int seconds = 20;
    int files = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (name == "--write-repo") {
            WriteRepository(value);
            return 0;
        }
        if (name == "--url") {
            url = value;
        } else if (name == "--clients") {
            clients = std::atoi(value.c_str());
        } else if (name == "--duration") {
            seconds = std::atoi(value.c_str());
        } else if (name == "--files") {
            files = std::atoi(value.c_str());
        } else {
            return Usage();
        }
    }
    if (clients <= 0 || seconds <= 0 || files < 0) return Usage();
    return url.empty() ? Table() : Sustained(url, clients, seconds, files);
}
