// Reading one large file answer: the parse alone, and the whole read (parse, MD5 of the text,
// hex decoding) into a reused record, with the process's peak memory against the archive size.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/FileAnswer.h"
#include "protocol/HexPayload.h"
#include "protocol/JsonAnswer.h"
#include "protocol/Messages.h"

using namespace talvik;

namespace {

constexpr std::size_t kArchiveBytes = std::size_t{100} << 20;
constexpr int kRuns = 5;

double PeakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

template <typename Fn>
double MedianSeconds(Fn&& fn) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[kRuns / 2];
}

void Append(Bytes& buffer, std::string_view text) {
    buffer.insert(buffer.end(), text.begin(), text.end());
}

}  // namespace

int main() {
    const double archiveMiB = static_cast<double>(kArchiveBytes) / (1 << 20);
    const std::string placeholder(32, '0');

    // The answer is written straight into one padded buffer, as the HTTP client receives it;
    // the transport sum is filled in once the hex text exists.
    Bytes answer;
    answer.reserve(2 * kArchiveBytes + 256 + JsonAnswer::RequiredPadding());
    Append(answer, R"({"answerKey":"3","nameApp":"a^b.bin","MD5_PACK":")");
    const std::size_t packSumAt = answer.size();
    Append(answer, placeholder + R"(","MD5":")" + placeholder + R"(","FILE":")");
    const std::size_t hexAt = answer.size();
    answer.resize(hexAt + 2 * kArchiveBytes);
    static const char digits[] = "0123456789ABCDEF";
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < kArchiveBytes; ++i) {
        state = state * 1103515245u + 12345u;
        const unsigned byte = state >> 24;
        answer[hexAt + 2 * i] = static_cast<std::uint8_t>(digits[byte >> 4]);
        answer[hexAt + 2 * i + 1] = static_cast<std::uint8_t>(digits[byte & 15]);
    }
    const std::string_view hex(reinterpret_cast<const char*>(answer.data()) + hexAt,
                               2 * kArchiveBytes);
    const std::string packSum = Md5OfText(hex);
    std::memcpy(answer.data() + packSumAt, packSum.data(), packSum.size());
    Append(answer, R"("})");
    const std::size_t textSize = answer.size();
    answer.resize(textSize + JsonAnswer::RequiredPadding(), ' ');

    const std::string_view text(reinterpret_cast<const char*>(answer.data()), textSize);
    const std::size_t spare = answer.size() - textSize;
    const double textMiB = static_cast<double>(textSize) / (1 << 20);
    std::printf("answer text: %.1f MiB (archive %.0f MiB), peak RSS so far %.0f MiB\n", textMiB,
                archiveMiB, PeakRssMiB());

    bool parsed = true;
    const double parseSeconds = MedianSeconds([&] {
        JsonAnswer json;
        parsed = parsed && json.Parse(text, spare);
    });
    std::printf("%-28s median %7.1f ms  %8.1f MiB/s of answer text%s\n", "JsonAnswer::Parse",
                parseSeconds * 1e3, textMiB / parseSeconds, parsed ? "" : "  (PARSE FAILED)");
    std::printf("  peak RSS %.0f MiB = %.2f x archive\n", PeakRssMiB(), PeakRssMiB() / archiveMiB);

    // The two halves of the file reading that run side by side for a large archive.
    std::string sum;
    const double md5Seconds = MedianSeconds([&] { sum = Md5OfText(hex); });
    Bytes decoded;
    const double decodeSeconds = MedianSeconds([&] { DecodeHexPayload(hex, decoded); });
    std::printf("%-28s median %7.1f ms  %8.1f MiB/s\n", "Md5OfText alone", md5Seconds * 1e3,
                textMiB / md5Seconds);
    std::printf("%-28s median %7.1f ms  %8.1f MiB/s (reused buffer)\n", "DecodeHexPayload alone",
                decodeSeconds * 1e3, textMiB / decodeSeconds);
    decoded = Bytes();

    // The archive's bytes are counted, not kept: the client stages them as they come.
    struct CountedArchive : ArchiveSink {
        void Begin(const std::string&, const std::string&) override {}
        void Write(const std::uint8_t*, std::size_t size) override { bytes += size; }
        void End() override {}
        std::uint64_t bytes = 0;
    };
    structResponse response;
    std::uint64_t archiveBytes = 0;
    const double readSeconds = MedianSeconds([&] {
        RequestAnswerFileIdxJsonData message(1, 1, &response);
        CountedArchive archive;
        CheckFileAnswer(message, text, archive);
        archiveBytes = archive.bytes;
    });
    const bool ok =
        response.packVerified && archiveBytes == kArchiveBytes && response.nameApp == "a\\b.bin";
    std::printf("%-28s median %7.1f ms  %8.1f MiB/s of answer text%s\n",
                "FileAnswerReading, kind 3", readSeconds * 1e3, textMiB / readSeconds,
                ok ? "" : "  (WRONG RESULT)");
    std::printf("  peak RSS %.0f MiB = %.2f x archive (the text held by this benchmark 2x)\n",
                PeakRssMiB(), PeakRssMiB() / archiveMiB);
    return parsed && ok ? 0 : 1;
}
