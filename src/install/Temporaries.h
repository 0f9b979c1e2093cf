#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Files.h"

namespace talvik {

// Prefix of our temporary files. A temporary's name is the prefix and kTempFileSuffixLength
// letters and digits.
inline constexpr const char* kTempFilePrefix = ".talvik-tmp-";
inline constexpr std::size_t kTempFileSuffixLength = 12;

// The record of our temporaries: a line per temporary, its absolute path, written and flushed
// before the temporary is created, so a kill or a power loss at any moment leaves every
// temporary named there. The lines of one user go again with it once its temporaries are gone;
// lines left by others stay for the next start-up clean-up (RemoveRecordedTemporaries). Without
// a record (none asked for, or it cannot be written) the work goes on: a temporary left behind
// costs disk space, never an update.
class TemporaryRecord {
  public:
    explicit TemporaryRecord(std::filesystem::path path);

    void Add(const std::string& temporary);
    // `allGone`: none of the recorded temporaries exists any more.
    void Close(bool allGone);

  private:
    std::filesystem::path path_;
    FileDescriptor fd_;
    off_t sizeBefore_ = -1;
    bool unusable_ = false;
};

// A fresh name of our temporary naming.
std::string NewTemporaryName();

// Whether a file name (no directory) is of our temporary naming.
bool IsTemporaryName(std::string_view name);

}  // namespace talvik
