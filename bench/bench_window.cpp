// The window stays live while a large archive is installed. The real main window runs offscreen,
// the operator's request "download the last update" installs one archive served by the reference
// server over an older file, and a 10 ms timer on the main thread records how late it fires. The
// window also counts the progress the reader thread hands it while the file arrives, and the
// longest the bar stood still meanwhile. The runs follow one another in one process; the first,
// cold one counts like the others.
//
//   bench_window [SIZE_MB] [RUNS]      default 400 MB, 3 runs

#include <unistd.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProgressBar>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Application.h"
#include "BenchSupport.h"
#include "MainForm.h"
#include "platform/DateTime.h"
#include "settings/Settings.h"
#include "strategies/Strategy.h"

using namespace talvik;

using namespace bench;

namespace {

constexpr int kProbeMs = 10;
constexpr std::size_t kLastUpdateEntry = 3;

struct Run {
    double seconds = 0;
    double worstLateMs = 0;
    std::vector<double> lateMs;
    // The progress the window was shown from the request until the bar first stood full (the
    // file received), and the longest time without any meanwhile.
    std::size_t updates = 0;
    double downloadSeconds = 0;
    double largestGapMs = 0;
    // Of them, the figures of the file being received handed over by the reader thread, and the
    // most of those within any one second; the rest are the run's steps (its start, each file).
    std::size_t fileUpdates = 0;
    std::size_t mostInASecond = 0;
};

// The real window, noting when it is shown progress: every call that sets the bar, at the steps of
// the run or with the figures of the file being received, which also set the line under it.
class CountingForm : public TFormMain {
  public:
    struct Update {
        qint64 at;  // nanoseconds of the clock
        bool file;  // the file's figures, not a step of the run
    };

    void SetProgressPosition(int position) override {
        TFormMain::SetProgressPosition(position);
        Note(false);
    }
    void SetFileProgress(const std::optional<FileProgress>& progress) override {
        TFormMain::SetFileProgress(progress);
        Note(true);
    }

    // Starts a new count, its times measured on `clock`.
    void StartCounting(const QElapsedTimer& clock) {
        clock_ = &clock;
        times_.clear();
        full_ = -1;
    }
    // The updates until the bar first stood full.
    std::vector<Update> UntilFull() const {
        return {times_.begin(), full_ < 0 ? times_.end() : times_.begin() + full_ + 1};
    }

  private:
    void Note(bool file) {
        if (clock_ == nullptr) return;
        times_.push_back({clock_->nsecsElapsed(), file});
        const auto* bar = findChild<QProgressBar*>(QStringLiteral("ProgressBarUpdPr"));
        if (full_ < 0 && bar->value() == bar->maximum()) {
            full_ = static_cast<std::ptrdiff_t>(times_.size()) - 1;
        }
    }

    const QElapsedTimer* clock_ = nullptr;
    std::vector<Update> times_;
    std::ptrdiff_t full_ = -1;
};

// One request from the window, served until the version is recorded; the probe runs meanwhile.
Run InstallThroughTheWindow(CountingForm& form, const std::string& ini) {
    Run run;
    QElapsedTimer clock;
    qint64 last = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(kProbeMs);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double late = static_cast<double>(now - last) / 1e6 - kProbeMs;
        run.lateMs.push_back(std::max(0.0, late));
        last = now;
    });

    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, [&] {
        CreatorStrategy& creator = *strategyCatalogue[kLastUpdateEntry];
        if (ReadIdVersion(ini) == 2 && creator.strategy && creator.strategy->IsIdle()) loop.quit();
    });
    QTimer::singleShot(180000, &loop, [&] {
        std::fprintf(stderr, "the installation did not end within 3 minutes\n");
        loop.quit();
    });

    clock.start();
    form.StartCounting(clock);
    probe.start();
    check.start();
    form.findChild<QComboBox*>(QStringLiteral("ComboBox_ActionRequest"))
        ->setCurrentIndex(static_cast<int>(kLastUpdateEntry));
    form.Button_ActionRequestClick();
    loop.exec();
    run.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    for (double late : run.lateMs) run.worstLateMs = std::max(run.worstLateMs, late);

    // From the operator's click, which is where the bar starts standing still.
    const std::vector<CountingForm::Update> updates = form.UntilFull();
    run.updates = updates.size();
    qint64 previous = 0;
    std::vector<qint64> fileTimes;
    for (const CountingForm::Update& update : updates) {
        run.largestGapMs =
            std::max(run.largestGapMs, static_cast<double>(update.at - previous) / 1e6);
        previous = update.at;
        if (update.file) fileTimes.push_back(update.at);
    }
    run.fileUpdates = fileTimes.size();
    for (auto first = fileTimes.begin(); first != fileTimes.end(); ++first) {
        const auto inSecond = std::lower_bound(first, fileTimes.end(), *first + 1'000'000'000);
        run.mostInASecond = std::max(run.mostInASecond, static_cast<std::size_t>(inSecond - first));
    }
    run.downloadSeconds = static_cast<double>(previous) / 1e9;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 400;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    const fs::path dir =
        fs::temp_directory_path() / ("talvik-bench-window-" + std::to_string(getpid()));
    RemoveAtExit(dir);
    const LargeArchiveSetup setup(dir, megabytes);
    ServerProcess server(setup.repo);
    LargeArchiveSetup::LetTheServerPack(server);

    const std::string ini = (dir / "settingUpdateClient.ini").string();
    SetSettingFilePathForTesting(ini);
    updateSettingStruct settings;
    settings.ip = "127.0.0.1";
    settings.port = server.port;
    settings.pathUpdating = setup.install.string();
    settings.autoStart = true;
    // A scheduled time that has just passed: the schedule stays quiet until tomorrow.
    settings.WhenUpdateTime = TimeOf(Now() - 1.0 / 1440);
    SaveSettings(settings, ini);

    TalvikApplication app(argc, argv);
    QString themeError;
    ApplyTalvikTheme(app, &themeError);
    std::vector<Run> results;
    {
        CountingForm form;
        form.show();
        for (int i = 0; i < runs; ++i) {
            setup.RestoreOld();
            WriteIdVersion(ini, 1);
            // The copy's dirty pages would otherwise be written out during the installation.
            ::sync();
            results.push_back(InstallThroughTheWindow(form, ini));
        }
    }
    fs::remove_all(dir);

    std::vector<double> seconds, worst, all;
    double largestGap = 0;
    std::size_t mostInASecond = 0;
    for (const Run& r : results) {
        largestGap = std::max(largestGap, r.largestGapMs);
        mostInASecond = std::max(mostInASecond, r.mostInASecond);
        seconds.push_back(r.seconds);
        worst.push_back(r.worstLateMs);
        all.insert(all.end(), r.lateMs.begin(), r.lateMs.end());
    }
    std::sort(all.begin(), all.end());
    const double p99 = all.empty() ? 0 : all[all.size() * 99 / 100];
    std::printf(
        "window: %zu MB archive installed from the window (offscreen), %d runs in one process "
        "(the first cold), install median %.3f s\n",
        megabytes, runs, Median(seconds));
    std::printf(
        "  %d ms timer on the main thread: %zu firings, worst lateness %.1f ms (target <= 50), "
        "99th percentile %.1f ms; worst of each run in order:",
        kProbeMs, all.size(), *std::max_element(worst.begin(), worst.end()), p99);
    for (double w : worst) std::printf(" %.1f", w);
    std::printf(" ms\n");
    std::printf(
        "  progress the window received from the request until the bar stood full: largest gap "
        "%.1f ms (target <= 1000); of the file's figures at most %zu within one second (target "
        "<= 10, and the file's last state); each run in order (updates, of them the file's "
        "figures, in seconds, largest gap):",
        largestGap, mostInASecond);
    for (const Run& r : results) {
        std::printf(" %zu, %zu in %.3f s, %.1f ms;", r.updates, r.fileUpdates, r.downloadSeconds,
                    r.largestGapMs);
    }
    std::printf("\n");
    return 0;
}
