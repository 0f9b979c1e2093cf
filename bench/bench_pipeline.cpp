// The install path end to end. The reference server (a child process) serves one archive; the
// client's real reader thread and strategy install it over an older file, and in the same run the
// bare pipeline does the same steps with the same libraries one after another. Each measurement
// runs in a child process of its own so that its peak memory is its own.
//
//   bench_pipeline                      all of the below (sizes 10 100 400, idle 60 s)
//   bench_pipeline SIZE_MB...           the install path at these archive sizes
//   bench_pipeline --many               120 small files of a full version
//   bench_pipeline --idle [seconds]     CPU used by an idle reader thread

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "engine/UpdateReadThread.h"
#include "install/ZipArchive.h"
#include "platform/DateTime.h"
#include "platform/HttpClient.h"
#include "platform/MainThread.h"
#include "protocol/HexPayload.h"
#include "protocol/JsonAnswer.h"
#include "protocol/Messages.h"
#include "strategies/Strategy.h"

using namespace talvik;

using namespace bench;

namespace {

// Plays the main thread until `done` holds.
void Serve(const std::function<bool()>& done) {
    while (!MainThread::WaitUntil(done, std::chrono::milliseconds(1))) {
    }
}

updateSettingStruct ClientSettings(int port, const fs::path& install) {
    updateSettingStruct settings;
    settings.ip = "127.0.0.1";
    settings.port = port;
    settings.pathUpdating = install.string();
    settings.typeUpdate = 0;
    // A scheduled time that has just passed: the schedule stays quiet until tomorrow.
    const TDateTime now = Now();
    settings.WhenUpdateTime = TimeOf(now - 1.0 / 1440);
    return settings;
}

// One run of catalogue entry `entry` to its end; the seconds it took.
double ClientRun(UpdateReadThread& thread, std::size_t entry) {
    CreatorStrategy& creator = *strategyCatalogue[entry];
    const auto t0 = Clock::now();
    StartRun(creator, thread);
    Serve([&] { return creator.strategy && creator.strategy->IsIdle(); });
    return Seconds(Clock::now() - t0);
}

std::string_view AsText(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void LargeArchive(std::size_t megabytes, const fs::path& dir) {
    const LargeArchiveSetup setup(dir, megabytes);
    const fs::path& install = setup.install;
    const fs::path ini = dir / "settingUpdateClient.ini";

    ServerProcess server(setup.repo);
    LargeArchiveSetup::LetTheServerPack(server);
    auto restoreOld = [&] {
        setup.RestoreOld();
        WriteIdVersion(ini.string(), 1);
    };
    constexpr int kRuns = 5;

    const ChildResult client = InChild([&] {
        SetSettingFilePathForTesting(ini.string());
        updateSettingStruct settings = ClientSettings(server.port, install);
        UpdateReadThread thread(false, nullptr, settings, scheduledRun);
        std::vector<double> times;
        for (int i = 0; i < kRuns; ++i) {
            restoreOld();
            times.push_back(ClientRun(thread, 3));
            if (ReadIdVersion(ini.string()) != 2) std::fprintf(stderr, "not installed\n");
        }
        thread.Terminate();
        thread.WaitFor();
        return times;
    });

    // The same steps one after another with the same libraries: receive, MD5 of the text, decode,
    // extract from memory. Also the MD5 and the extraction alone.
    const ChildResult bare = InChild([&] {
        HttpClient http;
        std::vector<double> total, md5, extract;
        for (int i = 0; i < kRuns; ++i) {
            restoreOld();
            Bytes answer;
            const auto t0 = Clock::now();
            http.Post(server.Url(), LargeArchiveSetup::kFileRequest, answer,
                      JsonAnswer::RequiredPadding());
            JsonAnswer parsed;
            parsed.Parse(AsText(answer), answer.capacity() - answer.size());
            const std::string_view hex = parsed.Root()->Get("FILE")->Text();
            const auto t1 = Clock::now();
            const bool verified =
                Md5OfText(hex) == std::string(parsed.Root()->Get("MD5_PACK")->Text());
            const auto t2 = Clock::now();
            const Bytes archive = DecodeHexPayload(hex);
            const auto t3 = Clock::now();
            ZipArchive::ExtractAll(archive.data(), archive.size(), install / "bin");
            const auto t4 = Clock::now();
            if (!verified) std::fprintf(stderr, "bare: MD5 mismatch\n");
            total.push_back(Seconds(t4 - t0));
            md5.push_back(Seconds(t2 - t1));
            extract.push_back(Seconds(t4 - t3));
        }
        return std::vector<double>{Median(total), Median(md5), Median(extract)};
    });

    const double archiveMiB = static_cast<double>(megabytes);
    const double clientS = Median(client.values);
    const double bareS = bare.values.at(0);
    const double md5ExtractS = bare.values.at(1) + bare.values.at(2);
    std::printf(
        "%6zu MB archive | client %.3f s  bare %.3f s  ratio %.2fx (target <= 1.3)"
        " | md5+extract %.3f s  ratio %.2fx (target <= 1.6)\n",
        megabytes, clientS, bareS, clientS / bareS, md5ExtractS, clientS / md5ExtractS);
    std::printf(
        "               | peak RSS client %.0f MiB = %.2fx the archive (target <= 3.2x + 32 "
        "= %.0f MiB)   bare %.0f MiB = %.2fx\n",
        client.peakMiB, client.peakMiB / archiveMiB, 3.2 * archiveMiB + 32, bare.peakMiB,
        bare.peakMiB / archiveMiB);
    std::fflush(stdout);
}

void ManyFiles(const fs::path& dir) {
    constexpr int kFiles = 120;
    const fs::path repo = dir / "repo";
    const fs::path install = dir / "install";
    const fs::path ini = dir / "settingUpdateClient.ini";
    WriteMeta(repo / "1");
    for (int i = 1; i <= kFiles; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "1/files/bin/module%03d.dll", i);
        fs::create_directories((repo / name).parent_path());
        std::ofstream(repo / name) << std::string(2048, static_cast<char>('a' + i % 26));
    }
    fs::create_directories(install);
    ServerProcess server(repo);

    // The exchanges alone, as the client makes them: one kind 4 and 120 kind 5 requests.
    const ChildResult exchanges = InChild([&] {
        HttpClient http;
        Bytes answer;
        std::vector<double> runs;
        for (int r = 0; r < 5; ++r) {
            const auto t0 = Clock::now();
            http.Post(server.Url(), R"({"requestKey":"4","GetLastVersion":"1"})", answer, 64);
            for (int i = 1; i <= kFiles; ++i) {
                http.Post(server.Url(),
                          R"({"requestKey":"5","idVersion":"1","IndexFile":")" + std::to_string(i) +
                              "\"}",
                          answer, 64);
            }
            runs.push_back(Seconds(Clock::now() - t0));
        }
        return runs;
    });
    const ChildResult client = InChild([&] {
        SetSettingFilePathForTesting(ini.string());
        updateSettingStruct settings = ClientSettings(server.port, install);
        UpdateReadThread thread(false, nullptr, settings, scheduledRun);
        std::vector<double> runs;
        for (int r = 0; r < 5; ++r) {
            fs::remove_all(install / "bin");
            WriteIdVersion(ini.string(), 0);
            runs.push_back(ClientRun(thread, 2));
        }
        thread.Terminate();
        thread.WaitFor();
        return runs;
    });
    const double total = Median(client.values);
    const double bare = Median(exchanges.values);
    std::printf(
        "many files: full version of %d files: client %.3f s, the exchanges alone %.3f s,"
        " overhead %.1f ms per file (target <= 10 ms; a 500 ms pass sleep would cost "
        ">= 500 ms)\n",
        kFiles, total, bare, (total - bare) * 1000 / kFiles);
}

void Idle(int seconds, const fs::path& dir) {
    const fs::path ini = dir / "settingUpdateClient.ini";
    const ChildResult idle = InChild([&] {
        SetSettingFilePathForTesting(ini.string());
        updateSettingStruct settings = ClientSettings(9, dir);
        UpdateReadThread thread(false, nullptr, settings, scheduledRun);
        Serve([] { return true; });
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        // Block like an event loop: wake only for the thread's hand-overs, not on a timer.
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < until) {
            MainThread::WaitUntil(
                [&] { return Clock::now() >= until; },
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
        }
        getrusage(RUSAGE_SELF, &after);
        auto cpu = [](const rusage& u) {
            return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        };
        thread.Terminate();
        thread.WaitFor();
        return std::vector<double>{cpu(after) - cpu(before)};
    });
    std::printf(
        "idle: a running reader thread with nothing to do used %.3f s of CPU in %d s ="
        " %.3f %% of a core (target < 0.1 %%; includes this process's main thread,"
        " which serves the thread's hand-overs)\n",
        idle.values.at(0), seconds, idle.values.at(0) * 100 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = fs::temp_directory_path() / ("talvik-bench-" + std::to_string(getpid()));
    auto fresh = [&](const std::string& name) {
        const fs::path d = dir / name;
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    };
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool all = args.empty();
    if (!args.empty() && args[0] == "--many") {
        ManyFiles(fresh("many"));
    } else if (!args.empty() && args[0] == "--idle") {
        Idle(args.size() > 1 ? std::atoi(args[1].c_str()) : 60, fresh("idle"));
    } else {
        std::vector<std::size_t> sizes;
        for (const auto& a : args) sizes.push_back(std::strtoul(a.c_str(), nullptr, 10));
        if (sizes.empty()) sizes = {10, 100, 400};
        std::printf(
            "install path: one archive (half random, half text) over an older file,"
            " medians of 5 runs\n");
        for (std::size_t mb : sizes) {
            LargeArchive(mb, fresh("large-" + std::to_string(mb)));
            fs::remove_all(dir / ("large-" + std::to_string(mb)));
        }
    }
    if (all) {
        ManyFiles(fresh("many"));
        Idle(60, fresh("idle"));
    }
    fs::remove_all(dir);
    return 0;
}
