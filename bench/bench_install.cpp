// Figures for the installation path: hex decoding, the text MD5 against raw libcrypto, and
// installing an archive against Info-ZIP's unzip.

#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/ZipBuilder.h"
#include "install/Installer.h"
#include "platform/Md5.h"
#include "protocol/HexPayload.h"

using namespace talvik;

namespace fs = std::filesystem;

namespace {

// Odd, so that the sorted times have one true middle: for 5 runs, index 5 / 2 = 2, the third
// smallest. An even count would give the upper of the two middle times.
constexpr int kRuns = 5;
constexpr double kMB = 1e6;

// Median seconds of kRuns calls of `run`; `prepare` runs untimed before each.
double MedianSeconds(const std::function<void()>& run, const std::function<void()>& prepare = {}) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        // Runs before the clock starts; the default, an empty function, tests false and is
        // skipped.
        if (prepare) prepare();
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[kRuns / 2];
}

// Fills whole 8-byte words, so a size that is no multiple of 8 ends in up to 7 zero bytes. The
// same seed gives the same bytes in each execution.
std::string RandomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(&bytes[i], &word, 8);
    }
    return bytes;
}

std::string TextBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string text;
    // The loop stops at the first line to reach `size`. A line has at most 54 characters, so the
    // overshoot fits in the 128 spare bytes, and resize() then cuts it off.
    text.reserve(size + 128);
    while (text.size() < size) {
        text += "2024-05-17 12:" + std::to_string(random() % 60) + ":" +
                std::to_string(random() % 60) + " channel " + std::to_string(random() % 4096) +
                " value " + std::to_string(random() % 100000) + " state OK\n";
    }
    text.resize(size);
    return text;
}

void WriteWhole(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

void BenchPayload() {
    const std::size_t textBytes = 128u << 20;
    const std::string raw = RandomBytes(textBytes / 2, 1);
    std::string hex(textBytes, '\0');
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Unsigned, as a negative char would index before the table. Byte 0xAF gives 0xAF >> 4 =
        // 10, 'A', and 0xAF & 15 = 15, 'F'.
        const auto b = static_cast<unsigned char>(raw[i]);
        hex[2 * i] = kDigits[b >> 4];
        hex[2 * i + 1] = kDigits[b & 15];
    }
    // Rates count the hex text, not the bytes decoded from it: 128 MiB is 134.2 MB of text for
    // half as many bytes.
    const double mb = static_cast<double>(hex.size()) / kMB;
    std::printf("payload: %zu MiB of uppercase hex text, median of %d runs (MB = 10^6 bytes)\n",
                hex.size() >> 20, kRuns);

    Bytes reused;
    // An untimed first call, so that the timed ones all find a buffer that has been decoded into
    // before.
    DecodeHexPayload(hex, reused);
    const double reusedSeconds = MedianSeconds([&] { DecodeHexPayload(hex, reused); });
    // Holds each result past the end of its run; the untimed clear() then frees it, which keeps
    // the release out of the figure.
    std::vector<Bytes> fresh;
    const double freshSeconds =
        MedianSeconds([&] { fresh.push_back(DecodeHexPayload(hex)); }, [&] { fresh.clear(); });
    const bool decodedRight =
        std::equal(reused.begin(), reused.end(), raw.begin(),
                   [](std::uint8_t a, char b) { return a == std::uint8_t(b); });
    std::printf("  DecodeHexPayload, reused buffer: %8.0f MB/s   (target >= 1000 MB/s)%s\n",
                mb / reusedSeconds, decodedRight ? "" : "  WRONG RESULT");
    std::printf("  DecodeHexPayload, fresh buffer:  %8.0f MB/s   (target >= 1000 MB/s)\n",
                mb / freshSeconds);

    std::string textSum;
    const double textSeconds = MedianSeconds([&] { textSum = Md5OfText(hex); });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const double rawSeconds = MedianSeconds(
        [&] { EVP_Digest(hex.data(), hex.size(), digest, &digestLength, EVP_md5(), nullptr); });
    // Uppercase digits, because the comparison with Md5OfText's result below is case-sensitive.
    std::string rawSum;
    for (unsigned int i = 0; i < digestLength; ++i) {
        rawSum += kDigits[digest[i] >> 4];
        rawSum += kDigits[digest[i] & 15];
    }
    std::printf("  Md5OfText:                       %8.0f MB/s\n", mb / textSeconds);
    std::printf("  raw libcrypto MD5:               %8.0f MB/s\n", mb / rawSeconds);
    std::printf("  Md5OfText / raw MD5 time:        %8.3f x     (target <= 1.15 x)%s\n",
                textSeconds / rawSeconds, textSum == rawSum ? "" : "  WRONG RESULT");
}

// Both contenders replace the same older file, but InstallFile gets the archive from memory while
// unzip reads it from disk. Distinct seeds make the old and new contents differ at equal size.
void BenchInstall() {
    const std::size_t half = 32u << 20;
    const std::string contents = RandomBytes(half, 2) + TextBytes(half, 3);
    const std::string older = RandomBytes(half, 4) + TextBytes(half, 5);
    const Bytes zip = ZipBuilder().File("Talvik.dll", contents).Build();

    // A writable array, since mkdtemp puts the chosen name in place of the X characters.
    char pattern[] = "/tmp/talvik-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return;
    }
    const fs::path work = pattern;
    const fs::path installation = work / "install";
    fs::create_directory(installation);
    const fs::path archivePath = work / "update.zip";
    WriteWhole(archivePath, std::string(zip.begin(), zip.end()));
    const fs::path target = installation / "Talvik.dll";

    std::printf(
        "install: %.0f MB file (half random, half text) in a %.0f MB zip, over an older "
        "file of the same size, median of %d runs\n",
        static_cast<double>(contents.size()) / kMB, static_cast<double>(zip.size()) / kMB, kRuns);

    // The sum of the unpacked file, not of the zip, taken outside the timed runs.
    const std::string md5 = Md5OfBytes(contents.data(), contents.size());
    resultUpdate result = resultError;
    const double installSeconds =
        MedianSeconds([&] { result = InstallFile("Talvik.dll", md5, zip, installation); },
                      [&] { WriteWhole(target, older); });
    std::printf("  InstallFile:        %8.3f s%s\n", installSeconds,
                result == resultUpdated ? "" : "  FAILED");

    if (std::system("command -v unzip >/dev/null 2>&1") != 0) {
        std::printf("  unzip: not found\n");
    } else {
        // Without -o unzip would stop to ask before overwriting the older file.
        const std::string command =
            "unzip -o -q '" + archivePath.string() + "' -d '" + installation.string() + "'";
        int status = 0;
        // This time includes starting a shell and the unzip process, which InstallFile's does not.
        const double unzipSeconds = MedianSeconds([&] { status = std::system(command.c_str()); },
                                                  [&] { WriteWhole(target, older); });
        std::printf("  unzip -o -q:        %8.3f s%s\n", unzipSeconds,
                    status == 0 ? "" : "  FAILED");
        std::printf("  InstallFile / unzip: %7.3f x     (target <= 1.3 x)\n",
                    installSeconds / unzipSeconds);
    }
    // With an error code remove_all reports a failed removal there instead of throwing, after the
    // figures are already printed.
    std::error_code ignored;
    fs::remove_all(work, ignored);
}

}  // namespace

// Targets are only printed: a missed one, or a run marked FAILED, leaves the exit status at 0.
int main() {
    BenchPayload();
    BenchInstall();
    return 0;
}
