#include "install/TemporaryCleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "install/RealPath.h"
#include "install/Temporaries.h"
#include "platform/Files.h"

namespace talvik {

namespace fs = std::filesystem;

namespace {

// `line` comes from a file anyone with access to the settings' directory may have edited: only a
// regular file of our temporary naming below the installation directory is removed.
void RemoveIfRecordedTemporary(std::string_view line, const std::string& realRoot) {
    if (line.empty() || line.front() != '/' || line.find('\0') != std::string_view::npos) return;
    const std::size_t slash = line.rfind('/');
    const std::string_view name = line.substr(slash + 1);
    if (!IsTemporaryName(name)) return;
    const std::optional<std::string> parent =
        RealPath(slash == 0 ? std::string("/") : std::string(line.substr(0, slash)));
    if (!parent || !IsWithin(*parent, realRoot)) return;
    FileDescriptor directory(
        ::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.get() < 0) return;
    const std::string file(name);
    struct stat info {};
    if (::fstatat(directory.get(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
        ::unlinkat(directory.get(), file.c_str(), 0);
    }
}

}  // namespace

namespace ZipArchive {

void RemoveRecordedTemporaries(const fs::path& record, const fs::path& directory,
                               const std::function<bool()>& stopRequested) {
    // An extraction stages a temporary per file of its archive; a record beyond this is not ours.
    constexpr std::size_t kMostRecordBytes = 1 << 20;
    if (record.empty() || directory.empty()) return;
    FileDescriptor file(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return;
    // An installation directory that is not there now (a mount not yet up) keeps its record.
    const std::optional<std::string> realRoot = RealPath(directory.string());
    if (!realRoot) return;

    std::string text;
    // A record that cannot be read to its end is cleaned up as far as it was read.
    ReadAll(file.get(), text, kMostRecordBytes);

    std::string_view rest = text;
    while (!rest.empty()) {
        if (stopRequested && stopRequested()) return;
        const std::size_t end = rest.find('\n');
        RemoveIfRecordedTemporary(rest.substr(0, end), *realRoot);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    ::unlink(record.c_str());
}

}  // namespace ZipArchive

}  // namespace talvik
