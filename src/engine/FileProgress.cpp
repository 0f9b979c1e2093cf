#include "engine/FileProgress.h"

#include <algorithm>
#include <cmath>

#include "engine/MainWindowPort.h"
#include "platform/MainThread.h"
#include "platform/ShownText.h"

namespace talvik {

namespace {

// Megabytes of 1 000 000 bytes, as network rates and disk sizes are given, with one decimal after
// a comma. Sizes are cut rather than rounded, so a file reads as whole only once it is.
constexpr double kMegabyte = 1'000'000;

std::string Tenths(std::uint64_t tenths) {
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

std::string Megabytes(std::uint64_t bytes) { return Tenths(bytes / 100'000); }

// Minutes and seconds; rounded up, so that "0:00" is left only once the file is whole.
std::string MinutesSeconds(double seconds) {
    // A trickle could promise years: beyond this the figure means nothing anyway.
    const auto whole = static_cast<std::uint64_t>(std::ceil(std::clamp(seconds, 0.0, 1e9)));
    const std::uint64_t rest = whole % 60;
    return std::to_string(whole / 60) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

}  // namespace

std::string FileProgressText(const FileProgress& progress) {
    std::string text =
        "Файл " + std::to_string(progress.number) + " из " + std::to_string(progress.count);
    if (!progress.nameApp.empty()) text += ": " + ShownText(progress.nameApp);
    text += " — " + Megabytes(progress.done);
    if (progress.total) text += " из " + Megabytes(*progress.total);
    const double rate =
        progress.seconds > 0 ? static_cast<double>(progress.done) / progress.seconds : 0.0;
    text +=
        " МБ, " + Tenths(static_cast<std::uint64_t>(std::llround(rate / kMegabyte * 10))) + " МБ/с";
    if (progress.total && rate > 0) {
        const std::uint64_t left = *progress.total - std::min(*progress.total, progress.done);
        text += ", осталось " + MinutesSeconds(static_cast<double>(left) / rate);
    }
    return text;
}

int ProgressBarValue(const FileProgress& progress) {
    if (progress.count <= 0) return 0;
    const long long count = progress.count;
    const long long number = std::clamp<long long>(progress.number, 1, count);
    // The same truncation as the per-file steps: whole files land exactly on them.
    const long long start = (number - 1) * kProgressBarMaximum / count;
    const long long end = number * kProgressBarMaximum / count;
    if (!progress.total) return static_cast<int>(start);
    if (*progress.total == 0 || progress.done >= *progress.total) return static_cast<int>(end);
    const double fraction =
        static_cast<double>(progress.done) / static_cast<double>(*progress.total);
    const auto within = static_cast<long long>((static_cast<double>(number - 1) + fraction) *
                                               kProgressBarMaximum / static_cast<double>(count));
    return static_cast<int>(std::clamp(within, start, end));
}

FileProgressHandOver::FileProgressHandOver(MainWindowPort* window, Clock now)
    : now_(now ? std::move(now) : Clock(std::chrono::steady_clock::now)), window_(window) {}

void FileProgressHandOver::Offer(std::optional<FileProgress> figures, bool promptly) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (window_ == nullptr) return;
        // A line that is clear already stays so without a call.
        if (!figures && !latest_) return;
        latest_ = std::move(figures);
        waiting_ = true;
        const auto now = now_();
        if (queued_ || (!promptly && now - lastQueued_ < kInterval)) return;
        queued_ = true;
        lastQueued_ = now;
    }
    MainThread::Post([self = shared_from_this()] {
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            self->queued_ = false;
        }
        self->Deliver();
    });
}

void FileProgressHandOver::Deliver() {
    MainWindowPort* window = nullptr;
    std::optional<FileProgress> figures;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!waiting_ || window_ == nullptr) return;
        waiting_ = false;
        figures = latest_;
        window = window_;
    }
    window->SetFileProgress(figures);
}

void FileProgressHandOver::Close() {
    std::lock_guard<std::mutex> guard(lock_);
    window_ = nullptr;
}

}  // namespace talvik
