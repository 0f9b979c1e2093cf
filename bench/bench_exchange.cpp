// One file answer carrying a large archive, served by the reference server on 127.0.0.1: the time
// from post to filled record and the peak memory of this process, beside curl fetching the same
// answer in the same run.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "platform/HttpClient.h"
#include "protocol/JsonAnswer.h"
#include "protocol/Messages.h"

using namespace talvik;

using namespace bench;

namespace {

long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const fs::path dir =
        fs::temp_directory_path() / ("talvik-bench-exchange-" + std::to_string(getpid()));
    const fs::path repo = dir / "repo";
    // Half random, half text: the archive comes out at about `megabytes`.
    WriteMeta(repo / "1");
    WriteSample(repo / "1/files/bin/big.bin", 2 * (megabytes << 20), 42);

    ServerProcess server(repo);
    const std::string url = server.Url();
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

        const std::string curl =
            "curl -s -o /dev/null -H 'Content-Type: application/json' -d '" + body + "' " + url;
        t0 = Clock::now();
        if (std::system(curl.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
        curl_s.push_back(Seconds(Clock::now() - t0));
    }
    const double archiveMiB = static_cast<double>(record.fileBytes) / (1 << 20);
    const double peakMiB = static_cast<double>(PeakRssKiB()) / 1024;
    std::printf("exchange: file answer of %.1f MiB archive (%.1f MiB of hex) from 127.0.0.1\n",
                archiveMiB, static_cast<double>(answer.size()) / (1 << 20));
    std::printf("  post to filled record (median of 5): %.3f s\n", Median(client_s));
    std::printf("  curl fetching the same answer:       %.3f s   ratio %.2fx\n", Median(curl_s),
                Median(client_s) / Median(curl_s));
    std::printf(
        "  peak RSS of this process: %.0f MiB = %.2fx the archive (after warm-up %.0f MiB)"
        "   target <= 3.5x\n",
        peakMiB, peakMiB / archiveMiB, static_cast<double>(rssBefore) / 1024);
    fs::remove_all(dir);
    return 0;
}
