#include "strategies/Strategy.h"

#include "engine/UpdateReadThread.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"

namespace talvik {

Strategy::Strategy(UpdateReadThread& thread) : thread(&thread), settings(thread.settings) {}

std::string Strategy::GetName() {
    thread->SetProgress(0, 100);
    return Name();
}

std::function<void(bool)> Strategy::AnswerHandler() {
    return [self = shared_from_this()](bool failed) { self->HandleAnswer(failed); };
}

void Strategy::EndRun() {
    ResetFileIndex();
    busy = 0;
    thread->AddLog(Now(), "Запрос завершён: " + GetName());
}

void Strategy::Log(const std::string& text) { thread->AddLog(Now(), text); }

void Strategy::FlushLog() {
    thread->Synchronize([t = thread] { t->FlushLog(); });
}

void Strategy::OnMainThread(const std::function<void()>& fn) { MainThread::Invoke(fn); }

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
