#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audit/Journal.h"

namespace talvik {

// An installation the journal recorded: id_version went from `from` to `to`.
struct RecordedInstallation {
    std::int32_t from = -1;
    std::int32_t to = -1;
};

// What the journal tells of the versions: the installations no completed rollback has undone, in
// the order they were recorded, and the versions a completed rollback undid that have since been
// neither installed again nor released by the operator ("release" lines).
struct VersionHistory {
    std::vector<RecordedInstallation> recorded;
    std::set<std::int32_t> held;
    // A file was installed under a maker's signature: the station had trusted keys.
    bool signedInstallations = false;
    // The highest root version a "root" line names, -1 when none: the station verified that root,
    // so no older one may stand in for it.
    std::int32_t newestRoot = -1;
    // Lines that could not be read: what they said is missing from the above.
    std::vector<DamagedLine> damaged;

    // The highest version an installation recorded and no rollback undid, -1 when none: no update
    // older than it may be installed, whether or not the settings file still holds id_version.
    std::int32_t Floor() const;
};

// Throws JournalError when the journal cannot be read at all.
VersionHistory ReadVersionHistory(const std::string& journalPath);

// The last installation the journal recorded that no rollback has undone; nothing when there is
// none. Throws JournalError when the journal cannot be read.
std::optional<RecordedInstallation> LastInstallation(const std::string& journalPath);

struct RollbackOutcome {
    // Stale: the journal's last installation was no longer the one expected; nothing was done.
    enum Result { Done, Nothing, Failed, Stale };
    Result result = Nothing;
    RecordedInstallation undone;
    std::size_t restored = 0;          // files given their old content back
    std::size_t removed = 0;           // files the installation had added
    std::string reason;                // why it is Nothing or Failed
    std::vector<DamagedLine> skipped;  // journal lines that could not be read
};

// Undoes the last recorded installation of the settings file `settingsFile` whose files lie below
// `directory`: every file it replaced gets its old content back, every file it added goes,
// id_version goes back, and the journal gets a "rollback" line; then the version's backup goes.
// Every old content is staged beside its file before the first is put in place, so a failure
// before that changes nothing. A kill while they are put in place leaves what the next rollback
// finishes: the journal line and the backup's removal come last.
// `expected`, when given, is the installation the operator was asked about: if the journal's
// last installation is another one by now, nothing is done (Stale, with the reason).
RollbackOutcome RollBackLastInstallation(
    const std::string& settingsFile, const std::string& directory,
    const std::optional<RecordedInstallation>& expected = std::nullopt);

// Gives each of `paths` (absolute, as the backup of `version` names them) the state that backup
// kept of it, as a rollback does: for a run whose commit failed after some of its renames. False,
// with the reason, when not all of them could be restored.
bool RestoreBackedUp(const std::string& settingsFile, const std::string& directory,
                     std::int32_t version, const std::vector<std::string>& paths,
                     std::string& reason);

// What a rollback of `version` means for the runs after it: the version is held.
std::string HeldText(std::int32_t version);

// The outcome as the window's log and the command line tell it.
std::string RollbackReport(const RollbackOutcome& outcome);

// A damaged journal line that was passed over, as the window's log and --rollback tell it.
std::string SkippedLineText(const DamagedLine& line);

}  // namespace talvik
