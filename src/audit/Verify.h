#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvik {

// The size and SHA-256 of a regular file (symbolic links followed), read in one pass over one
// descriptor; nullopt when there is no regular file to read.
struct FileState {
    std::uint64_t size = 0;
    std::string sha256;
};
std::optional<FileState> ReadFileState(const std::string& path);

struct FileDifference {
    std::string nameApp;
    bool missing = false;
    std::string why;  // for a changed file: what differs
};

struct Verification {
    std::size_t checked = 0;
    std::vector<FileDifference> differences;  // by nameApp
    std::size_t missing = 0;
    std::size_t changed = 0;
    // Set when the "verify" line could not be appended; the comparison above still holds.
    std::string journalError;
};

// Re-reads every file the journal says is installed below `installationDirectory`: for each
// nameApp the newest "file" line that installed it and that no later completed rollback undid.
// Appends a "verify" line with the counts. Throws JournalError when the journal cannot be read.
Verification VerifyInstallation(const std::string& journalPath,
                                const std::string& installationDirectory);

}  // namespace talvik
