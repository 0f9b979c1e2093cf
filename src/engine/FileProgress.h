#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace talvik {

class MainWindowPort;

// Where the receiving of one file of a run stands, as the window shows it under the bar.
struct FileProgress {
    std::int32_t number = 0;  // the file's place in its run, from 1
    std::int32_t count = 0;   // the run's files
    // As the server sent it ("\" between levels); empty while the answer has not named it yet.
    std::string nameApp;
    // What has arrived of the file and what will have when it is whole, if that is known: the
    // bytes of the target staged so far against its size in the signed manifest, or the bytes of
    // the answer's body against its Content-Length; never one against the other.
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
    // Since the file's answer began.
    double seconds = 0;

    bool operator==(const FileProgress&) const = default;
};

// The line under the bar: "Файл 2 из 5: bin\talvik.exe — 12,5 из 30,0 МБ, 2,1 МБ/с, осталось 0:08",
// and without a total "Файл 2 из 5: bin\talvik.exe — 12,5 МБ, 2,1 МБ/с". A name not known yet is
// left out with its colon; the name is the server's, so it goes through ShownText. The rate is
// the average since the answer began, the time left what that rate leaves; before anything has
// arrived there is no rate to tell it by, and the line ends after the rate.
std::string FileProgressText(const FileProgress& progress);

// The bar within the run: (number - 1 + done / total) of count files. Without a total, the file's
// share of the run starts where the file before it ended. Whole files land exactly where the
// reader thread's per-file steps put the bar (SetProgress), so the bar never steps back.
int ProgressBarValue(const FileProgress& progress);

// Hands the figures of the file being received from the reader thread to the window without
// waiting for the main thread. The latest figures wait under a lock; one main-thread call at a
// time is queued, at most one every kInterval, and shows whatever is latest when it runs. So the
// window is told at most ten times a second however the bytes arrive, and the reader thread
// never waits for the main thread to go on receiving.
class FileProgressHandOver : public std::enable_shared_from_this<FileProgressHandOver> {
  public:
    static constexpr std::chrono::milliseconds kInterval{100};

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `window` may be null: nothing is then handed over. `now` tells the time (tests set it).
    explicit FileProgressHandOver(MainWindowPort* window, Clock now = {});

    // Reader thread: `figures` are what the window is to show next; nothing clears the line.
    // Queues a call to show them unless one is queued already (it shows these) or the last was
    // queued less than kInterval ago; then they wait for a later offer, or for Deliver. A
    // `promptly` offer waits only for a queued call: a file's last figures, or the line's end.
    void Offer(std::optional<FileProgress> figures, bool promptly);
    // Main thread: shows what waits, if anything does.
    void Deliver();
    // Main thread: the window is told nothing more; a call still queued does nothing.
    void Close();

  private:
    const Clock now_;
    std::mutex lock_;
    MainWindowPort* window_;
    std::optional<FileProgress> latest_;
    bool waiting_ = false;  // latest_ is not shown yet
    bool queued_ = false;   // a call to show it is queued
    std::chrono::steady_clock::time_point lastQueued_{};
};

}  // namespace talvik
