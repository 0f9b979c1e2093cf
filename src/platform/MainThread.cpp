/*
 * Hands functions from any thread to the main thread through one mutex-guarded queue. Invoke and
 * Post append a call, signal the condition variable and run the wake handler; ProcessPending takes
 * calls from the front and runs them with the lock released. WaitUntil alternates between draining
 * and sleeping on that same condition variable, so calls queued during the wait still run.
 */
#include "platform/MainThread.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace talvik {

namespace {

struct PendingCall {
    // Points at the caller's own function for Invoke, which outlives the call because the caller
    // blocks until `done`, or at `posted` for Post.
    const std::function<void()>* fn = nullptr;
    std::function<void()> posted;  // a call no one waits for owns its function
    std::exception_ptr error;
    bool done = false;
};

struct Queue {
    std::mutex lock;
    std::condition_variable changed;  // a call queued, a call done, or a state change
    std::deque<std::shared_ptr<PendingCall>> calls;
    std::function<void()> wake;
    std::uint64_t stateGeneration = 0;
};

Queue& queue() {
    static Queue q;
    return q;
}

// Static initialisation runs on the thread that starts the program.
const std::thread::id mainThreadId = std::this_thread::get_id();

}  // namespace

namespace MainThread {

bool IsCurrent() { return std::this_thread::get_id() == mainThreadId; }

void Invoke(const std::function<void()>& fn) {
    if (IsCurrent()) {
        fn();
        return;
    }
    auto call = std::make_shared<PendingCall>();
    call->fn = &fn;
    Queue& q = queue();
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.calls.push_back(call);
        // Copied under the lock but called after its release, so the handler may itself use the
        // queue without deadlocking.
        wake = q.wake;
    }
    q.changed.notify_all();
    if (wake) wake();
    std::unique_lock<std::mutex> guard(q.lock);
    q.changed.wait(guard, [&] { return call->done; });
    if (call->error) std::rethrow_exception(call->error);
}

void Post(std::function<void()> fn) {
    auto call = std::make_shared<PendingCall>();
    call->posted = std::move(fn);
    call->fn = &call->posted;
    Queue& q = queue();
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.calls.push_back(std::move(call));
        wake = q.wake;
    }
    q.changed.notify_all();
    if (wake) wake();
}

bool HasPending() {
    Queue& q = queue();
    std::lock_guard<std::mutex> guard(q.lock);
    return !q.calls.empty();
}

bool ProcessPending() {
    Queue& q = queue();
    bool ranAny = false;
    for (;;) {
        std::shared_ptr<PendingCall> call;
        {
            std::lock_guard<std::mutex> guard(q.lock);
            if (q.calls.empty()) break;
            call = q.calls.front();
            // Removed before it runs, so a function that drains the queue itself goes on with the
            // next call instead of repeating this one.
            q.calls.pop_front();
        }
        try {
            (*call->fn)();
        } catch (...) {
            // Kept for Invoke to rethrow. If it escaped here, `done` would stay false and the
            // invoking thread would wait forever.
            call->error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> guard(q.lock);
            // Set under the lock, so a caller in Invoke cannot test the old value and then miss
            // the notification.
            call->done = true;
        }
        q.changed.notify_all();
        ranAny = true;
    }
    return ranAny;
}

void SetWakeHandler(std::function<void()> wake) {
    Queue& q = queue();
    std::lock_guard<std::mutex> guard(q.lock);
    q.wake = std::move(wake);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    Queue& q = queue();
    const bool forever = timeout == std::chrono::milliseconds::max();
    const auto deadline = forever ? std::chrono::steady_clock::time_point::max()
                                  : std::chrono::steady_clock::now() + timeout;
    for (;;) {
        ProcessPending();
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(q.lock);
            // Read before done() is evaluated: a change that lands between that check and the wait
            // makes the generation differ from `seen`, so the wait returns at once instead of
            // sleeping through it.
            seen = q.stateGeneration;
        }
        if (done()) return true;
        std::unique_lock<std::mutex> guard(q.lock);
        auto ready = [&] { return !q.calls.empty() || q.stateGeneration != seen; };
        if (forever) {
            q.changed.wait(guard, ready);
        } else if (!q.changed.wait_until(guard, deadline, ready)) {
            // ProcessPending takes this same non-recursive lock, so it must be released before the
            // last drain.
            guard.unlock();
            ProcessPending();
            return done();
        }
    }
}

void NotifyStateChanged() {
    Queue& q = queue();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        ++q.stateGeneration;
    }
    q.changed.notify_all();
}

}  // namespace MainThread

}  // namespace talvik
