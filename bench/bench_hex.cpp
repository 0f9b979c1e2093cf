// The reference server's hexadecimal text of a packed file ("FILE"): its own encoder against
// OpenSSL's OPENSSL_buf2hexstr_ex, which writes the same uppercase text, on the same archive of
// 32 MiB (the size of bench_fleet's large ones), a block of 1 MiB at a time as the server reads its
// spool. Each pass writes into a text allocated and zeroed before its clock starts, as the server
// allocates it, so only the encoding is timed.
//
//   bench_hex [--rounds N]
//
// The first pass of each is its cold figure, the first use of its code in this process (the
// server's runs first). Then N rounds (default 21) alternate which of the two goes first; their
// medians are the warm figures. Wall time, and the thread's CPU time, which other work on the
// machine disturbs less.

#include <openssl/crypto.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ArchiveCache.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kArchiveBytes = std::size_t{32} << 20;
constexpr std::size_t kBlock = std::size_t{1} << 20;

using Encoder = void (*)(const std::uint8_t* bytes, std::size_t size, char* out);

// OPENSSL_buf2hexstr_ex ends its text with a NUL: the first digit of the next block, or the
// terminator of the string after the last.
void OpenSslHex(const std::uint8_t* bytes, std::size_t size, char* out) {
    OPENSSL_buf2hexstr_ex(out, 2 * size + 1, nullptr, bytes, size, '\0');
}

// BenchSupport.h has one too, but it needs the server's executable, which this program does not.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t half = v.size() / 2;
    return v.size() % 2 != 0 ? v[half] : (v[half - 1] + v[half]) / 2;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Pass {
    double wallMBps = 0;  // archive bytes a second, 1e6 to the MB
    double cpuMBps = 0;
    std::string text;
};

Pass Encode(Encoder encoder, const std::vector<std::uint8_t>& archive) {
    Pass pass;
    pass.text.assign(2 * archive.size(), '\0');
    const double cpu = ThreadCpuSeconds();
    const auto start = Clock::now();
    for (std::size_t offset = 0; offset < archive.size(); offset += kBlock) {
        encoder(archive.data() + offset, std::min(kBlock, archive.size() - offset),
                pass.text.data() + 2 * offset);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpuSeconds = ThreadCpuSeconds() - cpu;
    pass.wallMBps = static_cast<double>(archive.size()) / 1e6 / wall;
    pass.cpuMBps = static_cast<double>(archive.size()) / 1e6 / cpuSeconds;
    return pass;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 21;
    if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
        rounds = std::atoi(argv[2]);
    } else if (argc != 1) {
        rounds = 0;
    }
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: bench_hex [--rounds N]\n");
        return 2;
    }
    // Random bytes, as a deflated archive is.
    std::vector<std::uint8_t> archive(kArchiveBytes);
    std::mt19937_64 random(1);
    for (std::size_t i = 0; i < archive.size(); i += 8) {
        const std::uint64_t r = random();
        std::memcpy(archive.data() + i, &r, 8);
    }

    const struct {
        const char* name;
        Encoder encoder;
    } encoders[] = {{"server's EncodeHex", EncodeHex}, {"OPENSSL_buf2hexstr_ex", OpenSslHex}};
    Pass cold[2];
    for (int e = 0; e < 2; ++e) cold[e] = Encode(encoders[e].encoder, archive);
    if (cold[0].text != cold[1].text) {
        std::fprintf(stderr, "bench_hex: the two encoders wrote different texts\n");
        return 1;
    }
    std::vector<double> wall[2], cpu[2];
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            const int e = (round + k) % 2;
            const Pass pass = Encode(encoders[e].encoder, archive);
            wall[e].push_back(pass.wallMBps);
            cpu[e].push_back(pass.cpuMBps);
        }
    }

    std::printf(
        "%zu MiB archive into %zu MiB of uppercase hex text, %zu KiB at a time; MB/s of "
        "archive bytes\n",
        kArchiveBytes >> 20, kArchiveBytes >> 19, kBlock >> 10);
    std::printf("%-22s %11s %11s %11s %11s\n", "", "cold wall", "cold CPU", "warm wall",
                "warm CPU");
    for (int e = 0; e < 2; ++e) {
        std::printf("%-22s %11.0f %11.0f %11.0f %11.0f\n", encoders[e].name, cold[e].wallMBps,
                    cold[e].cpuMBps, Median(wall[e]), Median(cpu[e]));
    }
    std::printf(
        "OpenSSL / server: %.2fx cold wall, %.2fx warm wall, %.2fx warm CPU (above 1: OpenSSL "
        "faster)\nwarm: medians of %d rounds in this process, alternating which goes first\n",
        cold[1].wallMBps / cold[0].wallMBps, Median(wall[1]) / Median(wall[0]),
        Median(cpu[1]) / Median(cpu[0]), rounds);
    return 0;
}
