#pragma once

#include <string>

namespace talvik {

// Exit codes of the commands an unattended station runs instead of the window.
inline constexpr int kCommandAllGood = 0;
inline constexpr int kCommandFoundDifferences = 1;
inline constexpr int kCommandCannotRun = 2;

struct CommandOutcome {
    int exitCode = kCommandCannotRun;
    std::string output;  // whole lines, each ending with '\n'
};

// Compares the installation that `settingsFile` names with what its journal says is installed:
// one line per missing or changed file, then a summary.
CommandOutcome VerifyCommand(const std::string& settingsFile);

// Walks the chain of the journal beside `settingsFile`.
CommandOutcome CheckJournalCommand(const std::string& settingsFile);

}  // namespace talvik
