#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talvik {

// An installation the journal recorded: id_version went from `from` to `to`.
struct RecordedInstallation {
    std::int32_t from = -1;
    std::int32_t to = -1;
};

// The last installation the journal recorded that no rollback has undone; nothing when there is
// none. Throws JournalError when the journal cannot be read.
std::optional<RecordedInstallation> LastInstallation(const std::string& journalPath);

struct RollbackOutcome {
    enum Result { Done, Nothing, Failed };
    Result result = Nothing;
    RecordedInstallation undone;
    std::size_t restored = 0;  // files given their old content back
    std::size_t removed = 0;   // files the installation had added
    std::string reason;        // why it is Nothing or Failed
};

// Undoes the last recorded installation of the settings file `settingsFile` whose files lie below
// `directory`: every file it replaced gets its old content back, every file it added goes,
// id_version goes back, and the journal gets a "rollback" line; then the version's backup goes.
// Every old content is staged beside its file before the first is put in place, so a failure
// before that changes nothing. A kill while they are put in place leaves what the next rollback
// finishes: the journal line and the backup's removal come last.
RollbackOutcome RollBackLastInstallation(const std::string& settingsFile,
                                         const std::string& directory);

// The outcome as the window's log and the command line tell it.
std::string RollbackReport(const RollbackOutcome& outcome);

}  // namespace talvik
