#pragma once

#include <chrono>
#include <functional>

namespace talvik {

// The process-wide queue of calls that worker threads hand to the main thread. The main thread
// is the thread that initialised the program; the GUI wakes itself through the wake handler and
// drains the queue, and a main thread that waits for a worker keeps draining it meanwhile.
namespace MainThread {

bool IsCurrent();

// Runs `fn` on the main thread and blocks until it has run; at once when called there.
// An exception thrown by `fn` is rethrown in the caller.
void Invoke(const std::function<void()>& fn);

// Queues `fn` to run on the main thread and returns at once, from any thread; the main thread
// runs it in turn with the calls queued before it. What it throws is dropped.
void Post(std::function<void()> fn);

// Runs every queued call; returns whether any ran. Main thread only.
bool ProcessPending();

// Whether a call waits to be run (any thread).
bool HasPending();

// Called from any thread each time a call is queued (the GUI posts itself a drain).
void SetWakeHandler(std::function<void()> wake);

// Main thread: drains the queue until `done()` holds or the timeout passes; returns done().
// Worker threads that change what `done` reads call NotifyStateChanged().
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
void NotifyStateChanged();

}  // namespace MainThread

}  // namespace talvik
