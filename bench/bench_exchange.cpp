// One file answer carrying a large archive, served by the reference server on 127.0.0.1: the time
// from post to filled record and the peak memory of this process, beside curl fetching the same
// answer in the same run.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "protocol/JsonAnswer.h"
#include "protocol/Messages.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Half random bytes, half text: a realistic mix for deflate.
void WriteSample(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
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

struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
    ~ServerProcess() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

void StartServer(ServerProcess& server, const fs::path& repo) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    server.pid = fork();
    if (server.pid == 0) {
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
    server.port = std::atoi(line.substr(line.rfind(':') + 1).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const fs::path dir = fs::temp_directory_path() / ("talvik-bench-exchange-" +
                                                      std::to_string(getpid()));
    const fs::path repo = dir / "repo";
    // Half random, half text: the archive comes out at about `megabytes`.
    WriteSample(repo / "1/files/bin/big.bin", 2 * (megabytes << 20));
    std::ofstream(repo / "1/meta") << "date=2026-12-01 10:00:00\ndescription=bench\n";

    ServerProcess server;
    StartServer(server, repo);
    if (server.port <= 0) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/update/";
    const std::string body = R"({"requestKey":"3","idVersion":"1","IndexFile":"1"})";

    HttpClient client;
    Bytes answer;
    structResponse record;
    auto fetch = [&] {
        RequestAnswerFileIdxJsonData message(1, 1, &record);
        client.Post(url, body, answer, JsonAnswer::RequiredPadding());
        CheckAnswer(message,
                    std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()),
                    answer.capacity() - answer.size());
    };
    fetch();  // the server packs the file once and keeps it
    const long rssBefore = PeakRssKiB();

    std::vector<double> client_s, curl_s;
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        fetch();
        client_s.push_back(Seconds(Clock::now() - t0));
        if (!record.packVerified) std::fprintf(stderr, "answer did not verify\n");

        const std::string curl = "curl -s -o /dev/null -H 'Content-Type: application/json' -d '" +
                                 body + "' " + url;
        t0 = Clock::now();
        if (std::system(curl.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
        curl_s.push_back(Seconds(Clock::now() - t0));
    }
    const double archiveMiB = static_cast<double>(record.fileData.size()) / (1 << 20);
    const double peakMiB = static_cast<double>(PeakRssKiB()) / 1024;
    std::printf("exchange: file answer of %.1f MiB archive (%.1f MiB of hex) from 127.0.0.1\n",
                archiveMiB, static_cast<double>(answer.size()) / (1 << 20));
    std::printf("  post to filled record (median of 5): %.3f s\n", Median(client_s));
    std::printf("  curl fetching the same answer:       %.3f s   ratio %.2fx\n", Median(curl_s),
                Median(client_s) / Median(curl_s));
    std::printf("  peak RSS of this process: %.0f MiB = %.2fx the archive (after warm-up %.0f MiB)"
                "   target <= 3.5x\n",
                peakMiB, peakMiB / archiveMiB, static_cast<double>(rssBefore) / 1024);
    fs::remove_all(dir);
    return 0;
}
