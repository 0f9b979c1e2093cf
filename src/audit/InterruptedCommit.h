#pragma once

#include <optional>
#include <string>

namespace talvik {

// What became of a run's commit that a kill interrupted.
struct InterruptedCommit {
    bool finished = false;
    std::string report;  // the line for the log
};

// Finishes the commit whose record lies beside `settingsFile`, if there is one: the renames a kill
// left undone, id_version, the journal's "commit" and "record" lines, the backups' pruning, the
// record's removal. Nothing when there was no record. When it cannot be finished the record stays,
// and so must the temporaries it names.
std::optional<InterruptedCommit> FinishInterruptedCommit(const std::string& settingsFile,
                                                         const std::string& directory);

}  // namespace talvik
