/*
 * Reports a station's state once, as JSON and as text, from the settings, the journal and the
 * trust files. Facts are gathered first, then turned into a list of reasons for attention, and
 * that list alone picks between the two exit codes of a completed report. Both outputs are built
 * from the same values, so a new fact has to be added to each. Settings or a journal that cannot
 * be read end the command early with kCommandCannotRun and no JSON.
 */
#include "audit/StatusCommand.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include "audit/Journal.h"
#include "audit/StationTrust.h"
#include "engine/UpdateReadThread.h"
#include "platform/DateTime.h"
#include "protocol/JsonWriter.h"
#include "settings/Settings.h"

namespace talvik {

namespace {

// Prints down to the minute, with neither seconds nor a zone offset, so a reader has to know the
// station's own zone.
std::string LocalTime(TDateTime value) {
    const DateTimeParts parts = DecodeDateTime(value);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d", parts.year, parts.month, parts.day,
                  parts.hour, parts.minute);
    return text;
}

// A run's outcome that asks nobody to look: a version installed, none to install, a held version
// passed by.
bool WentWell(const std::string& result) {
    // The outcome is known by its wording, so these strings must match what is written to the
    // journal. "Обновление 7 установлено" passes; "Обновление 7 не установлено" ends with the same
    // word and is turned away by the last condition, which applies to skipped versions too. An
    // empty result counts as not well.
    return result == "Нет доступных обновлений" ||
           (result.starts_with("Обновление ") &&
            (result.ends_with(" установлено") ||
             result.find(" пропущено: ") != std::string::npos) &&
            result.find(" не установлено") == std::string::npos);
}

}  // namespace

CommandOutcome StatusCommand(const std::string& settingsFile) {
    struct stat info {};
    // stat follows symbolic links, so settings reached through a link are accepted, while a folder
    // or a device is not.
    if (::stat(settingsFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {kCommandCannotRun, "cannot run: no settings file " + settingsFile + "\n", {}};
    }
    updateSettingStruct settings;
    std::vector<JournalEntry> journal;
    try {
        LoadSettings(settings);
        journal = ReadJournal(JournalBeside(settingsFile)).entries;
    } catch (const std::exception& e) {
        return {kCommandCannotRun, std::string("cannot run: ") + e.what() + "\n", {}};
    }
    const std::int32_t installed = ReadIdVersion(settingsFile);
    // These point into `journal`, which must not be changed from here on. The loop overwrites them
    // as it goes, so the last matching entry in journal order wins; null means there was none.
    const JournalEntry* lastRun = nullptr;
    const JournalEntry* lastVerification = nullptr;
    for (const JournalEntry& entry : journal) {
        if (entry.Event() == "outcome") lastRun = &entry;
        if (entry.Event() == "verify") lastVerification = &entry;
    }
    // With a root the station trusts, what monitoring needs is the root it is at and how long
    // the server's last word holds: a station whose timestamp runs out takes no update.
    const StationRoot root = StationTrustRoot(settingsFile);
    // Three cases follow: a usable root, a root that refuses, and no root at all. The keys file is
    // consulted just in the third, so good keys cannot hide a broken root.
    const bool rootChecked = root.present && root.error.empty();
    std::string signatures;
    if (rootChecked) {
        signatures = "корень версии " + std::to_string(root.newest.version) + ", метка свежести " +
                     (root.lastTimestamp ? "до " + UtcTimeText(root.lastTimestamp->expires)
                                         : std::string("не принята"));
    } else if (root.present) {
        signatures = "refused: " + root.error;
    } else {
        const TrustedKeys keys = StationTrustedKeys(settingsFile);
        signatures = !keys.present        ? "not checked: no trusted keys"
                     : keys.error.empty() ? "checked"
                                          : "refused: " + keys.error;
    }
    // Without autoStart there is no next run to compute, and both outputs say so instead of
    // showing a time.
    const std::optional<std::string> next =
        settings.autoStart ? std::optional(LocalTime(NextScheduledRun(settings, Now())))
                           : std::nullopt;

    std::vector<std::string> attention;
    // A station that has not run yet is no cause for attention; a run recorded without a result
    // is, because the empty text fails WentWell.
    if (lastRun && !WentWell(lastRun->Get("result").value_or(""))) {
        attention.push_back("the last run did not install: " + lastRun->Get("result").value_or(""));
    }
    // The counts are compared as text, and an absent field is taken for "0".
    if (lastVerification && (lastVerification->Get("missing").value_or("0") != "0" ||
                             lastVerification->Get("changed").value_or("0") != "0")) {
        attention.push_back("the last verification found missing or changed files");
    }
    if (rootChecked) {
        // The clock tolerance is added to the expiry, and the comparison is strict: at exactly
        // `expires` plus kClockTolerance the timestamp still holds. A root with no timestamp
        // accepted yet shows in `signatures` but raises nothing here.
        if (root.lastTimestamp && UnixNow() > root.lastTimestamp->expires + kClockTolerance) {
            attention.push_back("the last accepted timestamp expired at " +
                                UtcTimeText(root.lastTimestamp->expires));
        }
    } else if (signatures != "checked") {
        attention.push_back("signatures " + signatures);
    }

    CommandOutcome outcome;
    outcome.exitCode = attention.empty() ? kCommandAllGood : kCommandFoundDifferences;
    {
        std::string& out = outcome.json;
        // No installed version is the number -1 here but the word "none" in the text output.
        out = "{\"installedVersion\":" + std::to_string(installed);
        out += ",\"lastRun\":";
        out += lastRun
                   ? "{\"time\":" + JsonWriter::Quoted(lastRun->Get("time").value_or("")) +
                         ",\"result\":" + JsonWriter::Quoted(lastRun->Get("result").value_or("")) +
                         "}"
                   : std::string("null");
        out += ",\"lastVerification\":";
        out += lastVerification
                   ? "{\"time\":" + JsonWriter::Quoted(lastVerification->Get("time").value_or("")) +
                         ",\"missing\":" + lastVerification->Get("missing").value_or("0") +
                         ",\"changed\":" + lastVerification->Get("changed").value_or("0") + "}"
                   : std::string("null");
        out += ",\"nextScheduledRun\":" + (next ? JsonWriter::Quoted(*next) : std::string("null"));
        out += ",\"signatures\":" + JsonWriter::Quoted(signatures);
        out += ",\"attention\":[";
        for (std::size_t i = 0; i < attention.size(); ++i) {
            out += (i == 0 ? "" : ",") + JsonWriter::Quoted(attention[i]);
        }
        out += "]}\n";
    }
    std::string& out = outcome.output;
    out += "installed version: " +
           (installed == -1 ? std::string("none") : std::to_string(installed)) + "\n";
    out += "last run: " +
           (lastRun ? lastRun->Get("time").value_or("") + " " + lastRun->Get("result").value_or("")
                    : std::string("none")) +
           "\n";
    // The line is left out when nothing was verified, whereas the JSON keeps the key with null.
    if (lastVerification) {
        out += "last verification: " + lastVerification->Get("time").value_or("") + " " +
               lastVerification->Get("missing").value_or("0") + " missing, " +
               lastVerification->Get("changed").value_or("0") + " changed\n";
    }
    out += "next scheduled run: " +
           (next ? *next : std::string("none, the reader thread does not start by itself")) + "\n";
    // The label follows the language of the value: under a usable root `signatures` was composed
    // in Russian, otherwise it begins in English.
    out += (rootChecked ? "подписи: " : "signatures: ") + signatures + "\n";
    out += attention.empty() ? "status: ok\n" : "status: attention\n";
    for (const std::string& reason : attention) out += "  " + reason + "\n";
    return outcome;
}

}  // namespace talvik
