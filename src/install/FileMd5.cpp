#include "install/FileMd5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include "platform/Files.h"
#include "platform/Md5.h"

namespace talvik {

bool FileMatchesMd5(const std::string& expected, const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;

    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return false;
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // The size is a 32-bit signed number: larger files are not ours to compare.
    if (info.st_size > std::numeric_limits<std::int32_t>::max()) return false;
    const auto size = static_cast<std::size_t>(info.st_size);

    try {
        Md5OfBytesStream md5;
        constexpr std::size_t kBuffer = 1 << 20;
        auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBuffer);
        std::size_t total = 0;
        // Read to the end rather than to the size seen before: a file that changes meanwhile
        // must not be taken for the one that was sized.
        for (;;) {
            const ssize_t got = ::read(file.get(), buffer.get(), kBuffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                return false;
            }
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

}  // namespace talvik
