/*
 * Carries what every update request has in common: starting and ending a run, tying messages to
 * it, and deciding whether a version answer may be acted on. StartRun marks a new strategy busy
 * and calls Start; messages sent through Queue come back to HandleAnswer, and EndRun makes the
 * strategy idle again. AcceptVersionAnswer passes an offered version to AcceptVersion when the
 * station has no root, and otherwise takes the answer through AcceptFreshness before it checks the
 * manifest. Both paths share the thread's trust state and take the oldest acceptable version from
 * the journal beside the settings.
 */
#include "strategies/Strategy.h"

#include <algorithm>

#include "audit/Journal.h"
#include "engine/UpdateReadThread.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"
#include "signing/UpdateSignature.h"

namespace talvik {

Strategy::Strategy(UpdateReadThread& thread) : thread(&thread), settings(thread.settings) {}

std::string Strategy::GetName() {
    thread->SetProgress(0, 100);
    return Name();
}

// The handler holds a shared pointer to its strategy, so the strategy must already be owned by a
// shared_ptr: shared_from_this() throws if this is called from a constructor.
std::function<void(bool)> Strategy::AnswerHandler() {
    return [self = shared_from_this()](bool failed) { self->HandleAnswer(failed); };
}

void Strategy::Queue(bool scheduled, std::unique_ptr<RequestAnswerJsonData> message) {
    // Both callbacks must be set before the message is moved into the thread's queue, since the
    // pointer is empty afterwards.
    message->OnComplete = AnswerHandler();
    // Whether signatures are required is known on the reader thread, once it has read the keys.
    message->Bounds = [self = shared_from_this()] {
        return self->SignaturesRequired() ? SignedExchangeBounds() : ExchangeBounds{};
    };
    thread->AddRequest(scheduled, std::move(message));
}

ExchangeBounds& SignedExchangeBounds() {
    static ExchangeBounds bounds{std::uint64_t{16} << 20, 4096, std::chrono::seconds(60)};
    return bounds;
}

// RunEnding comes first so that what it leaves in `summary` still reaches ReportCheck. The file
// index is reset before `busy` drops, because from then on StartRun may replace this strategy in
// its creator.
void Strategy::EndRun() {
    RunEnding();
    thread->ReportCheck(summary);
    ResetFileIndex();
    busy = 0;
    thread->AddLog(Now(), "Запрос завершён: " + GetName());
}

void Strategy::Log(const std::string& text) { thread->AddLog(Now(), text); }

void Strategy::FlushLog() {
    thread->Synchronize([t = thread] { t->FlushLog(); });
}

void Strategy::OnMainThread(const std::function<void()>& fn) { MainThread::Invoke(fn); }

bool Strategy::SignaturesRequired() const { return thread->trustedKeys.present; }

bool Strategy::RootMode() const { return thread->trustRoot.present; }

bool Strategy::Refuse(const std::string& reason) {
    refusal = "Обновление отклонено: " + reason;
    Log(refusal);
    return false;
}

// Only a JournalError is absorbed, and the run goes on without the line; any other exception
// reaches the caller.
void Strategy::AppendToJournal(const JournalLine& line) {
    try {
        Journal(JournalBeside(SettingFilePath())).Append(line);
    } catch (const JournalError& e) {
        journalWritten = false;
        Log(std::string("Журнал не записан: ") + e.what());
    }
}

// Takes the text that the last refusal left in `refusal`, so it must follow one. It does not clear
// `busy`; that is left to EndRun.
void Strategy::EndRefusedCheck(std::int32_t offered) {
    AppendToJournal(JournalLine("outcome")
                        .Text("strategy", Name())
                        .Number("to", offered)
                        .Text("result", refusal));
    thread->ShowCheckFailed(refusal);
}

// Damaged lines are logged and skipped while the rest of the history still counts; nothing is
// returned only when the reading itself throws a JournalError.
std::optional<VersionHistory> Strategy::JournalHistory() {
    try {
        VersionHistory history = ReadVersionHistory(JournalBeside(SettingFilePath()));
        for (const DamagedLine& line : history.damaged) Log(SkippedLineText(line));
        return history;
    } catch (const JournalError& e) {
        Log(std::string("Журнал не прочитан: ") + e.what());
        return std::nullopt;
    }
}

bool Strategy::AcceptVersion(std::int32_t version, const std::string& manifest,
                             const std::string& signature, std::int32_t installed,
                             VerifiedManifest* verifiedManifest) {
    if (!SignaturesRequired()) return true;
    const TrustedKeys& trusted = thread->trustedKeys;
    std::string reason;
    // A key file that is there but yields no usable key refuses every version instead of falling
    // back to unsigned updates.
    if (trusted.keys.empty()) {
        reason = trusted.error;
    } else if (const std::optional<VersionHistory> history = JournalHistory(); !history) {
        // Without it the oldest acceptable version is unknown.
        reason = "журнал не читается";
    } else if (const std::int32_t floor = std::max(installed, history->Floor());
               floor != -1 && version < floor) {
        // An old answer, however well signed, must not take the installation back; nor may a
        // settings file that lost id_version, which the journal still knows.
        reason =
            "версия " + std::to_string(version) + " старше установленной " + std::to_string(floor);
    } else if (const auto verified = VerifyManifest(manifest, signature, trusted, reason)) {
        // The signature covers the manifest, not the version number beside it in the answer, so
        // the two must agree: an answer offering 43 with a validly signed manifest of 42 is
        // refused.
        if (verified->manifest.version == version) {
            Log("Подпись обновления " + std::to_string(version) + " проверена, ключ " +
                verified->keyId);
            if (verifiedManifest != nullptr) *verifiedManifest = std::move(*verified);
            return true;
        }
        reason = "манифест версии " + std::to_string(verified->manifest.version) + ", а не " +
                 std::to_string(version);
    }
    refusal = "Обновление отклонено: " + reason;
    Log(refusal);
    return false;
}

std::optional<Timestamp> Strategy::AcceptFreshness(const FreshnessMembers& freshness,
                                                   std::optional<VersionHistory>& history) {
    StationRoot& station = thread->trustRoot;
    if (!station.error.empty()) {
        Refuse(station.error);
        return std::nullopt;
    }
    // Read before this answer's roots are journaled, so the later comparison with `newestRoot` is
    // against earlier root lines: if the journal names root 5 and the station ends up with root 4,
    // the answer is refused.
    history = JournalHistory();
    if (!history) {
        // Without it neither the oldest acceptable version nor the newest root taken is known.
        Refuse("журнал не читается");
        return std::nullopt;
    }
    std::vector<SignedRoot> offered;
    for (const RootEntry& entry : freshness.ROOTS)
        offered.push_back({entry.root, entry.signatures});
    std::string reason;
    // No value means that the offered roots failed; an empty chain means that there was nothing
    // newer to take, and the root already held stays in use.
    std::optional<std::vector<VerifiedRoot>> chain =
        ExtendRootChain(station.newest, offered, reason);
    if (!chain) {
        Refuse(reason);
        return std::nullopt;
    }
    const UnixTime now = UnixNow();
    // A root's own expiry does not break the chain through it; the newest must still hold.
    if (const std::string expired =
            RootExpiry(chain->empty() ? station.newest : chain->back().metadata, now);
        !expired.empty()) {
        Refuse(expired);
        return std::nullopt;
    }
    if (!chain->empty()) {
        // Copied because the chain is moved into KeepRoots, while the journal lines below still
        // need each root. A failed save is only logged, and the roots are journaled all the same.
        const std::vector<VerifiedRoot> taken = *chain;
        std::string error;
        if (!KeepRoots(SettingFilePath(), station, std::move(*chain), error)) {
            Log("Корень доверия не сохранён: " + error);
        }
        for (const VerifiedRoot& root : taken) {
            AppendToJournal(JournalLine("root")
                                .Number("version", root.metadata.version)
                                .Text("expires", UtcTimeText(root.metadata.expires)));
            Log("Корень доверия обновлён до версии " + std::to_string(root.metadata.version));
        }
    }
    // A root the station took once is never given up for an older one, whatever became of the
    // roots it kept.
    if (history->newestRoot > station.newest.version) {
        Refuse("журнал называет корень версии " + std::to_string(history->newestRoot) +
               ", а проверен корень версии " + std::to_string(station.newest.version));
        return std::nullopt;
    }
    // Has to follow the root step, since it verifies against `station.newest`.
    std::optional<Timestamp> timestamp =
        VerifyTimestamp(freshness.TIMESTAMP, freshness.TIMESTAMP_SIGS, station.newest,
                        station.lastTimestamp, now, reason);
    if (!timestamp) {
        Refuse(reason);
        return std::nullopt;
    }
    // A timestamp identical to the last one held is not saved again. Failing to save a new one
    // does not refuse the answer.
    if (!station.lastTimestamp || WriteTimestamp(*station.lastTimestamp) != freshness.TIMESTAMP) {
        std::string error;
        if (!KeepTimestamp(SettingFilePath(), station, freshness.TIMESTAMP, *timestamp, error)) {
            Log("Метка свежести не сохранена: " + error);
        }
    }
    return timestamp;
}

bool Strategy::AcceptVersionAnswer(const structVersionData& answer, std::int32_t installed,
                                   bool newest, VerifiedManifest* verifiedManifest) {
    const std::int32_t version = answer.idVersion;
    if (!RootMode()) {
        // Without a root, "no update" is accepted unsigned, as there is no timestamp to hold it
        // against.
        return version == -1 || AcceptVersion(version, answer.MANIFEST, answer.MANIFEST_SIG,
                                              installed, verifiedManifest);
    }
    std::optional<VersionHistory> history;
    const std::optional<Timestamp> timestamp = AcceptFreshness(answer.freshness, history);
    if (!timestamp) return false;
    const std::string latest = std::to_string(timestamp->latest);
    // What a frozen or held-back server says; the timestamp tells whether it is so.
    const bool noUpdate = version == -1 || answer.CountFiles == 0 || version == installed;
    // With 41 installed and a timestamp naming 42, an answer of -1, of 41 again, or of 42 with no
    // files is refused. If the timestamp names 41, the same -1 is accepted below without a
    // manifest.
    if (noUpdate && timestamp->latest > installed)
        return Refuse("сервер скрывает версию " + latest);
    if (version == -1) return true;
    // Together with the next check this leaves only the timestamp's own version for a request for
    // the newest; a request for a chosen version skips both.
    if (newest && version < timestamp->latest) return Refuse("сервер скрывает версию " + latest);
    if (newest && version > timestamp->latest) {
        return Refuse("метка свежести называет последней версию " + latest + ", а не " +
                      std::to_string(version));
    }
    // The higher of the installed and journaled versions is the limit: installed -1 with a journal
    // floor of 42 refuses 41 and lets 42 through. When both are -1 there is no limit.
    if (const std::int32_t floor = std::max(installed, history->Floor());
        floor != -1 && version < floor) {
        return Refuse("версия " + std::to_string(version) + " старше установленной " +
                      std::to_string(floor));
    }
    std::string reason;
    std::optional<VerifiedManifest> verified = VerifyReleaseManifest(
        answer.MANIFEST, answer.MANIFEST_SIGS, thread->trustRoot.newest, reason);
    if (!verified) return Refuse(reason);
    if (verified->manifest.version != version) {
        return Refuse("манифест версии " + std::to_string(verified->manifest.version) + ", а не " +
                      std::to_string(version));
    }
    // The timestamp names the manifest of the latest version only, so the hash can be compared
    // only for a request for the newest, where `version` already equals `latest`.
    if (newest && Sha256OfBytes(answer.MANIFEST) != timestamp->manifestSha256) {
        return Refuse("манифест версии " + std::to_string(version) +
                      " не тот, что назван меткой свежести");
    }
    Log("Подпись обновления " + std::to_string(version) + " проверена, " +
        (verified->keyId.find(',') == std::string::npos ? "ключ " : "ключи ") + verified->keyId);
    // Reached only after every check has passed, so a refused answer leaves the caller's manifest
    // untouched.
    if (verifiedManifest != nullptr) *verifiedManifest = std::move(*verified);
    return true;
}

void StartRun(CreatorStrategy& creator, UpdateReadThread& thread) {
    // One creator has at most one run going that it knows of; a call during that run does nothing
    // and is not queued for later.
    if (creator.strategy && !creator.strategy->IsIdle()) return;
    creator.strategy = creator.CreateStrategy(thread);
    Strategy& strategy = *creator.strategy;
    strategy.scheduled = creator.scheduled;
    // Set before Start, because the reader thread may end the run as soon as a message is queued;
    // setting it afterwards could overwrite that 0 and block the creator for good.
    strategy.busy = 1;
    strategy.Start();
    thread.AddLog(Now(), std::string("Старт запроса") +
                             (strategy.scheduled ? " по расписанию: " : ": ") + strategy.GetName());
    thread.SetProgress(0, 100);
}

// StartRun then no longer sees the old run and would start a new one, even while messages of the
// old run are still pending.
void DropStrategy(CreatorStrategy& creator) { creator.strategy.reset(); }

void CreatorScheduledRun::StartUnlessBusy(UpdateReadThread& thread) { StartRun(creator, thread); }

// False also when no run was ever started or the strategy was dropped, not only while one is going
// on.
bool CreatorScheduledRun::LastRunEnded() const {
    return creator.strategy && creator.strategy->IsIdle();
}

void CreatorScheduledRun::Drop() { DropStrategy(creator); }

}  // namespace talvik
