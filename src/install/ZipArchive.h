#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>

class EZipError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Prefix of our temporary files; stale ones are removed at start-up.
inline constexpr const char* kTempFilePrefix = ".talvik-tmp-";

struct ZipLimits {
    // Files of 2 GiB or more are outside what the client handles.
    std::uint64_t maxEntryBytes = (std::uint64_t{2} << 30) - 1;
    // Total output of one archive.
    std::uint64_t maxTotalBytes = (std::uint64_t{2} << 30) - 1;
};

namespace ZipArchive {
// Extracts a zip archive held in memory into `directory` (which must exist). Entry names are
// UTF-8. Every regular file is written to a temporary file beside its destination, and only when
// all entries were written are they renamed into place, so a failure or a crash leaves every file
// either old or new. Throws EZipError on anything else than a clean extraction: not a zip, an
// entry outside the directory (a ".." part, an absolute path, a path through a symbolic link), an
// entry that is not a regular file or directory, a size over the limits, a write error.
// `mayCommit`, when given, is asked once everything is staged; if it says no, the staged files and
// the directories made for them are removed, nothing is replaced, and the result is false.
bool ExtractAll(const std::uint8_t* data, std::size_t size, const std::filesystem::path& directory,
                const ZipLimits& limits = {}, const std::function<bool()>& mayCommit = {});

// Removes temporaries of our own naming left by a crash, below `directory`.
void RemoveStaleTemporaries(const std::filesystem::path& directory);
}  // namespace ZipArchive
