#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audit/Journal.h"
#include "audit/SystemJournal.h"

namespace talvik {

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
    // Journal lines that could not be read: the comparison went on without them.
    std::vector<DamagedLine> skipped;
};

// Re-reads every file the journal says is installed below `installationDirectory`: for each
// nameApp the newest "file" line that installed it and that no later completed rollback undid.
// Appends a "verify" line with the counts. Throws JournalError when the journal cannot be read at
// all; a damaged line is passed over and named in `skipped`. The "verify" line goes to `system`.
Verification VerifyInstallation(const std::string& journalPath,
                                const std::string& installationDirectory,
                                SystemJournal& system = DefaultSystemJournal());

}  // namespace talvik
