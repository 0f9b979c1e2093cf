#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audit/Rollback.h"
#include "engine/ScheduledRun.h"
#include "platform/HttpClient.h"
#include "protocol/Messages.h"
#include "protocol/Records.h"
#include "settings/Settings.h"
#include "signing/Manifest.h"
#include "signing/TrustRoots.h"
#include "signing/UpdateSignature.h"

namespace talvik {

class UpdateReadThread;
struct JournalLine;

// One run of one request kind: it queues its first message, and its answer handler decides,
// answer by answer, what to show, install and ask next. The messages of a run keep their strategy
// alive, so a strategy given up by its creator goes only when no queued message refers to it.
class Strategy : public std::enable_shared_from_this<Strategy> {
  public:
    // A run reads the settings of the thread it runs on.
    explicit Strategy(UpdateReadThread& thread);
    virtual ~Strategy() = default;

    virtual void Start() = 0;
    bool IsIdle() const { return busy.load() == 0; }
    // The name for log lines; taking it returns the progress bar to zero.
    std::string GetName();

    UpdateReadThread* const thread;  // never null
    const updateSettingStruct& settings;
    // Written by the reader thread when a run ends, read by the main thread in StartRun.
    std::atomic<std::int32_t> busy{0};
    bool scheduled = false;

  protected:
    virtual const char* Name() const = 0;
    virtual void HandleAnswer(bool failed) = 0;
    // The file index of the strategies that have one becomes -1.
    virtual void ResetFileIndex() {}
    // Called once as the run ends, before its end line.
    virtual void RunEnding() {}

    // The completion handler to give a message of this run.
    std::function<void(bool)> AnswerHandler();
    // Queues a message of this run with its completion handler; with signatures required, its
    // exchange is held to SignedExchangeBounds().
    void Queue(bool scheduled, std::unique_ptr<RequestAnswerJsonData> message);
    void EndRun();
    void Log(const std::string& text);
    void FlushLog();
    // Runs on the main thread and waits for it.
    void OnMainThread(const std::function<void()>& fn);

    // Whether the maker's signature is required: a trusted-keys file or a root file exists,
    // usable or not.
    bool SignaturesRequired() const;
    // Whether the station trusts a root of the maker's keys: then every version answer needs the
    // server's timestamp, and manifests a threshold of release keys.
    bool RootMode() const;
    // With signatures required, whether a version answer for `version` may be acted on: signed
    // by a trusted key over a manifest of that version, and not older than `installed`. Logs the
    // verification or why the answer is refused. Without signatures, always true.
    // `verified`, when given, receives the manifest that was verified and its key. A refusal's log
    // line stays in `refusal`.
    bool AcceptVersion(std::int32_t version, const std::string& manifest,
                       const std::string& signature, std::int32_t installed,
                       VerifiedManifest* verified = nullptr);
    // Whether a version answer (kinds 1, 4 and 7) may be acted on: "no update" as much as an
    // offered version. Without a root, what AcceptVersion says of an offered version. With one,
    // the answer's roots and timestamp must hold (AcceptFreshness); "no update" (no version, no
    // files, or the installed version again) only while the timestamp names no newer version
    // than `installed`; an answer to a request for the newest version (`newest`) must offer the
    // timestamp's version with the manifest the timestamp names; and the manifest needs a
    // threshold of release keys.
    bool AcceptVersionAnswer(const structVersionData& answer, std::int32_t installed, bool newest,
                             VerifiedManifest* verified = nullptr);
    // Root mode: takes the answer's roots that follow the newest held (journaled and kept), and
    // returns its timestamp verified under the newest root (kept when it is new). Nothing, with
    // `refusal` set and logged, when the station's root cannot be used, a root does not verify,
    // the newest root has expired or the timestamp does not hold. `history` receives the
    // journal's account of the versions.
    std::optional<Timestamp> AcceptFreshness(const FreshnessMembers& freshness,
                                             std::optional<VersionHistory>& history);
    // What the journal beside the settings tells of the versions; nothing, logged, when it
    // cannot be read.
    std::optional<VersionHistory> JournalHistory();
    // Refuses the answer: `refusal` becomes "Обновление отклонено: " and `reason`, and is logged.
    // Returns false.
    bool Refuse(const std::string& reason);
    // Root mode: a check whose answer was refused ends with an "outcome" line that says so (`to`:
    // the version offered, -1 for none) and "Проверка не выполнена" in the window.
    void EndRefusedCheck(std::int32_t offered);
    // A journal line that cannot be written is logged, and `journalWritten` goes false.
    void AppendToJournal(const JournalLine& line);

    bool journalWritten = true;
    std::string refusal;
    // The run's result in a few words for the window's "last check", set before EndRun.
    std::string summary;
};

// What every exchange of a run that requires signatures may take: an answer held whole (a version
// or a list) at most 16 MiB, and once 60 s have passed since the request at least 4 KiB a second
// on average. Tests shorten the time.
ExchangeBounds& SignedExchangeBounds();

class CreatorStrategy {
  public:
    explicit CreatorStrategy(bool scheduled = false) : scheduled(scheduled) {}
    virtual ~CreatorStrategy() = default;

    virtual std::shared_ptr<Strategy> CreateStrategy(UpdateReadThread& thread) = 0;
    virtual std::string GetActionName() const = 0;

    std::shared_ptr<Strategy> strategy;
    const bool scheduled;
};

// Starts a run on `thread` through `creator` unless its previous run is still going on.
void StartRun(CreatorStrategy& creator, UpdateReadThread& thread);
// The creator gives up its strategy.
void DropStrategy(CreatorStrategy& creator);

inline constexpr std::size_t kCatalogueSize = 5;
// The request kinds the operator can start, in the order of the window's request list.
extern CreatorStrategy* const strategyCatalogue[kCatalogueSize];
// Makes the runs of the schedule.
extern CreatorStrategy& scheduledCreator;

// The schedule's runs as the reader thread sees them, made through a creator.
class CreatorScheduledRun : public ScheduledRun {
  public:
    explicit CreatorScheduledRun(CreatorStrategy& creator) : creator(creator) {}
    void StartUnlessBusy(UpdateReadThread& thread) override;
    bool LastRunEnded() const override;
    void Drop() override;

  private:
    CreatorStrategy& creator;
};
// The runs of scheduledCreator; the one to hand to every reader thread.
extern ScheduledRun& scheduledRun;

}  // namespace talvik
