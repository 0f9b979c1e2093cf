#include "strategies/Strategy.h"

#include "engine/UpdateReadThread.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"

std::string Strategy::GetName() {
    if (thread) thread->SetProgress(0, 100);
    return Name();
}

std::function<void(bool)> Strategy::AnswerHandler() {
    return [self = shared_from_this()](bool failed) { self->HandleAnswer(failed); };
}

void Strategy::EndRun() {
    ResetFileIndex();
    busy = 0;
    if (thread) thread->AddLog(Now(), "Запрос завершён: " + GetName());
}

void Strategy::Log(const std::string& text) {
    if (thread) thread->AddLog(Now(), text);
}

void Strategy::FlushLog() {
    if (thread) thread->Synchronize([t = thread] { t->FlushLog(); });
}

void Strategy::OnMainThread(const std::function<void()>& fn) { MainThread::Invoke(fn); }

void StartRun(CreatorStrategy& creator, UpdateReadThread* thread, updateSettingStruct* settings) {
    if (creator.strategy && !creator.strategy->IsIdle()) return;
    creator.strategy = creator.CreateStrategy(thread, settings);
    Strategy& strategy = *creator.strategy;
    strategy.scheduled = creator.scheduled;
    strategy.busy = 1;
    strategy.Start();
    if (strategy.thread) {
        strategy.thread->AddLog(Now(), std::string("Старт запроса") +
                                           (strategy.scheduled ? " по расписанию: " : ": ") +
                                           strategy.GetName());
        strategy.thread->SetProgress(0, 100);
    }
}

void DropStrategy(CreatorStrategy& creator) { creator.strategy.reset(); }
