#pragma once

// What the benchmarks that talk to the reference server share: sample files, a repository, the
// server as a child process, and measuring in a child process of its own.

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace talvik {

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t half = v.size() / 2;
    return v.size() % 2 != 0 ? v[half] : (v[half - 1] + v[half]) / 2;
}

// Random bytes first, then text: deflate leaves the random part as it is and shrinks the text to
// almost nothing, so the archive is about the size of the random part (half the file unless
// `randomBytes` says otherwise).
inline void WriteSample(const fs::path& path, std::size_t size, std::uint64_t seed,
                        std::size_t randomBytes = SIZE_MAX) {
    if (randomBytes == SIZE_MAX) randomBytes = size / 2;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(seed);
    std::vector<char> block(1 << 20);
    for (std::size_t written = 0; written < size; written += block.size()) {
        const bool random = written < randomBytes;
        for (std::size_t i = 0; i < block.size(); i += 8) {
            const std::uint64_t r = rng();
            for (int k = 0; k < 8; ++k) {
                block[i + k] = random ? static_cast<char>(r >> (8 * k))
                                      : "SCADA tag value 0123456789\n"[(i + k) % 27];
            }
        }
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min(block.size(), size - written)));
    }
}

// Removes `dir` also when the program ends through exit(), as it does when the server does not
// start, so that a failed run leaves no gigabytes behind. Children leave through _exit or exec.
inline void RemoveAtExit(const fs::path& dir) {
    static fs::path removed;
    removed = dir;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(removed, ignored);
    });
}

// The folder of update `update` in a repository, with its meta file.
inline void WriteMeta(const fs::path& update) {
    fs::create_directories(update);
    std::ofstream(update / "meta") << "date=2026-12-01 10:00:00\ndescription=bench\n";
}

// The reference server serving `repo` on a free port of 127.0.0.1, stopped with the object.
// `command`, when given, starts it instead of the server's executable; it must print the line
// the executable prints, "listening on ADDRESS:PORT".
struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
    explicit ServerProcess(const fs::path& repo, std::vector<std::string> command = {}) {
        if (command.empty()) command = {SERVER_EXE, "--repo", repo.string(), "--port", "0"};
        std::vector<char*> argv;
        for (std::string& word : command) argv.push_back(word.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) std::exit(1);
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        port = std::atoi(line.substr(line.rfind(':') + 1).c_str());
        if (port <= 0) {
            std::fprintf(stderr, "the reference server did not start\n");
            std::exit(1);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/update/"; }
};

// POSTs `body` as the client does and lets the answer go as it arrives, so that even a 4 GiB
// answer costs no memory here; the bytes received, or -1 when the exchange failed.
inline long long PostDiscarding(const std::string& url, const std::string& body) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return -1;
    long long received = 0;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    using Write = std::size_t (*)(char*, std::size_t, std::size_t, void*);
    const Write count = [](char*, std::size_t size, std::size_t n, void* total) {
        *static_cast<long long*>(total) += static_cast<long long>(size * n);
        return size * n;
    };
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return result == CURLE_OK ? received : -1;
}

// A repository whose update 2 holds one large file whose archive is about `megabytes`, an older
// version of that file, and an installation directory to put the older one into before each run.
// The file is random bytes as many as the archive should hold, then as much text again, which
// deflate shrinks to almost nothing; it stays below 2 GiB, the most the server serves, so the
// largest archives come from random bytes alone. Both files are written a block at a time, so
// a 2 GiB archive costs no memory here.
struct LargeArchiveSetup {
    static constexpr const char* kFileRequest =
        R"({"requestKey":"3","idVersion":"2","IndexFile":"1"})";
    static constexpr std::uint64_t kMostFileBytes = (std::uint64_t{2} << 30) - 1;
    fs::path repo, install, old;
    std::uint64_t fileBytes;
    LargeArchiveSetup(const fs::path& dir, std::size_t megabytes)
        : repo(dir / "repo"),
          install(dir / "install"),
          old(dir / "old.bin"),
          fileBytes(std::min(std::uint64_t{megabytes} << 21, kMostFileBytes)) {
        const std::uint64_t randomBytes = std::min(std::uint64_t{megabytes} << 20, fileBytes);
        WriteMeta(repo / "2");
        WriteSample(repo / "2/files/bin/big.bin", fileBytes, 2, randomBytes);
        WriteSample(old, fileBytes, 1, randomBytes);
        fs::create_directories(install / "bin");
    }
    fs::path Installed() const { return install / "bin/big.bin"; }
    void RestoreOld() const {
        fs::copy_file(old, Installed(), fs::copy_options::overwrite_existing);
    }
    // The server packs the file at its first request; keep that out of the figures.
    static void LetTheServerPack(const ServerProcess& server) {
        if (PostDiscarding(server.Url(), kFileRequest) < 0) {
            std::fprintf(stderr, "the reference server did not serve the file\n");
            std::exit(1);
        }
    }
};

// Runs `work` in a child process, which hands its figures back through a pipe, so that the peak
// resident set measured is the work's own.
struct ChildResult {
    std::vector<double> values;
    double peakMiB = 0;
};
inline ChildResult InChild(const std::function<std::vector<double>()>& work) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::vector<double> values = work();
        const std::size_t n = values.size();
        if (write(fds[1], &n, sizeof n) < 0 ||
            write(fds[1], values.data(), n * sizeof(double)) < 0) {
            _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    ChildResult result;
    std::size_t n = 0;
    if (read(fds[0], &n, sizeof n) == sizeof n) {
        result.values.resize(n);
        if (read(fds[0], result.values.data(), n * sizeof(double)) < 0) result.values.clear();
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    result.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024;
    return result;
}

// A run of a program in a process of its own. For this program it is started again from its
// executable: a fork of this process would inherit its mapped and touched memory, and its first
// run would not be a first run.
struct FreshRun {
    bool succeeded = false;  // exit status 0
    std::string output;      // what it wrote to its standard output
    double seconds = 0;      // from before its start to after its exit, as seen from here
    double peakMiB = 0;      // its peak resident set
};
inline FreshRun RunFresh(const std::vector<std::string>& args,
                         const std::string& program = "/proc/self/exe") {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    FreshRun run;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = Seconds(Clock::now() - start);
    run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024;
    return run;
}

// This process's peak resident set so far (VmHWM), in MiB.
inline double PeakResidentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
    }
    return 0;
}

// Lowers the peak to the present resident set, so that a later peak is that of the work that
// follows. Without it (an old kernel) a later peak is still at least the earlier one.
inline bool ResetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace bench

}  // namespace talvik
