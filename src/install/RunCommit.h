#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "install/Installer.h"

namespace talvik {

// A run's files could not all be put in place, or its record not written or read.
class CommitError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    // The destinations a failed commit had already replaced, for the caller to restore.
    std::vector<std::string> replaced;
};

// What a run's commit moves, kept so that a kill between its first and its last rename leaves
// what the next start finishes instead of a mix of old and new files:
//
//   talvik-commit 1
//   from <M>           the version the run started from (-1: none)
//   to <N>             the version the run installs
//   move <temporary>   a pair of lines per staged file, both paths absolute, "\" and a line end
//   into <destination> written as "\\" and "\n"
//
// It is written whole (a temporary renamed over it) and flushed before the first rename, and
// removed once the run is recorded.
struct CommitRecord {
    std::int32_t from = -1;
    std::int32_t to = -1;
    std::vector<StagedMove> moves;
};

// The commit record that belongs to a settings file: beside it.
std::string CommitRecordBeside(const std::string& settingsFile);

// Throws CommitError.
void WriteCommitRecord(const std::string& path, const CommitRecord& record);
// Nothing when there is no record; throws CommitError when it cannot be read or is not one.
std::optional<CommitRecord> ReadCommitRecord(const std::string& path);
// False when it stays.
bool RemoveCommitRecord(const std::string& path);

// Puts the staged files of a run in place together: their staged names made durable, the record
// written, then every rename. Throws CommitError when the record cannot be written (nothing is
// replaced then) or a rename fails (the renames before it stay done and are named in the error's
// `replaced`: the caller restores them, and removes the record).
void PutRunInPlace(const std::vector<StagedFile*>& files, const std::string& recordPath,
                   std::int32_t from, std::int32_t to);

// Makes the moves of a record that a kill left undone: a staged file that is gone was moved.
// Every move must be a staged file beside its destination below `directory`, or none is made.
// Returns how many it made; throws CommitError when a move is refused or a rename fails.
std::size_t FinishMoves(const CommitRecord& record, const std::string& directory);

}  // namespace talvik
