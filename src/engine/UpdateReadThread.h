#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audit/StationTrust.h"
#include "engine/MainWindowPort.h"
#include "engine/ScheduledRun.h"
#include "install/Installer.h"
#include "platform/Bytes.h"
#include "platform/DateTime.h"
#include "platform/HttpClient.h"
#include "platform/WorkerThread.h"
#include "protocol/Messages.h"
#include "settings/Settings.h"
#include "signing/UpdateSignature.h"

namespace talvik {

struct LogEntry {
    TDateTime time = 0;
    std::string text;
};

// The background thread that does all network and installation work: it posts the queued
// messages to the update server one by one, hands each answer to its message, shows the log in
// the window and drives the schedule.
class UpdateReadThread : public WorkerThread {
  public:
    // Starts at once unless createSuspended (then Start() does). The thread works with a copy of
    // `settings` taken here; `scheduledRun` must outlive it.
    UpdateReadThread(bool createSuspended, MainWindowPort* mainForm,
                     const updateSettingStruct& settings, ScheduledRun& scheduledRun);
    ~UpdateReadThread() override;

    // Appends a message at the back of the queue; a scheduled one waits until the schedule is due.
    void AddRequest(bool scheduled, std::unique_ptr<RequestAnswerJsonData> message);
    void AddLog(TDateTime time, std::string text);
    // Main thread: moves the buffered lines into the window's log, newest at the top.
    void FlushLog();
    // The bar at done x kProgressBarMaximum / total, truncated; a total of 0 or less shows 0.
    // Figures of the file being received that still wait are shown first.
    void SetProgress(int done, int total);

    // Update notices; each runs on the main thread while the caller waits.
    void ShowAvailableUpdates(std::vector<InfoUpdate>* list);
    void ShowUpdateAvailable();
    void ShowNoUpdates();
    // The check did not get its answer: the heading says so and the details say why.
    void ShowCheckFailed();
    // The check's answer was refused: the heading says the check failed, the details `cause`.
    void ShowCheckFailed(const std::string& cause);
    // A run ended: its result in a few words goes to the window with the log lines before it.
    void ReportCheck(std::string summary);
    // When the schedule next fires (any thread).
    TDateTime NextCheck() const { return nextCheck.load(); }
    // Why the last exchange failed, as its log line says it; empty before any failure.
    std::string LastFailure() const;

    std::size_t QueuedRequests() const;
    // The thread's rest between passes when nothing wakes it. Tests lengthen it, so only a
    // wake-up can end the rest in time; set it before the thread starts.
    static std::chrono::milliseconds& PassInterval();
    // The moment after which the schedule is due: today at WhenUpdateTime unless that has passed
    // (then tomorrow); for WhenUpdate 1..7 (Monday = 1) that weekday at that time.
    TDateTime NextRunTime() const;
    // The answer buffer's capacity; read it on the reader thread (a completion handler).
    std::size_t AnswerBufferCapacity() const { return answerBuffer.capacity(); }
    // The archive of the file answer being handled, staged while it arrived; null outside a
    // file answer's completion handler. What the handler does not install goes after it.
    ArchiveReception* ReceivedArchive();

    MainWindowPort* const mainForm;
    const updateSettingStruct settings;
    // The maker's keys, read from beside the settings file when the thread starts; read them on
    // the reader thread only.
    TrustedKeys trustedKeys;
    // The root of the maker's keys, when the station has one: then `trustedKeys` is present and
    // holds no keys, and the strategies check roots, timestamps and thresholds instead. Read and
    // changed on the reader thread only.
    StationRoot trustRoot;

  protected:
    void Execute() override;

  private:
    using QueueEntry = std::pair<int, std::unique_ptr<RequestAnswerJsonData>>;

    bool LogBufferEmpty() const;
    void FlushLogOnMainThread();
    // Keeps why an exchange failed for the check that waits on it.
    void KeepFailure(const std::string& text);
    void WalkQueue(bool due);
    // Posts one message; on failure it completes the message as failed, logs why, and destroys it.
    bool PostRequest(std::unique_ptr<RequestAnswerJsonData>& message);
    void HandleAnswer(RequestAnswerJsonData& message);
    void CompleteAsFailed(RequestAnswerJsonData& message);
    void LogHandlingError(const std::string& what);
    bool FileRequestQueued() const;
    // A file answer is over, received or not: the window's line for it clears.
    void FileExchangeEnded();

    ScheduledRun& scheduledRun;
    std::vector<LogEntry> logBuffer;
    mutable std::mutex logLock;
    std::string lastFailure;             // under logLock
    std::optional<LogEntry> endedCheck;  // under logLock: a run's end not yet shown
    std::atomic<TDateTime> nextCheck;
    mutable std::mutex queueLock;
    std::list<QueueEntry> requestQueue;
    HttpClient httpClient;
    std::string updateUrl;
    Bytes answerBuffer;  // reused for every answer but file answers
    struct FileExchange;
    std::unique_ptr<FileExchange> fileExchange;  // while a file answer is received and handled
    // Shared with the main-thread calls it queues, which may run after the thread has gone.
    std::shared_ptr<FileProgressHandOver> fileProgress;
    std::vector<InfoUpdate>* updateList = nullptr;
};

// When the reader thread's schedule next fires after `now`: the set time today or, with a weekday
// chosen, on that day; the next such time once it has passed.
TDateTime NextScheduledRun(const updateSettingStruct& settings, TDateTime now);

}  // namespace talvik
