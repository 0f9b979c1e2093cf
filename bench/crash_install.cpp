// Kills an installation with SIGKILL at random moments and checks that every file is either its
// old or its new version afterwards, never truncated or mixed, and that the clean-up of the next
// start leaves no temporary behind. Then does the same to a version of --version-files files, one
// archive each as a run receives them, committed together: after the next start every file must
// be old or every file new.
//
//   crash_install [--runs N] [--files K] [--version-files V] [--mib M] [--dir PATH] [--seed S]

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

// Defaults for a run without arguments. The counts and the size must be at least 1, which Parse
// enforces. An empty dir and a zero seed mean that main picks its own.
struct Options {
    int runs = 200;
    int files = 6;
    int versionFiles = 3;
    int mib = 8;
    std::string dir;
    // Zero stands for "draw one", so passing --seed 0 gives a different seed each time instead of
    // a fixed one.
    std::uint64_t seed = 0;
};

// Exits with 2, which keeps a bad command line apart from the 1 that main returns for a failed
// check.
[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: crash_install [--runs N] [--files K] [--version-files V] [--mib M] "
                 "[--dir PATH] [--seed S]\n");
    std::exit(2);
}

// Every option takes a value, so the arguments are read in pairs. A last argument without a
// partner ends in Usage, whatever it is.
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
        } else if (arg == "--version-files") {
            o.versionFiles = std::atoi(value);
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
    // atoi gives 0 for text that is not a number, so "--runs abc" is rejected here too. At least
    // one run also keeps the time per run in main from dividing by zero.
    if (o.runs < 1 || o.files < 1 || o.versionFiles < 1 || o.mib < 1) Usage();
    return o;
}

// A version's files, each from its own archive, killed at random moments; after the next start's
// finishing of an interrupted commit, all of them must be old or all new.
bool KillVersions(const Options& options, const std::filesystem::path& base, std::uint64_t seed) {
    // An installation adds one new file to the count given here, hence the minus one: 3 version
    // files are 2 existing ones plus 1 new. The size is widened before the shift, because 2048 MiB
    // in bytes no longer fits an int.
    const CrashInstall bench(base / "version", options.versionFiles - 1,
                             static_cast<std::size_t>(options.mib) << 20, seed);
    // This run shows that a version installs completely when left alone, and its duration sets the
    // range of the kill moments.
    const auto whole = bench.TimeOneInstallation(true);
    if (bench.Inspect().newFiles != options.versionFiles) {
        std::fprintf(stderr, "an uninterrupted version did not install every file\n");
        return false;
    }
    std::printf("\nversion: %d files, one archive each, %d MiB each; uninterrupted %.1f ms\n",
                options.versionFiles, options.mib, whole.count() / 1000.0);
    // A different seed from main's generator, so the kill moments do not repeat the first phase's
    // sequence yet still follow from the one printed seed.
    std::mt19937_64 random(seed + 1);
    std::uniform_int_distribution<long long> moment(0, whole.count() * 11 / 10);
    int killed = 0, inCommit = 0, mixedBefore = 0, allOld = 0, allNew = 0, mixed = 0,
        unfinished = 0;
    int temporaries = 0;
    for (int run = 0; run < options.runs; ++run) {
        bench.Reset();
        const CrashInstall::Ending ending =
            bench.InstallVersionAndKill(std::chrono::microseconds(moment(random)));
        // Counts kills at any stage, so the kills inside the commit counted next are part of this
        // number.
        killed += ending != CrashInstall::Ending::Finished;
        inCommit += ending == CrashInstall::Ending::KilledWhileCommitting;
        CrashInstall::Outcome outcome = bench.Inspect();
        // A mix at this point is no failure: the commit was cut short and the next start has yet
        // to finish it. It has to be counted before StartAgain changes the files.
        mixedBefore += outcome.oldFiles != 0 && outcome.newFiles != 0;
        if (!bench.StartAgain()) {
            ++unfinished;
            std::printf("run %d: the interrupted commit was not finished\n", run);
        }
        outcome = bench.Inspect();
        // Now a mix does count as a failure. A run whose commit could not be finished is still
        // inspected, so it can appear in both counts.
        if (outcome.damaged != 0 || (outcome.oldFiles != 0 && outcome.newFiles != 0)) {
            ++mixed;
            std::printf("run %d: %d old, %d new, %d damaged after the next start\n", run,
                        outcome.oldFiles, outcome.newFiles, outcome.damaged);
        } else if (outcome.newFiles == 0) {
            ++allOld;
        } else {
            // Neither damaged nor mixed, and at least one file is new, so no old one is left.
            ++allNew;
        }
        temporaries += outcome.temporaries;
    }
    std::printf("killed before the end:                   %d of %d\n", killed, options.runs);
    std::printf("killed inside the commit:                %d\n", inCommit);
    std::printf("left a mix until the next start:         %d\n", mixedBefore);
    std::printf("after the next start, every file old:    %d\n", allOld);
    std::printf("after the next start, every file new:    %d\n", allNew);
    std::printf("after the next start, a mix or damage:   %d\n", mixed);
    std::printf("commits the next start could not finish: %d\n", unfinished);
    std::printf("temporaries after the next start:        %d\n", temporaries);
    // Only a warning: the result below stays as it is, unlike in main, where a first phase without
    // a useful kill fails the program.
    if (inCommit == 0) {
        std::fprintf(stderr, "no kill landed inside a commit: the version phase tested little\n");
    }
    return mixed == 0 && unfinished == 0 && temporaries == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    namespace fs = std::filesystem;
    fs::path base = options.dir;
    if (base.empty()) {
        // mkdtemp replaces the six X in place, so afterwards the string holds the name of the
        // directory it created.
        std::string pattern = (fs::temp_directory_path() / "talvik-crash-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        base = pattern;
    }
    // The seed is printed below, so the same sequence of kill moments can be asked for again with
    // --seed.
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
    // Microseconds from 0 to 110% of the measured time: 200000 gives 0 to 220000. The extra tenth
    // leaves room for kills near the end and for runs that finish first.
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
        // Taken before the clean-up, so that the temporaries the kill left behind can still be
        // counted.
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
            // Allowed here, since a single archive only promises that each file is whole. The
            // version phase treats the same state as a failure.
            ++partlyNew;
        }
        // Counts runs, while the sum after the clean-up counts the temporaries themselves.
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
    // The time per run includes the reset, both inspections and the clean-up, not just the
    // installation.
    std::printf("time: %.1f s (%.0f ms per run)\n", seconds, seconds * 1000 / options.runs);

    const bool filesHeld = damaged == 0 && temporariesAfterCleanUp == 0;
    // Called on its own line so that the version phase runs and prints its figures even when the
    // first phase has failed.
    const bool versionsHeld = KillVersions(options, base, seed);
    // A directory named with --dir stays, with its contents.
    if (options.dir.empty()) fs::remove_all(base);
    if (killedWhileInstalling == 0) {
        std::fprintf(stderr, "no kill landed while installing: nothing was tested\n");
        return 1;
    }
    return filesHeld && versionsHeld ? 0 : 1;
}
