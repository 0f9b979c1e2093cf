#pragma once

#include <string>

namespace talvik {

// Exit codes of the commands an unattended station runs instead of the window.
inline constexpr int kCommandAllGood = 0;
inline constexpr int kCommandFoundDifferences = 1;
inline constexpr int kCommandCannotRun = 2;
// The journal's chain holds, but the system journal cannot confirm it (--check-journal only).
inline constexpr int kCommandNotAnchored = 3;

class SystemJournal;

struct CommandOutcome {
    int exitCode = kCommandCannotRun;
    std::string output;  // whole lines, each ending with '\n'
    // The same findings as one JSON object and a line end, for --json; empty where the command
    // could not run, whose reason is in `output`.
    std::string json;
};

// Compares the installation that `settingsFile` names with what its journal says is installed:
// first what is wrong with the journal itself (its chain, its anchoring in the system journal
// where it can be read, the lines it had to pass over), then one line per missing or changed
// file, then a summary. A broken journal counts as a difference; one that is not anchored does
// not.
CommandOutcome VerifyCommand(const std::string& settingsFile);
CommandOutcome VerifyCommand(const std::string& settingsFile, SystemJournal& system);

// Walks the chain of the journal beside `settingsFile` and compares its lines with what the
// system journal holds of them.
CommandOutcome CheckJournalCommand(const std::string& settingsFile);
CommandOutcome CheckJournalCommand(const std::string& settingsFile, SystemJournal& system);

}  // namespace talvik
