#pragma once

// What the benchmarks that talk to the reference server share: sample files, a repository, the
// server as a child process, and measuring in a child process of its own.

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

#include "platform/HttpClient.h"

namespace talvik {

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Half random bytes, half text: deflate leaves the first half as it is and shrinks the second to
// almost nothing, so the archive is about half the file.
inline void WriteSample(const fs::path& path, std::size_t size, std::uint64_t seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(seed);
    std::vector<char> block(1 << 20);
    for (std::size_t written = 0; written < size; written += block.size()) {
        const bool random = written < size / 2;
        for (std::size_t i = 0; i < block.size(); i += 8) {
            const std::uint64_t r = rng();
            for (int k = 0; k < 8; ++k) {
                block[i + k] = random ? static_cast<char>(r >> (8 * k))
                                      : "SCADA tag value 0123456789\n"[(i + k) % 27];
            }
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// The folder of update `update` in a repository, with its meta file.
inline void WriteMeta(const fs::path& update) {
    fs::create_directories(update);
    std::ofstream(update / "meta") << "date=2026-12-01 10:00:00\ndescription=bench\n";
}

// The reference server serving `repo` on a free port of 127.0.0.1, stopped with the object.
struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
    explicit ServerProcess(const fs::path& repo) {
        int fds[2];
        if (pipe(fds) != 0) std::exit(1);
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            execl(SERVER_EXE, SERVER_EXE, "--repo", repo.c_str(), "--port", "0", nullptr);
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

// A repository whose update 2 holds one large file (its archive is about `megabytes`), an older
// version of that file, and an installation directory to put the older one into before each run.
struct LargeArchiveSetup {
    static constexpr const char* kFileRequest =
        R"({"requestKey":"3","idVersion":"2","IndexFile":"1"})";
    fs::path repo, install, old;
    LargeArchiveSetup(const fs::path& dir, std::size_t megabytes)
        : repo(dir / "repo"), install(dir / "install"), old(dir / "old.bin") {
        const std::size_t fileBytes = 2 * (megabytes << 20);
        WriteMeta(repo / "2");
        WriteSample(repo / "2/files/bin/big.bin", fileBytes, 2);
        WriteSample(old, fileBytes, 1);
        fs::create_directories(install / "bin");
    }
    void RestoreOld() const {
        fs::copy_file(old, install / "bin/big.bin", fs::copy_options::overwrite_existing);
    }
    // The server packs the file at its first request; keep that out of the figures.
    static void LetTheServerPack(const ServerProcess& server) {
        HttpClient client;
        Bytes answer;
        client.Post(server.Url(), kFileRequest, answer, 64);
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

}  // namespace bench

}  // namespace talvik
