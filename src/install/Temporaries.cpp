#include "install/Temporaries.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace talvik {

namespace fs = std::filesystem;

namespace {

// Drawn from the kernel for every name: a generator of our own would be copied into a forked
// process, and parent and child would then stage under the same names.
std::string RandomSuffix() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The largest multiple of the alphabet's size below 256, so every character is equally likely.
    constexpr unsigned kUsable = 256 - 256 % kAlphabet.size();
    std::string suffix;
    while (suffix.size() < kTempFileSuffixLength) {
        unsigned char bytes[2 * kTempFileSuffixLength];
        const ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        for (ssize_t i = 0; i < got && suffix.size() < kTempFileSuffixLength; ++i) {
            if (bytes[i] < kUsable) suffix += kAlphabet[bytes[i] % kAlphabet.size()];
        }
    }
    return suffix;
}

}  // namespace

TemporaryRecord::TemporaryRecord(fs::path path) : path_(std::move(path)) {}

void TemporaryRecord::Add(const std::string& temporary) {
    if (path_.empty() || unusable_) return;
    if (fd_.get() < 0) {
        fd_ = FileDescriptor(
            ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0660));
        struct stat info {};
        if (fd_.get() < 0 || ::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            unusable_ = true;
            return;
        }
        sizeBefore_ = info.st_size;
    }
    const std::string line = temporary + '\n';
    // A short write leaves a line that the clean-up passes over.
    if (::write(fd_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(fd_.get()) != 0) {
        unusable_ = true;
    }
}

void TemporaryRecord::Close(bool allGone) {
    if (fd_.get() < 0) return;
    if (allGone && sizeBefore_ >= 0) {
        if (sizeBefore_ == 0) {
            ::unlink(path_.c_str());
        } else if (::ftruncate(fd_.get(), sizeBefore_) != 0) {
            // The lines stay; the next start-up finds their files gone.
        }
    }
    fd_.Close();
}

std::string NewTemporaryName() { return kTempFilePrefix + RandomSuffix(); }

bool IsTemporaryName(std::string_view name) {
    const std::string_view prefix = kTempFilePrefix;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempFileSuffixLength) {
        return false;
    }
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

}  // namespace talvik
