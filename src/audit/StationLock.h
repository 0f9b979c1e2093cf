#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/Files.h"

namespace talvik {

// The lock file beside the settings, in the folder every operator of the station may write.
std::string LockFileBeside(const std::string& settingsFile);

// What the holder of the lock is doing, as another process is told.
inline constexpr const char* kInstallingStep = "идёт установка";
inline constexpr const char* kRollingBackStep = "идёт откат";
inline constexpr const char* kVerifyingStep = "идёт проверка";

// One installation, rollback or verification at a time on a station, whatever process runs it:
// a rollback that ran between an installation's files would leave a version recorded that is
// only partly there. Held until the object goes; the kernel lets go of it when the process dies.
class StationLock {
  public:
    // Takes the lock of `settingsFile` for `step`, trying again until `wait` has passed.
    // Nothing when it is held elsewhere all that time or cannot be taken; `busy` then says why:
    // "занято: " and the holder's step, or what failed.
    static std::optional<StationLock> Take(const std::string& settingsFile, const std::string& step,
                                           std::chrono::milliseconds wait, std::string& busy);

  private:
    explicit StationLock(FileDescriptor file) : file_(std::move(file)) {}
    FileDescriptor file_;
};

}  // namespace talvik
