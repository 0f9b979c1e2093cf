/*
 * Compares the files on disk with what the journal last recorded for them. The entries are first
 * reduced to one "file" line per nameApp, then each path is hashed again and set against that
 * line's size and SHA-256. The counts go back into the same journal as a new line, so the reading
 * has to come before the append. The reduced map points into the entries that were read, which
 * must outlive it.
 */
#include "audit/Verify.h"

#include <algorithm>
#include <map>
#include <set>

#include "audit/Journal.h"
#include "install/Installer.h"
#include "platform/Md5.h"

namespace talvik {

namespace {

// The "file" lines that stand for what is installed now, by nameApp. A run journals its files
// before it puts them in place and records its version after: a line whose version no later
// "record" names belongs to a run that put nothing in place.
std::map<std::string, const JournalEntry*> InstalledFiles(const std::vector<JournalEntry>& lines) {
    FillResultMessages();
    const std::string updated = resultMessages.at(resultUpdated);
    const std::string current = resultMessages.at(resultAlreadyUpdated);
    std::map<std::string, const JournalEntry*> installed;
    // Walked from the end: a rollback seen so far came later than every line still ahead.
    std::vector<std::string> undone;
    // Filled from "record" lines met so far, so a "file" line finds only versions recorded after
    // it.
    std::set<std::string> recorded;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const std::string event = line->Event();
        if (event == "record") {
            recorded.insert(line->Get("to").value_or(""));
            continue;
        }
        if (event == "rollback") {
            // Only a completed rollback counts. With file 1, record 1, file 2, record 2, rollback
            // from 2, the walk skips file 2 and settles on file 1.
            if (line->Get("result") == "выполнен") undone.push_back(line->Get("from").value_or(""));
            continue;
        }
        if (event != "file") continue;
        const std::optional<std::string> nameApp = line->Get("nameApp");
        const std::string result = line->Get("result").value_or("");
        // The first line accepted for a nameApp is its newest, so older ones must not replace it.
        if (!nameApp || installed.contains(*nameApp) || (result != updated && result != current)) {
            continue;
        }
        const std::string to = line->Get("to").value_or("");
        if (!recorded.contains(to) || std::find(undone.begin(), undone.end(), to) != undone.end()) {
            continue;
        }
        installed.emplace(*nameApp, &*line);
    }
    return installed;
}

}  // namespace

Verification VerifyInstallation(const std::string& journalPath,
                                const std::string& installationDirectory, SystemJournal& system) {
    const JournalRead read = ReadJournal(journalPath);
    Verification verification;
    verification.skipped = read.damaged;
    for (const auto& [nameApp, line] : InstalledFiles(read.entries)) {
        ++verification.checked;
        const std::optional<std::string> path = InstalledPath(installationDirectory, nameApp);
        // A name that gives no path is counted as missing, just like a file that yields no hash.
        const std::optional<FileSha256> state = path ? Sha256OfRegularFile(*path) : std::nullopt;
        if (!state) {
            ++verification.missing;
            verification.differences.push_back({nameApp, true, {}});
            continue;
        }
        std::string why;
        const std::optional<std::string> size = line->Get("size");
        // The hash is compared only when the size does not already differ; a field the line lacks
        // is not checked.
        if (size && *size != std::to_string(state->size)) {
            why = "size " + std::to_string(state->size) + " bytes, installed " + *size;
        } else if (const std::optional<std::string> sha256 = line->Get("sha256");
                   sha256 && *sha256 != state->sha256) {
            why = "SHA-256 differs from the installed file's";
        }
        if (!why.empty()) {
            ++verification.changed;
            verification.differences.push_back({nameApp, false, why});
        }
    }
    // A failed append is kept as text so that the caller still gets the comparison.
    try {
        Journal(journalPath, system)
            .Append(JournalLine("verify")
                        .Number("checked", static_cast<long long>(verification.checked))
                        .Number("missing", static_cast<long long>(verification.missing))
                        .Number("changed", static_cast<long long>(verification.changed)));
    } catch (const JournalError& e) {
        verification.journalError = e.what();
    }
    return verification;
}

}  // namespace talvik
