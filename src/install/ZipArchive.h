#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace talvik {

class EZipError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Prefix of our temporary files. A temporary's name is the prefix and kTempFileSuffixLength
// letters and digits.
inline constexpr const char* kTempFilePrefix = ".talvik-tmp-";
inline constexpr std::size_t kTempFileSuffixLength = 12;

struct ZipLimits {
    // Files of 2 GiB or more are outside what the client handles.
    std::uint64_t maxEntryBytes = (std::uint64_t{2} << 30) - 1;
    // Total output of one archive.
    std::uint64_t maxTotalBytes = (std::uint64_t{2} << 30) - 1;
};

// What an extraction needs beyond the archive and its directory.
struct ExtractOptions {
    ZipLimits limits;
    // An entry (relative path) the archive must hold, or empty. With `targetMd5` (32 lowercase
    // hexadecimal digits) its contents must also have that sum.
    std::string target;
    std::string targetMd5;
    // When not empty, the file the target really is (absolute path, its directory free of
    // symbolic links): the target's own path is a symbolic link that the caller followed, and the
    // contents replace this file while the link stays.
    std::filesystem::path targetFile;
    // Asked once everything is staged and checked; if it says no, the staged files and the
    // directories made for them are removed, nothing is replaced, and the result is false.
    std::function<bool()> mayCommit;
    // Asked before mayCommit, when a target is staged: the staged target's path and how many
    // regular-file entries the archive held. If it says no, it is as if mayCommit had said no.
    std::function<bool(const std::filesystem::path& stagedTarget, std::size_t regularFiles)>
        checkStaged;
    // When not empty, a file that names every temporary while it exists, so that the temporaries
    // of an extraction killed midway can be found again (RemoveRecordedTemporaries).
    std::filesystem::path temporaryRecord;
};

namespace ZipArchive {
// Extracts a zip archive held in memory into `directory` (which must exist). Entry names are
// UTF-8. Every regular file is written to a temporary file beside its destination, and only when
// all entries were written are they renamed into place, so a failure or a crash leaves every file
// either old or new. Throws EZipError on anything else than a clean extraction: not a zip, an
// entry outside the directory (a ".." part, an absolute path, a path through a symbolic link), an
// entry that is not a regular file or directory, a size over the limits, a write error, a target
// that is missing or does not match its sum.
bool ExtractAll(const std::uint8_t* data, std::size_t size, const std::filesystem::path& directory,
                const ExtractOptions& options);
bool ExtractAll(const std::uint8_t* data, std::size_t size, const std::filesystem::path& directory,
                const ZipLimits& limits = {}, const std::function<bool()>& mayCommit = {});

// Removes the temporaries that `record` names below `directory`, left by an extraction that was
// killed, and then the record. Lines that do not name a regular file of our temporary naming
// below the directory are passed over. `stopRequested` is asked before every line; when it says
// yes the record stays as it is for the next time.
void RemoveRecordedTemporaries(const std::filesystem::path& record,
                               const std::filesystem::path& directory,
                               const std::function<bool()>& stopRequested = {});

// The calls by which staged files are created, flushed and put in place. Tests replace them to
// watch the order of these steps; nothing else may.
struct FileSystemCalls {
    int (*createFile)(int directory, const char* path, int flags, mode_t mode);
    int (*flush)(int fd);
    int (*rename)(int fromDirectory, const char* from, int toDirectory, const char* to);
};
FileSystemCalls& FileSystemCallsForTesting();
}  // namespace ZipArchive

}  // namespace talvik
