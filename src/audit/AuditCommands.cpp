/*
 * Runs the two command-line checks of an installation and turns what they find into an exit code,
 * text for a person and one JSON object. Both commands look for the journal beside the settings
 * file and share ExamineJournal, which joins the chain check with the comparison against the
 * system journal; a journal that cannot be found goes to NoJournal instead. VerifyCommand first
 * finishes an interrupted commit, then examines the journal, then compares the files with it, as
 * each step relies on the one before. A JournalError from these checks ends in an outcome and does
 * not reach the caller.
 */
#include "audit/AuditCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "audit/InterruptedCommit.h"
#include "audit/Journal.h"
#include "audit/SystemJournal.h"
#include "audit/Verify.h"
#include "platform/IniProfile.h"
#include "protocol/JsonWriter.h"
#include "settings/Settings.h"

namespace talvik {

namespace {

// `stat` follows symbolic links, so a link to a regular file passes, while a directory or a path
// that cannot be looked up does not.
bool RegularFileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Holds for ENOENT alone: a dangling link, which `lstat` still sees, or a folder this account may
// not search must not count as a journal that was removed.
bool Absent(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// The lines of `text` as a JSON array of strings.
std::string LinesArray(const std::string& text) {
    std::string out = "[";
    // "a\nb\n" gives ["a","b"]: `start` goes 0, 2, 4 and stops at the size, so the final line end
    // adds no empty element. Empty text gives [].
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        // Once `out` is longer than its opening bracket it holds an element, so a comma must come
        // first.
        out += (out.size() > 1 ? "," : "") + JsonWriter::Quoted(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out + "]";
}

CommandOutcome CannotRun(const std::string& why) {
    return {kCommandCannotRun, "cannot run: " + why + "\n", {}};
}

std::string BrokenAt(std::size_t line, std::size_t lines, const std::string& reason) {
    return "journal broken at line " + std::to_string(line) + " of " + std::to_string(lines) +
           ": " + reason + "\n";
}

// What the chain and the system journal say of the journal at `path`. Throws JournalError.
struct JournalFindings {
    std::string text;  // whole lines
    bool broken = false;
    bool anchored = false;
    std::size_t lines = 0;
};

JournalFindings ExamineJournal(const std::string& path, SystemJournal& system) {
    JournalFindings findings;
    const JournalCheck chain = CheckJournal(path);
    // Runs even when the chain is broken, so `text` can hold a line from each check.
    const AnchorCheck anchor = CheckAnchoring(path, system);
    findings.lines = chain.lines;
    if (!chain.intact) {
        findings.broken = true;
        findings.text += BrokenAt(chain.firstBadLine, chain.lines, chain.reason);
    }
    switch (anchor.state) {
        case AnchorCheck::Broken:
            findings.broken = true;
            findings.text += BrokenAt(anchor.firstBadLine, anchor.lines, anchor.reason);
            break;
        // Only a note: `broken` stays false, and each command decides what a journal without an
        // anchor means for its exit code.
        case AnchorCheck::NotAnchored:
            findings.text += "journal not anchored: " + anchor.reason + "\n";
            break;
        case AnchorCheck::Anchored:
            findings.anchored = true;
            break;
    }
    return findings;
}

// A journal that is gone is no journal to work on, unless the system journal tells that it had
// lines: then they were removed.
CommandOutcome NoJournal(const std::string& journalPath, SystemJournal& system) {
    const CommandOutcome none = CannotRun("no journal " + journalPath);
    // A journal path that exists but is no regular file, or cannot be looked up, proves no
    // removal, so the system journal is not asked.
    if (!Absent(journalPath)) return none;
    try {
        const AnchorCheck anchor = CheckAnchoring(journalPath, system);
        // Only a contradiction changes the answer; a system journal that knows nothing of this
        // path leaves the plain "cannot run".
        if (anchor.state == AnchorCheck::Broken) {
            return {kCommandFoundDifferences,
                    "no journal " + journalPath + "\n" +
                        BrokenAt(anchor.firstBadLine, anchor.lines, anchor.reason),
                    {}};
        }
    } catch (const JournalError&) {
        // Nothing to compare, then.
    }
    return none;
}

}  // namespace

CommandOutcome VerifyCommand(const std::string& settingsFile) {
    return VerifyCommand(settingsFile, DefaultSystemJournal());
}

CommandOutcome VerifyCommand(const std::string& settingsFile, SystemJournal& system) {
    if (!RegularFileExists(settingsFile)) return CannotRun("no settings file " + settingsFile);
    const std::string journalPath = JournalBeside(settingsFile);
    if (!RegularFileExists(journalPath)) return NoJournal(journalPath, system);
    Verification verification;
    CommandOutcome outcome;
    JournalFindings findings;
    try {
        const std::string directory =
            IniProfile(settingsFile)
                .ReadString(kSettingSection, "pathUpdating", kDefaultInstallPath);
        // A run killed inside its commit is finished first: what is compared is then whole.
        if (const std::optional<InterruptedCommit> interrupted =
                FinishInterruptedCommit(settingsFile, directory)) {
            // Stops here because a half-finished commit may leave old and new files side by side,
            // and comparing them would report the interruption as differences.
            if (!interrupted->finished) return CannotRun(interrupted->report);
            outcome.output += interrupted->report + "\n";
        }
        // What the files are compared with must be the record first.
        findings = ExamineJournal(journalPath, system);
        verification = VerifyInstallation(journalPath, directory, system);
    } catch (const std::exception& e) {
        // Returns a fresh outcome, so a failure in any of the three steps gives the reason alone,
        // without the lines gathered so far.
        return CannotRun(e.what());
    }
    outcome.output += findings.text;
    for (const DamagedLine& damaged : verification.skipped) {
        outcome.output += "skipped line " + std::to_string(damaged.lineNumber) +
                          " of the journal: " + damaged.reason + "\n";
    }
    for (const FileDifference& difference : verification.differences) {
        outcome.output += difference.missing
                              ? "missing " + difference.nameApp + "\n"
                              : "changed " + difference.nameApp + ": " + difference.why + "\n";
    }
    outcome.output += "checked " + std::to_string(verification.checked) +
                      " files: " + std::to_string(verification.missing) + " missing, " +
                      std::to_string(verification.changed) + " changed\n";
    // An account that may only read (a monitoring system's) still gets its answer.
    const bool readOnly =
        !verification.journalError.empty() && ::access(journalPath.c_str(), W_OK) != 0;
    // Both conditions are needed: journaling failed, and this account has no write access to
    // explain it. Any other journaling failure takes the branch below and makes the command fail.
    if (readOnly) {
        outcome.output +=
            "note: the verification is not journaled: this account may not write "
            "the journal\n";
    } else if (!verification.journalError.empty()) {
        outcome.output +=
            "cannot run: the verification is not journaled: " + verification.journalError + "\n";
        // The text keeps all the findings, but `json` stays empty, as it does for the other
        // outcomes that could not run.
        outcome.exitCode = kCommandCannotRun;
        return outcome;
    }
    // A missing anchor does not count here; it shows only in the text and in the JSON's "anchored"
    // and "notes".
    outcome.exitCode = verification.differences.empty() && !findings.broken
                           ? kCommandAllGood
                           : kCommandFoundDifferences;
    std::string differences = "[";
    for (const FileDifference& difference : verification.differences) {
        // The same comma test as in LinesArray. The explicit std::string is needed because two
        // plain character pointers cannot be added.
        differences += (differences.size() > 1 ? "," : "") + std::string("{\"nameApp\":") +
                       JsonWriter::Quoted(difference.nameApp) +
                       ",\"missing\":" + (difference.missing ? "true" : "false") +
                       ",\"why\":" + JsonWriter::Quoted(difference.why) + "}";
    }
    outcome.json = "{\"checked\":" + std::to_string(verification.checked) +
                   ",\"missing\":" + std::to_string(verification.missing) +
                   ",\"changed\":" + std::to_string(verification.changed) +
                   ",\"differences\":" + differences + "]" +
                   ",\"journalBroken\":" + (findings.broken ? "true" : "false") +
                   ",\"anchored\":" + (findings.anchored ? "true" : "false") +
                   ",\"journaled\":" + (readOnly ? "false" : "true") +
                   ",\"notes\":" + LinesArray(findings.text) + "}\n";
    return outcome;
}

CommandOutcome CheckJournalCommand(const std::string& settingsFile) {
    return CheckJournalCommand(settingsFile, DefaultSystemJournal());
}

CommandOutcome CheckJournalCommand(const std::string& settingsFile, SystemJournal& system) {
    // Unlike VerifyCommand this neither looks for the settings file itself nor finishes an
    // interrupted commit: only its folder matters, and the journal is examined as it lies.
    const std::string journalPath = JournalBeside(settingsFile);
    if (!RegularFileExists(journalPath)) return NoJournal(journalPath, system);
    JournalFindings findings;
    try {
        findings = ExamineJournal(journalPath, system);
    } catch (const JournalError& e) {
        return CannotRun(e.what());
    }
    // Built before the exit code is chosen, since all three results below carry the same object.
    const std::string json = "{\"intact\":" + std::string(findings.broken ? "false" : "true") +
                             ",\"anchored\":" + (findings.anchored ? "true" : "false") +
                             ",\"lines\":" + std::to_string(findings.lines) +
                             ",\"findings\":" + LinesArray(findings.text) + "}\n";
    // Tested before the anchoring, so a broken journal gives kCommandFoundDifferences whatever
    // `anchored` says.
    if (findings.broken) return {kCommandFoundDifferences, findings.text, json};
    const std::string intact = "journal intact: " + std::to_string(findings.lines) + " lines";
    if (findings.anchored) {
        return {kCommandAllGood, intact + ", anchored in the system journal\n", json};
    }
    // With `broken` ruled out, the findings hold just the "not anchored" note, which follows the
    // line count.
    return {kCommandNotAnchored, intact + "\n" + findings.text, json};
}

}  // namespace talvik
