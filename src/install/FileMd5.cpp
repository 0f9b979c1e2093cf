#include "install/FileMd5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "platform/Files.h"
#include "platform/Md5.h"

namespace talvik {

namespace {

constexpr std::size_t kBuffer = 1 << 20;

// Opens `path` when it is a regular file that FileMatchesMd5 would read; its size in `size`.
FileDescriptor OpenComparable(const std::string& path, std::size_t& size) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return FileDescriptor();
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return file;
    // The size is a 32-bit signed number: larger files are not ours to compare.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > std::numeric_limits<std::int32_t>::max()) {
        return FileDescriptor();
    }
    size = static_cast<std::size_t>(info.st_size);
    return file;
}

// Reads up to `room` bytes, as many as there are; -1 on an error.
ssize_t ReadFull(int fd, unsigned char* buffer, std::size_t room) {
    std::size_t got = 0;
    while (got < room) {
        const ssize_t n = ::read(fd, buffer + got, room - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

bool FileMatchesMd5(const std::string& expected, const std::string& path) {
    std::size_t size = 0;
    const FileDescriptor file = OpenComparable(path, size);
    if (file.get() < 0) return false;
    try {
        Md5OfBytesStream md5;
        auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBuffer);
        std::size_t total = 0;
        // Read to the end rather than to the size seen before: a file that changes meanwhile
        // must not be taken for the one that was sized.
        for (;;) {
            const ssize_t got = ReadFull(file.get(), buffer.get(), kBuffer);
            if (got < 0) return false;
            if (got == 0) break;
            total += static_cast<std::size_t>(got);
            if (total > size) return false;
            md5.Update(buffer.get(), static_cast<std::size_t>(got));
        }
        if (total != size) return false;
        return md5.Finish() == expected;
    } catch (const std::exception&) {
        return false;
    }
}

bool FileMatchesMd5Of(const std::string& expected, const std::string& path,
                      const std::string& known) {
    // Sums are compared exactly: a sum spelled otherwise than Md5OfBytes spells it matches no
    // file at all.
    if (expected.size() != 32 || !std::all_of(expected.begin(), expected.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
        return false;
    }
    std::size_t size = 0;
    std::size_t knownSize = 0;
    const FileDescriptor file = OpenComparable(path, size);
    const FileDescriptor other = OpenComparable(known, knownSize);
    if (file.get() < 0 || other.get() < 0 || size != knownSize) return false;
    try {
        auto a = std::make_unique_for_overwrite<unsigned char[]>(kBuffer);
        auto b = std::make_unique_for_overwrite<unsigned char[]>(kBuffer);
        for (;;) {
            const ssize_t got = ReadFull(file.get(), a.get(), kBuffer);
            if (got < 0 || ReadFull(other.get(), b.get(), kBuffer) != got) return false;
            if (got == 0) return true;
            if (std::memcmp(a.get(), b.get(), static_cast<std::size_t>(got)) != 0) return false;
        }
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace talvik
