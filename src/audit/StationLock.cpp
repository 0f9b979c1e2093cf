#include "audit/StationLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace talvik {

std::string LockFileBeside(const std::string& settingsFile) {
    return (std::filesystem::path(settingsFile).parent_path() / "update.lock").string();
}

std::optional<StationLock> StationLock::Take(const std::string& settingsFile,
                                             const std::string& step,
                                             std::chrono::milliseconds wait, std::string& busy) {
    const std::string path = LockFileBeside(settingsFile);
    // Group-writable, so that the next operator can take it too.
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0664));
    // An account that may only read still waits its turn: a shared file takes the lock as well.
    if (file.get() < 0 && errno == EACCES) {
        file = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    }
    if (file.get() < 0) {
        busy = "замок " + path + " не открыт: " + std::strerror(errno);
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            busy = "замок " + path + " не взят: " + std::strerror(errno);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string holder;
            ::lseek(file.get(), 0, SEEK_SET);
            ReadAll(file.get(), holder, 200);
            busy = holder.empty() ? std::string("занято") : "занято: " + holder;
            return std::nullopt;
        }
        // The holder gives no sign when it lets go; the kernel's lock has no timed wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Best effort: the lock itself is what counts, its text only names the step to whoever waits.
    if (::ftruncate(file.get(), 0) == 0)
        static_cast<void>(WriteAll(file.get(), step.data(), step.size()));
    return StationLock(std::move(file));
}

}  // namespace talvik
