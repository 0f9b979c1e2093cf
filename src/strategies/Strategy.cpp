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

std::function<void(bool)> Strategy::AnswerHandler() {
    return [self = shared_from_this()](bool failed) { self->HandleAnswer(failed); };
}

void Strategy::Queue(bool scheduled, std::unique_ptr<RequestAnswerJsonData> message) {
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

void StartRun(CreatorStrategy& creator, UpdateReadThread& thread) {
    if (creator.strategy && !creator.strategy->IsIdle()) return;
    creator.strategy = creator.CreateStrategy(thread);
    Strategy& strategy = *creator.strategy;
    strategy.scheduled = creator.scheduled;
    strategy.busy = 1;
    strategy.Start();
    thread.AddLog(Now(), std::string("Старт запроса") +
                             (strategy.scheduled ? " по расписанию: " : ": ") + strategy.GetName());
    thread.SetProgress(0, 100);
}

void DropStrategy(CreatorStrategy& creator) { creator.strategy.reset(); }

void CreatorScheduledRun::StartUnlessBusy(UpdateReadThread& thread) { StartRun(creator, thread); }

bool CreatorScheduledRun::LastRunEnded() const {
    return creator.strategy && creator.strategy->IsIdle();
}

void CreatorScheduledRun::Drop() { DropStrategy(creator); }

}  // namespace talvik
