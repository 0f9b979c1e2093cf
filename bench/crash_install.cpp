// Kills an installation with SIGKILL at random moments and checks that every file is either its
// old or its new version afterwards, never truncated or mixed, and that the clean-up of the next
// start leaves no temporary behind.
//
//   crash_install [--runs N] [--files K] [--mib M] [--dir PATH] [--seed S]

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "../tests/support/CrashInstall.h"

using namespace talvik;

namespace {

struct Options {
    int runs = 200;
    int files = 6;
    int mib = 8;
    std::string dir;
    std::uint64_t seed = 0;
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: crash_install [--runs N] [--files K] [--mib M] [--dir PATH] [--seed S]\n");
    std::exit(2);
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) Usage();
        const char* value = argv[++i];
        if (arg == "--runs") {
            o.runs = std::atoi(value);
        } else if (arg == "--files") {
            o.files = std::atoi(value);
        } else if (arg == "--mib") {
            o.mib = std::atoi(value);
        } else if (arg == "--dir") {
            o.dir = value;
        } else if (arg == "--seed") {
            o.seed = std::strtoull(value, nullptr, 10);
        } else {
            Usage();
        }
    }
    if (o.runs < 1 || o.files < 1 || o.mib < 1) Usage();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    namespace fs = std::filesystem;
    fs::path base = options.dir;
    if (base.empty()) {
        std::string pattern = (fs::temp_directory_path() / "talvik-crash-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        base = pattern;
    }
    const std::uint64_t seed = options.seed ? options.seed : std::random_device{}();
    const CrashInstall bench(base / "install", options.files,
                             static_cast<std::size_t>(options.mib) << 20, seed);

    const auto whole = bench.TimeOneInstallation();
    if (!bench.Inspect().Consistent() || bench.Inspect().newFiles != options.files + 1) {
        std::fprintf(stderr, "an uninterrupted installation did not install every file\n");
        return 1;
    }
    std::printf("archive: %d files + 1 new, %d MiB each; uninterrupted installation %.1f ms\n",
                options.files, options.mib, whole.count() / 1000.0);
    std::printf("runs: %d, kill moment uniform in [0, %.1f ms], seed %llu\n", options.runs,
                whole.count() * 1.1 / 1000.0, static_cast<unsigned long long>(seed));

    std::mt19937_64 random(seed);
    std::uniform_int_distribution<long long> moment(0, whole.count() * 11 / 10);
    int killed = 0, killedWhileInstalling = 0, allOld = 0, allNew = 0, partlyNew = 0, damaged = 0;
    int leftTemporaries = 0, temporariesAfterCleanUp = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int run = 0; run < options.runs; ++run) {
        bench.Reset();
        const CrashInstall::Ending ending =
            bench.InstallAndKill(std::chrono::microseconds(moment(random)));
        killed += ending != CrashInstall::Ending::Finished;
        killedWhileInstalling += ending == CrashInstall::Ending::KilledWhileInstalling;
        const CrashInstall::Outcome outcome = bench.Inspect();
        const int total = outcome.oldFiles + outcome.newFiles + outcome.damaged;
        if (outcome.damaged != 0) {
            ++damaged;
            std::printf("run %d: %d of %d files neither old nor new\n", run, outcome.damaged,
                        total);
        } else if (outcome.newFiles == 0) {
            ++allOld;
        } else if (outcome.oldFiles == 0) {
            ++allNew;
        } else {
            ++partlyNew;
        }
        leftTemporaries += outcome.temporaries != 0;
        // What the reader thread does when it starts.
        ZipArchive::RemoveRecordedTemporaries(bench.record(), bench.directory());
        temporariesAfterCleanUp += bench.Inspect().temporaries;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("killed before the end:           %d of %d\n", killed, options.runs);
    std::printf("killed while installing:         %d\n", killedWhileInstalling);
    std::printf("every file old:                  %d\n", allOld);
    std::printf("some files new, the rest old:    %d\n", partlyNew);
    std::printf("every file new:                  %d\n", allNew);
    std::printf("runs with a damaged file:        %d\n", damaged);
    std::printf("runs that left temporaries:      %d\n", leftTemporaries);
    std::printf("temporaries after the clean-up:  %d\n", temporariesAfterCleanUp);
    std::printf("time: %.1f s (%.0f ms per run)\n", seconds, seconds * 1000 / options.runs);

    if (options.dir.empty()) fs::remove_all(base);
    if (killedWhileInstalling == 0) {
        std::fprintf(stderr, "no kill landed while installing: nothing was tested\n");
        return 1;
    }
    return damaged == 0 && temporariesAfterCleanUp == 0 ? 0 : 1;
}
