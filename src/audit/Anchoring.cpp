/*
 * Checks a journal file against the entries the system journal holds for it. The SHA-256 of the
 * first line identifies the journal: entries with that identity are grouped by line number, while
 * other entries for the same path reveal a journal the file held before. Such an earlier journal
 * breaks the check at once; otherwise each line is compared with its entries, and last come
 * entries beyond the end of the file. The first mismatch decides the result.
 */
#include <algorithm>
#include <map>
#include <string_view>

#include "audit/Journal.h"
#include "audit/SystemJournal.h"
#include "signing/Manifest.h"

namespace talvik {

namespace {

// `of` names whose lines they are, "" for the file's own.
std::string Gone(std::size_t from, std::size_t to, const std::string& of) {
    return from == to
               ? "line " + std::to_string(from) + of + " is gone"
               : "lines " + std::to_string(from) + " to " + std::to_string(to) + of + " are gone";
}

}  // namespace

AnchorCheck CheckAnchoring(const std::string& journalPath, SystemJournal& system) {
    const std::string text = ReadJournalText(journalPath);
    const std::vector<std::string_view> lines = SplitJournalLines(text);
    AnchorCheck check;
    check.lines = lines.size();
    // An empty file has no identity, so none of the entries can count as its own and those with
    // its path all go to `earlier`.
    const std::string journal = lines.empty() ? std::string() : Sha256OfBytes(lines.front());
    const std::string path = AnchoredPath(journalPath);
    const SystemJournalReading reading = system.Read(journal, path);
    // The state keeps its initial value here: without a reading, the file is neither confirmed nor
    // broken.
    if (!reading.readable) {
        check.reason = reading.whyNot;
        return check;
    }

    std::map<std::size_t, std::vector<const AnchorEntry*>> byLine;
    // Journals this file held before, by the SHA-256 of their first line: their highest line.
    std::map<std::string, std::size_t> earlier;
    for (const AnchorEntry& entry : reading.entries) {
        if (!journal.empty() && entry.journal == journal) {
            // A line may have several entries; all are kept, since each of them has to match.
            byLine[entry.line].push_back(&entry);
        } else if (entry.path == path) {
            std::size_t& highest = earlier[entry.journal];
            highest = std::max(highest, entry.line);
        }
    }
    const auto broken = [&check](std::size_t line, std::string reason) {
        check.state = AnchorCheck::Broken;
        check.firstBadLine = line;
        check.reason = std::move(reason);
        return check;
    };
    if (!earlier.empty()) {
        // The newest is the one the file held last; a shorter older one was begun anew already.
        const auto& [gone, highest] =
            *std::max_element(earlier.begin(), earlier.end(),
                              [](const auto& a, const auto& b) { return a.second < b.second; });
        const std::string which =
            Gone(1, highest, " of the journal whose first line's SHA-256 is " + gone);
        if (lines.empty()) return broken(1, which + ": the file holds nothing");
        return broken(1, which + ": the file was begun anew or its first line changed");
    }

    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::size_t number = index + 1;
        const auto found = byLine.find(number);
        if (found == byLine.end()) {
            return broken(number, "the system journal holds no entry for it");
        }
        const std::string sha256 = Sha256OfBytes(lines[index]);
        JournalEntry entry;
        // A line that does not parse, or names no user, is held to its hash alone.
        const std::optional<std::string> user =
            ParseJournalLine(lines[index], entry) ? entry.Get("user") : std::nullopt;
        for (const AnchorEntry* sent : found->second) {
            if (sent->sha256 != sha256) {
                return broken(number,
                              "it is not the line the system journal holds (SHA-256 differs)");
            }
            // A member of the journal's group can send entries too, but only as itself.
            if (sent->uid && user && UserName(*sent->uid) != *user) {
                return broken(number, "the system journal has it from the account " +
                                          UserName(*sent->uid) + ", the line names " + *user);
            }
        }
    }
    if (!byLine.empty() && byLine.rbegin()->first > lines.size()) {
        return broken(lines.size() + 1, Gone(lines.size() + 1, byLine.rbegin()->first, "") +
                                            ": the system journal holds them");
    }
    // An empty file with no entries for its path also ends here, with a line count of 0.
    check.state = AnchorCheck::Anchored;
    return check;
}

}  // namespace talvik
