// One file answer carrying a large archive, served by the reference server on 127.0.0.1: the time
// from post to filled record and the peak memory of the client's exchange, beside the curl tool
// fetching the same answer in the same run. Every run of either is a fresh process (cold), the
// first one counted; the two take turns. The server packs the file once before the first run.
//
//   bench_exchange [SIZE_MB] [--runs N]     default 100 MB, 5 runs

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "platform/HttpClient.h"
#include "protocol/FileAnswer.h"
#include "protocol/JsonAnswer.h"
#include "protocol/Messages.h"

using namespace talvik;

using namespace bench;

namespace {

constexpr const char* kBody = R"({"requestKey":"3","idVersion":"1","IndexFile":"1"})";

// The measured process: one post to a filled record, read as the reader thread reads a file
// answer, its archive's bytes counted instead of staged. Prints "RESULT", whether the answer
// verified (1 or 0), the seconds, and the answer's bytes.
int Fetch(const std::string& url) {
    struct Counted : ArchiveSink, AnswerSink {
        explicit Counted(RequestAnswerFileIdxJsonData& message) : reading(message, *this) {}
        void Begin(const std::string&, const std::string&) override {}
        void Write(const std::uint8_t*, std::size_t) override {}
        void End() override {}
        bool Take(std::string_view piece) override {
            answerBytes += piece.size();
            return reading.Feed(piece);
        }
        std::string Refusal() const override { return reading.Refusal(); }
        FileAnswerReading reading;
        std::size_t answerBytes = 0;
    };
    HttpClient client;
    structResponse record;
    RequestAnswerFileIdxJsonData message(1, 1, &record);
    Counted counted(message);
    bool verified = false;
    const auto t0 = Clock::now();
    try {
        counted.reading.Finish(client.Post(url, kBody, counted));
        verified = record.packVerified;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exchange: %s\n", e.what());
    }
    const double seconds = Seconds(Clock::now() - t0);
    std::printf("RESULT %d %.6f %zu\n", verified ? 1 : 0, seconds, counted.answerBytes);
    return 0;
}

struct Side {
    std::vector<double> inside, process, peakMiB;
};

double Largest(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--fetch") return Fetch(args[1]);
    std::size_t megabytes = 100;
    int runs = 5;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--runs" && i + 1 < args.size()) {
            runs = std::max(1, std::atoi(args[++i].c_str()));
        } else {
            megabytes = std::strtoul(args[i].c_str(), nullptr, 10);
        }
    }
    const fs::path dir =
        fs::temp_directory_path() / ("talvik-bench-exchange-" + std::to_string(getpid()));
    RemoveAtExit(dir);
    const fs::path repo = dir / "repo";
    // Half random, half text: the archive comes out at about `megabytes`.
    WriteMeta(repo / "1");
    WriteSample(repo / "1/files/bin/big.bin", 2 * (megabytes << 20), 42);

    ServerProcess server(repo);
    const std::string url = server.Url();
    if (PostDiscarding(url, kBody) < 0) {
        std::fprintf(stderr, "the reference server did not serve the file\n");
        return 1;
    }

    Side client, curl;
    double answerBytes = 0;
    int failed = 0;
    auto runClient = [&] {
        const FreshRun run = RunFresh({"--fetch", url});
        std::istringstream in(
            run.output.substr(std::min(run.output.rfind("RESULT"), run.output.size())));
        std::string word;
        int verified = 0;
        double seconds = 0;
        if (!run.succeeded || !(in >> word >> verified >> seconds >> answerBytes) || !verified) {
            ++failed;
            std::fprintf(stderr, "the client's exchange failed\n");
            return;
        }
        client.inside.push_back(seconds);
        client.process.push_back(run.seconds);
        client.peakMiB.push_back(run.peakMiB);
    };
    auto runCurl = [&] {
        const FreshRun run = RunFresh({"-s", "-f", "-o", "/dev/null", "-H",
                                       "Content-Type: application/json", "-d", kBody, url},
                                      "curl");
        if (!run.succeeded) {
            ++failed;
            std::fprintf(stderr, "curl failed\n");
            return;
        }
        curl.process.push_back(run.seconds);
        curl.peakMiB.push_back(run.peakMiB);
    };
    for (int i = 0; i < runs; ++i) {
        if (i % 2 == 0) {
            runClient();
            runCurl();
        } else {
            runCurl();
            runClient();
        }
    }
    fs::remove_all(dir);
    if (client.process.empty() || curl.process.empty()) return 1;

    const double archiveMiB = answerBytes / 2 / (1 << 20);
    const double peakMiB = Largest(client.peakMiB);
    std::printf(
        "exchange: file answer of %.1f MiB archive (%.1f MiB of hex) from 127.0.0.1; %d runs of "
        "each side, every run a fresh process (cold), the first counted%s\n",
        archiveMiB, answerBytes / (1 << 20), runs, failed ? "; SOME RUNS FAILED" : "");
    std::printf("  post to filled record, inside the client process: first %.3f s, median %.3f s\n",
                client.inside.front(), Median(client.inside));
    std::printf("  client process, start to exit:  first %.3f s, median %.3f s\n",
                client.process.front(), Median(client.process));
    std::printf(
        "  curl process, start to exit:    first %.3f s, median %.3f s   client / curl %.2fx "
        "(medians)\n",
        curl.process.front(), Median(curl.process), Median(client.process) / Median(curl.process));
    std::printf(
        "  peak RSS of the client process: %.0f MiB = %.2fx the archive (largest of the runs; "
        "target <= 3.5x); of curl %.0f MiB\n",
        peakMiB, peakMiB / archiveMiB, Largest(curl.peakMiB));
    return failed ? 1 : 0;
}
