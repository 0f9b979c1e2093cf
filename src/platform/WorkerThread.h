#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace talvik {

// A thread with a body (Execute), a termination request and a wait that keeps serving the
// calls the thread hands to the main thread, so a thread blocked in Synchronize can still end.
class WorkerThread {
  public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // Derived classes must have waited for the thread (WaitFor) before their members go.
    virtual ~WorkerThread();

    void Start();
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    // Blocks until Execute has returned; on the main thread it drains the main-thread queue.
    void WaitFor();
    bool Finished() const { return finished_.load(); }
    bool Started() const { return thread_.joinable(); }
    // The exception that left Execute, if any.
    std::exception_ptr FatalException() const;

    // Runs `fn` on the main thread and waits for it.
    void Synchronize(const std::function<void()>& fn);

    // How many waits in SleepUntilSignalled have begun: once it has grown, the thread has ended
    // what it did before that wait. Tests tell a finished pass from it.
    std::uint64_t SleepsBegun() const;
    // True while the thread waits in SleepUntilSignalled and only a wake-up or the time-out can
    // end the wait.
    bool Sleeping() const;

  protected:
    virtual void Execute() = 0;
    // Sleeps up to `timeout`; returns early when Terminate or Signal is called meanwhile.
    void SleepUntilSignalled(std::chrono::milliseconds timeout);
    // Ends a current or the next SleepUntilSignalled early.
    void Signal();

  private:
    void Run();

    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool signalled_ = false;
    std::uint64_t sleepsBegun_ = 0;
    bool sleeping_ = false;
    std::exception_ptr fatal_;
};

}  // namespace talvik
