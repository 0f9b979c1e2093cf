#include "audit/AuditCommands.h"

#include <sys/stat.h>

#include "audit/InterruptedCommit.h"
#include "audit/Journal.h"
#include "audit/Verify.h"
#include "platform/IniProfile.h"
#include "settings/Settings.h"

namespace talvik {

namespace {

bool RegularFileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

CommandOutcome CannotRun(const std::string& why) {
    return {kCommandCannotRun, "cannot run: " + why + "\n"};
}

}  // namespace

CommandOutcome VerifyCommand(const std::string& settingsFile) {
    if (!RegularFileExists(settingsFile)) return CannotRun("no settings file " + settingsFile);
    const std::string journalPath = JournalBeside(settingsFile);
    if (!RegularFileExists(journalPath)) return CannotRun("no journal " + journalPath);
    Verification verification;
    CommandOutcome outcome;
    try {
        const std::string directory =
            IniProfile(settingsFile)
                .ReadString(kSettingSection, "pathUpdating", kDefaultInstallPath);
        // A run killed inside its commit is finished first: what is compared is then whole.
        if (const std::optional<InterruptedCommit> interrupted =
                FinishInterruptedCommit(settingsFile, directory)) {
            if (!interrupted->finished) return CannotRun(interrupted->report);
            outcome.output += interrupted->report + "\n";
        }
        verification = VerifyInstallation(journalPath, directory);
    } catch (const std::exception& e) {
        return CannotRun(e.what());
    }
    for (const FileDifference& difference : verification.differences) {
        outcome.output += difference.missing
                              ? "missing " + difference.nameApp + "\n"
                              : "changed " + difference.nameApp + ": " + difference.why + "\n";
    }
    outcome.output += "checked " + std::to_string(verification.checked) +
                      " files: " + std::to_string(verification.missing) + " missing, " +
                      std::to_string(verification.changed) + " changed\n";
    if (!verification.journalError.empty()) {
        outcome.output +=
            "cannot run: the verification is not journaled: " + verification.journalError + "\n";
        outcome.exitCode = kCommandCannotRun;
    } else {
        outcome.exitCode =
            verification.differences.empty() ? kCommandAllGood : kCommandFoundDifferences;
    }
    return outcome;
}

CommandOutcome CheckJournalCommand(const std::string& settingsFile) {
    const std::string journalPath = JournalBeside(settingsFile);
    if (!RegularFileExists(journalPath)) return CannotRun("no journal " + journalPath);
    JournalCheck check;
    try {
        check = CheckJournal(journalPath);
    } catch (const JournalError& e) {
        return CannotRun(e.what());
    }
    if (check.intact) {
        return {kCommandAllGood, "journal intact: " + std::to_string(check.lines) + " lines\n"};
    }
    return {kCommandFoundDifferences, "journal broken at line " +
                                          std::to_string(check.firstBadLine) + " of " +
                                          std::to_string(check.lines) + ": " + check.reason + "\n"};
}

}  // namespace talvik
