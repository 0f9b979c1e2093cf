#include "engine/UpdateReadThread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>

#include "audit/InterruptedCommit.h"
#include "audit/StationTrust.h"
#include "install/Installer.h"
#include "install/ZipArchive.h"
#include "platform/DateTime.h"
#include "platform/DateTimeText.h"
#include "platform/FailureText.h"
#include "protocol/FileAnswer.h"
#include "protocol/JsonAnswer.h"

namespace talvik {

namespace {

constexpr const char* kStartLine = "Запуск потока вычитки обновлений";
constexpr const char* kUncheckedLine =
    "Подпись обновлений не проверяется: нет файла доверенных ключей";
constexpr const char* kUnusableKeysLine = "Обновления не устанавливаются: ";
constexpr const char* kRootLine = "Подписи обновлений проверяются по корню доверия версии ";
constexpr const char* kStopLine = "Остановка потока вычитки обновлений";
constexpr const char* kHandlingError = "Ошибка обработки ответа: ";
constexpr const char* kRequestError = "Ошибка запроса: ";
constexpr const char* kUnknownError = "Неизвестная ошибка";
constexpr const char* kNoUpdates = "Нет доступных обновлений";
constexpr const char* kCheckFailed = "Проверка не выполнена";
constexpr const char* kUpdateAvailable = "Доступно обновление:";
constexpr const char* kInitialHeading =
    "Для получения информации о последнем обновлении выполните запрос";

// The reader refuses what the JSON parser could not index, while it arrives rather than after
// it has been held whole.
HttpLimits ExchangeLimits() {
    HttpLimits limits = HttpClient::DefaultLimits();
    limits.maxAnswerBytes = std::min(limits.maxAnswerBytes, JsonAnswer::MaxTextBytes());
    return limits;
}

std::string CurrentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The line of a failed exchange: why in Russian, the library's words after it. The operator's Stop
// is no failure of the server's, so its line is no error.
std::string ExchangeFailureLine(const ExchangeError& e) {
    if (e.Kind() == Failure::Aborted) return kAbortedByOperator;
    return kRequestError + FailureText(e.Kind(), e.what(), e.Subject());
}

}  // namespace

// A file answer on its way: the body goes through the reading as it arrives, and the archive the
// reading takes out of it goes on into the reception, which stages it. How far it has come goes
// to the window as it does.
struct UpdateReadThread::FileExchange : ArchiveSink, AnswerSink {
    // `reserveMiB`: the installation's reserve setting, kept while a run that requires signatures
    // stages its files.
    FileExchange(RequestAnswerFileIdxJsonData& message, std::string directory, std::string record,
                 std::int32_t reserveMiB)
        : reception(std::move(directory), std::move(record)),
          reading(message, *this),
          signedRun(message.expectations != nullptr),
          reserveMiB(reserveMiB),
          message(message),
          counting(signedRun ? Counting::NotYet : Counting::Answer) {}

    void Begin(const std::string& nameApp, const std::string& md5) override {
        ArchiveLimits limits;
        if (signedRun) {
            limits.signedBytes = reading.SignedSize();
            limits.reserveMiB = reserveMiB;
        }
        reception.Begin(nameApp, md5, limits);
        this->nameApp = nameApp;
        if (counting != Counting::NotYet) return;
        // A file the manifest does not list, or that is not staged as it arrives, is counted by
        // the answer's bytes.
        counting = reading.SignedSize() && reception.TargetBytesStaged() ? Counting::Staged
                                                                         : Counting::Answer;
    }
    void Write(const std::uint8_t* data, std::size_t size) override {
        reception.Write(data, size);
        ThrowRefusal();
    }
    void End() override {
        // The answer's last bytes, and what is staged while the rest of the archive is.
        reception.End([this] { ShowProgress(false); });
        ThrowRefusal();
        // Everything is staged: the file's last figures, before the run hears of the file.
        ShowProgress(true);
    }
    void Announced(std::optional<std::uint64_t> length) override {
        began = std::chrono::steady_clock::now();
        announced = length;
    }
    bool Take(std::string_view piece) override {
        const bool more = reading.Feed(piece);
        received += piece.size();
        ShowProgress(false);
        return more;
    }
    std::string Refusal() const override { return reading.Refusal(); }
    void Tick() override {
        // Bytes that arrived before a pause reach the staging, and the window, during it.
        reception.Pass();
        ShowProgress(false);
    }

    void ShowProgress(bool promptly) noexcept {
        if (progress == nullptr || message.fileCount <= 0) return;
        FileProgress figures;
        figures.number = message.indexFile;
        figures.count = message.fileCount;
        switch (counting) {
            case Counting::NotYet:
                break;
            case Counting::Staged:
                figures.done = reception.TargetBytesStaged().value_or(0);
                figures.total = reading.SignedSize();
                break;
            case Counting::Answer:
                figures.done = received;
                figures.total = announced;
                break;
        }
        figures.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        try {
            figures.nameApp = nameApp;
            progress->Offer(std::move(figures), promptly);
        } catch (...) {
            // The window's figures are no reason for the exchange to fail (only memory can run
            // out here); the next ones may get through.
        }
    }

    void ThrowRefusal() const {
        if (!reception.Refusal().empty()) throw ArchiveRefused(reception.Refusal());
    }

    ArchiveReception reception;
    FileAnswerReading reading;
    const bool signedRun;
    const std::int32_t reserveMiB;
    std::string contentType;
    RequestAnswerFileIdxJsonData& message;
    FileProgressHandOver* progress = nullptr;  // where the figures go
    std::string nameApp;
    // What the figures count, one thing for the whole answer: with the size the maker signed for
    // the file, the target staged so far; otherwise the answer's bytes, against the length it
    // announced if it did. Which one is known once the archive begins and the file is named; a
    // run with signed sizes has staged nothing before that.
    enum class Counting { NotYet, Staged, Answer };
    Counting counting;
    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};

UpdateReadThread::UpdateReadThread(bool createSuspended, MainWindowPort* mainForm,
                                   const updateSettingStruct& settings, ScheduledRun& scheduledRun)
    : mainForm(mainForm),
      settings(settings),
      scheduledRun(scheduledRun),
      nextCheck(NextScheduledRun(settings, Now())),
      httpClient(ExchangeLimits()),
      fileProgress(std::make_shared<FileProgressHandOver>(mainForm)) {
    FillResultMessages();
    // The window waits for this thread when it stops it; a stalled server must not hold it there
    // until a time-out runs out.
    httpClient.SetAbortCheck([this] { return Terminated(); });
    if (!createSuspended) Start();
}

UpdateReadThread::~UpdateReadThread() {
    if (Started() && !Finished()) {
        Terminate();
        WaitFor();
    }
    // A hand-over still queued must not reach a window that may go before it runs.
    fileProgress->Close();
    fileExchange.reset();
    {
        // Discarded messages are never completed, so they never touch their strategies.
        std::lock_guard<std::mutex> guard(queueLock);
        requestQueue.clear();
    }
    // The next thread starts a fresh scheduled run.
    if (Started()) scheduledRun.Drop();
}

void UpdateReadThread::AddRequest(bool scheduled, std::unique_ptr<RequestAnswerJsonData> message) {
    if (!message) return;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        requestQueue.emplace_back(scheduled ? 1 : 0, std::move(message));
    }
    Signal();
}

void UpdateReadThread::AddLog(TDateTime time, std::string text) {
    std::lock_guard<std::mutex> guard(logLock);
    logBuffer.push_back({time, std::move(text)});
}

void UpdateReadThread::FlushLog() {
    if (!mainForm) return;
    std::vector<LogEntry> entries;
    std::optional<LogEntry> check;
    {
        std::lock_guard<std::mutex> guard(logLock);
        entries.swap(logBuffer);
        check.swap(endedCheck);
    }
    for (const LogEntry& entry : entries) {
        mainForm->InsertLogLine(DateTimeToStr(entry.time) + "  " + entry.text);
    }
    if (check) mainForm->SetLastCheck(check->time, check->text);
}

void UpdateReadThread::ReportCheck(std::string summary) {
    std::lock_guard<std::mutex> guard(logLock);
    endedCheck = LogEntry{Now(), std::move(summary)};
}

void UpdateReadThread::FlushLogOnMainThread() {
    Synchronize([this] { FlushLog(); });
}

bool UpdateReadThread::LogBufferEmpty() const {
    std::lock_guard<std::mutex> guard(logLock);
    return logBuffer.empty();
}

void UpdateReadThread::SetProgress(int done, int total) {
    if (!mainForm) return;
    const int position =
        total > 0 ? static_cast<int>(static_cast<long long>(done) * kProgressBarMaximum / total)
                  : 0;
    Synchronize([this, position] {
        // The figures of the file just received that still wait come first: the step after them.
        fileProgress->Deliver();
        mainForm->SetProgressPosition(position);
    });
}

bool UpdateReadThread::FileRequestQueued() const {
    std::lock_guard<std::mutex> guard(queueLock);
    return std::any_of(requestQueue.begin(), requestQueue.end(), [](const QueueEntry& entry) {
        return dynamic_cast<const RequestAnswerFileIdxJsonData*>(entry.second.get()) != nullptr;
    });
}

void UpdateReadThread::FileExchangeEnded() {
    // The next file of the run, when it is asked for already, takes the line's place instead.
    if (!FileRequestQueued()) fileProgress->Offer(std::nullopt, true);
}

std::chrono::milliseconds& UpdateReadThread::PassInterval() {
    static std::chrono::milliseconds interval(500);
    return interval;
}

std::size_t UpdateReadThread::QueuedRequests() const {
    std::lock_guard<std::mutex> guard(queueLock);
    return requestQueue.size();
}

void UpdateReadThread::ShowAvailableUpdates(std::vector<InfoUpdate>* list) {
    updateList = list;
    Synchronize([this] {
        if (!FormMain) return;
        if (updateList && !updateList->empty()) {
            FormMain->ShowAvailableUpdatesDialog(updateList);
            if (FormMain->HeadingText() == kNoUpdates) FormMain->SetHeading(kInitialHeading, false);
        } else {
            FormMain->SetHeading(kNoUpdates, true);
        }
    });
}

void UpdateReadThread::ShowUpdateAvailable() {
    Synchronize([] {
        if (FormMain) FormMain->SetHeading(kUpdateAvailable, true);
    });
}

void UpdateReadThread::ShowCheckFailed() { ShowCheckFailed(LastFailure()); }

void UpdateReadThread::ShowCheckFailed(const std::string& cause) {
    Synchronize([&cause] {
        if (!FormMain) return;
        FormMain->SetHeading(kCheckFailed, true);
        FormMain->SetDetails(cause);
    });
}

std::string UpdateReadThread::LastFailure() const {
    std::lock_guard<std::mutex> guard(logLock);
    return lastFailure;
}

void UpdateReadThread::KeepFailure(const std::string& text) {
    std::lock_guard<std::mutex> guard(logLock);
    lastFailure = text;
}

void UpdateReadThread::ShowNoUpdates() {
    Synchronize([] {
        if (FormMain) FormMain->SetHeading(kNoUpdates, true);
    });
}

void UpdateReadThread::Execute() {
    pthread_setname_np(pthread_self(), "UpdateReadThrea");  // names are cut at 15 characters
    AddLog(Now(), kStartLine);
    trustRoot = StationTrustRoot(SettingFilePath());
    if (trustRoot.present) {
        // The keys file is not read: the root names every key there is.
        trustedKeys = {};
        trustedKeys.present = true;
        trustedKeys.error = trustRoot.error;
        AddLog(Now(), trustRoot.error.empty() ? kRootLine + std::to_string(trustRoot.newest.version)
                                              : kUnusableKeysLine + trustRoot.error);
    } else {
        trustedKeys = StationTrustedKeys(SettingFilePath());
        if (!trustedKeys.present) {
            AddLog(Now(), kUncheckedLine);
        } else if (!trustedKeys.error.empty()) {
            AddLog(Now(), kUnusableKeysLine + trustedKeys.error);
        }
    }
    // A run killed inside its commit is finished before anything reads the installed version.
    bool cleanTemporaries = true;
    try {
        if (const std::optional<InterruptedCommit> interrupted =
                FinishInterruptedCommit(SettingFilePath(), settings.pathUpdating)) {
            AddLog(Now(), interrupted->report);
            // Its staged files are among the recorded temporaries.
            cleanTemporaries = interrupted->finished;
        }
    } catch (...) {
        cleanTemporaries = false;
        LogHandlingError(CurrentExceptionText());
    }
    scheduledRun.StartUnlessBusy(*this);
    FlushLogOnMainThread();
    // An installation killed between staging and renaming leaves its temporaries behind; they
    // are ours alone and only take up space. The record names them, so nothing is searched, and
    // a Stop meanwhile leaves the rest to the next start. No installation of this thread runs yet.
    try {
        if (cleanTemporaries) {
            ZipArchive::RemoveRecordedTemporaries(TemporaryRecordBeside(SettingFilePath()),
                                                  settings.pathUpdating,
                                                  [this] { return Terminated(); });
        }
    } catch (...) {
        // Leftovers cost disk space only; they must not keep the thread from starting.
    }
    updateUrl = "http://" + settings.ip + ":" + std::to_string(settings.port) + "/update/";
    TDateTime nextRun = NextRunTime();
    nextCheck = nextRun;

    while (!Terminated()) {
        // A window call that throws must not end the thread: report it and go on.
        try {
            if (!LogBufferEmpty()) FlushLogOnMainThread();
            const bool due = Now() > nextRun;
            WalkQueue(due);
            FlushLogOnMainThread();
            // The next run is prepared only once the current one has ended, so one scheduled
            // time never fires twice.
            if (due && scheduledRun.LastRunEnded()) {
                nextRun = NextRunTime();
                nextCheck = nextRun;
                scheduledRun.StartUnlessBusy(*this);
            }
        } catch (...) {
            LogHandlingError(CurrentExceptionText());
        }
        SleepUntilSignalled(PassInterval());
    }

    // Handed over before the last lines, which the window takes while it waits for the thread.
    fileProgress->Offer(std::nullopt, true);
    AddLog(Now(), kStopLine);
    FlushLogOnMainThread();
}

void UpdateReadThread::WalkQueue(bool due) {
    bool started = false;
    std::list<QueueEntry>::iterator position;
    // Once stopping, what is still queued is never sent: it goes with the thread.
    while (!Terminated()) {
        std::unique_ptr<RequestAnswerJsonData> message;
        {
            std::lock_guard<std::mutex> guard(queueLock);
            if (!started) {
                position = requestQueue.begin();
                started = true;
            }
            while (position != requestQueue.end() && position->first == 1 && !due) ++position;
            if (position == requestQueue.end()) return;
            message = std::move(position->second);
            position = requestQueue.erase(position);
        }
        const bool fileAnswer =
            dynamic_cast<const RequestAnswerFileIdxJsonData*>(message.get()) != nullptr;
        const bool answered = PostRequest(message);
        if (answered) HandleAnswer(*message);
        if (fileAnswer) FileExchangeEnded();
        if (!answered) return;
    }
}

bool UpdateReadThread::PostRequest(std::unique_ptr<RequestAnswerJsonData>& message) {
    std::string failure;
    try {
        const std::string body = BuildRequestBody(*message);
        const ExchangeBounds bounds = message->Bounds ? message->Bounds() : ExchangeBounds{};
        if (auto* fileMessage = dynamic_cast<RequestAnswerFileIdxJsonData*>(message.get())) {
            fileExchange = std::make_unique<FileExchange>(*fileMessage, settings.pathUpdating,
                                                          TemporaryRecordBeside(SettingFilePath()),
                                                          settings.reserveMiB);
            fileExchange->progress = fileProgress.get();
            fileExchange->contentType = httpClient.Post(updateUrl, body, *fileExchange, bounds);
        } else {
            httpClient.Post(updateUrl, body, answerBuffer, JsonAnswer::RequiredPadding(), bounds);
        }
        return true;
    } catch (const ExchangeError& e) {
        // A file answer refused for what it carried was ended on purpose: it is an answer, and
        // its strategy says why the file was refused.
        if (fileExchange && fileExchange->reading.Refused()) return true;
        failure = ExchangeFailureLine(e);
    } catch (...) {
        failure = kUnknownError;
    }
    fileExchange.reset();
    httpClient.ReleaseAnswer(answerBuffer);
    // Kept before the strategy hears of it, so that it can show why; logged after its lines.
    KeepFailure(failure);
    CompleteAsFailed(*message);
    AddLog(Now(), failure);
    message.reset();
    return false;
}

void UpdateReadThread::HandleAnswer(RequestAnswerJsonData& message) {
    try {
        if (fileExchange) {
            fileExchange->reading.Finish(fileExchange->contentType);
        } else {
            const std::string_view text(reinterpret_cast<const char*>(answerBuffer.data()),
                                        answerBuffer.size());
            CheckAnswer(message, text, answerBuffer.capacity() - answerBuffer.size());
        }
    } catch (const AnswerError& e) {
        // An answer too large for memory or for the parser failed as an exchange: nothing of it
        // was read.
        const std::string failure = ExchangeFailureLine(e);
        KeepFailure(failure);
        CompleteAsFailed(message);
        AddLog(Now(), failure);
    } catch (...) {
        // An answer that cannot be read ends its request as a failed one, so the strategy's run
        // ends and its creator is free again; the thread itself goes on.
        const std::string what = HandlingFailureText(std::current_exception());
        LogHandlingError(what);
        KeepFailure(kHandlingError + what);
        CompleteAsFailed(message);
    }
    fileExchange.reset();
    httpClient.ReleaseAnswer(answerBuffer);
    JsonAnswer::ReleaseParser(httpClient.Limits().keptAnswerBytes);
}

ArchiveReception* UpdateReadThread::ReceivedArchive() {
    return fileExchange ? &fileExchange->reception : nullptr;
}

void UpdateReadThread::CompleteAsFailed(RequestAnswerJsonData& message) {
    if (!message.OnComplete) return;
    try {
        message.OnComplete(true);
    } catch (...) {
        LogHandlingError(CurrentExceptionText());
    }
}

void UpdateReadThread::LogHandlingError(const std::string& what) {
    AddLog(Now(), kHandlingError + what);
}

TDateTime UpdateReadThread::NextRunTime() const { return NextScheduledRun(settings, Now()); }

TDateTime NextScheduledRun(const updateSettingStruct& settings, TDateTime now) {
    TDateTime next = DateOf(now) + settings.WhenUpdateTime;
    const int weekday = settings.WhenUpdate;
    if (weekday >= 1 && weekday <= 7) {
        // The chosen weekday at the set time: today if that time is still ahead, else next week.
        next += (weekday - DayOfTheWeek(now) + 7) % 7;
        if (now > next) next += 7;
    } else if (now > next) {
        next += 1;
    }
    return next;
}

}  // namespace talvik
