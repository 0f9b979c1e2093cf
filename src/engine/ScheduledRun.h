#pragma once

namespace talvik {

class UpdateReadThread;

// The runs that the schedule starts. The reader thread decides when one is due; what a run asks
// for and installs is the business of whoever implements this.
class ScheduledRun {
  public:
    virtual ~ScheduledRun() = default;

    // Starts a run on `thread` unless the previous one is still going on.
    virtual void StartUnlessBusy(UpdateReadThread& thread) = 0;
    // True once the last run started has ended; false while it goes on, and when no run has been
    // started since the last Drop.
    virtual bool LastRunEnded() const = 0;
    // Gives up the last run, so that the next thread starts a fresh one. Messages of that run
    // still queued somewhere keep it alive until they go.
    virtual void Drop() = 0;
};

}  // namespace talvik
