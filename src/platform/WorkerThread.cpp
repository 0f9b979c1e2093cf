/*
 * Runs Execute on its own thread and lets others wake, stop and await it. One mutex and condition
 * variable serve both the worker's sleep and waiters on other threads; a waiting main thread uses
 * the MainThread queue instead, so Synchronize calls still get run.
 */
#include "platform/WorkerThread.h"

#include "platform/MainThread.h"

namespace talvik {

WorkerThread::~WorkerThread() {
    if (thread_.joinable()) {
        if (!Finished()) {
            Terminate();
            // Comes before join(), which would not drain the main-thread queue and could hang on a
            // worker blocked in Synchronize.
            WaitFor();
        }
        thread_.join();
    }
}

void WorkerThread::Start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { Run(); });
}

void WorkerThread::Run() {
    try {
        Execute();
    } catch (...) {
        std::lock_guard<std::mutex> guard(lock_);
        // Stored before `finished_` is set, so whoever sees the thread finished also finds its
        // exception.
        fatal_ = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        finished_ = true;
    }
    wake_.notify_all();
    // A main thread in WaitFor sleeps on the MainThread queue, where `wake_` does not reach it.
    MainThread::NotifyStateChanged();
}

void WorkerThread::Terminate() {
    terminated_ = true;
    Signal();
}

void WorkerThread::WaitFor() {
    if (!thread_.joinable()) return;
    if (MainThread::IsCurrent()) {
        MainThread::WaitUntil([this] { return Finished(); });
    } else {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [this] { return finished_.load(); });
    }
}

std::exception_ptr WorkerThread::FatalException() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fatal_;
}

void WorkerThread::Synchronize(const std::function<void()>& fn) { MainThread::Invoke(fn); }

std::uint64_t WorkerThread::SleepsBegun() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sleepsBegun_;
}

bool WorkerThread::Sleeping() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sleeping_;
}

void WorkerThread::SleepUntilSignalled(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    ++sleepsBegun_;
    // Seen by others only while the wait has released the lock, i.e. while it really waits.
    sleeping_ = true;
    wake_.wait_for(guard, timeout, [this] { return signalled_ || terminated_.load(); });
    sleeping_ = false;
    // Cleared after the wait, not before it, so a Signal sent before the sleep ends it at once;
    // several such signals count as one.
    signalled_ = false;
}

void WorkerThread::Signal() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        signalled_ = true;
    }
    wake_.notify_all();
}

}  // namespace talvik
