#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvik {

class SystemJournal;

// The journal cannot be written: the step it was to record must not count as done.
class JournalError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kJournalFileName = "updateJournal.jsonl";

// The journal that belongs to a settings file: beside it.
std::string JournalBeside(const std::string& settingsFile);

// One line of the journal: its event and the members that apply, in the order they are written.
// "time", "user" and "prev" are the journal's own and are added when the line is appended.
struct JournalLine {
    explicit JournalLine(std::string event) : event(std::move(event)) {}

    std::string event;  // "run", "file", "record", "rollback", "verify", "root", ...
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, long long>> numbers;

    JournalLine& Text(std::string name, std::string value) {
        texts.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    JournalLine& Number(std::string name, long long value) {
        numbers.emplace_back(std::move(name), value);
        return *this;
    }
};

// An append-only record of every change to the installation that cannot be quietly edited: each
// line carries the SHA-256 of the line before it ("prev"), so that an edited, inserted or deleted
// line breaks the chain.
//
// Each line appended is also sent to the system journal (see SystemJournal.h), where an account
// that may write the file cannot take it back: that anchors the chain against a forged,
// re-chained or shortened file.
class Journal {
  public:
    explicit Journal(std::string path);
    // `system` receives every line appended; it must outlive the Journal.
    Journal(std::string path, SystemJournal& system);

    // Appends the line (O_APPEND, under an exclusive lock, so that a window and a command line
    // never interleave) and flushes it to disk before returning, then sends it to the system
    // journal under the same lock, so that the system journal holds the lines in their order.
    // A line that cannot be written whole is cut off again. Throws JournalError; a send that
    // fails is not an error: the file is the record.
    void Append(const JournalLine& line) const;

    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    SystemJournal* system_;
};

// A line read back: its members as texts (numbers in their decimal spelling).
struct JournalEntry {
    std::size_t lineNumber = 0;  // 1-based
    std::vector<std::pair<std::string, std::string>> members;

    // The member's value, or nullopt when the line has none.
    std::optional<std::string> Get(const std::string& name) const;
    std::string Event() const { return Get("event").value_or(""); }
};

// A line that cannot be read: it is no JSON object, or it is the last and lacks its line end (a
// write that did not finish).
struct DamagedLine {
    std::size_t lineNumber = 0;  // 1-based
    std::string reason;
};

struct JournalRead {
    std::vector<JournalEntry> entries;  // the lines that can be read, in their order
    std::vector<DamagedLine> damaged;
};

// Reads every line, past damaged ones: one bad line must not take the rest of the record with it.
// Throws JournalError only when the file cannot be read; a missing file reads as no lines.
JournalRead ReadJournal(const std::string& path);

// The journal's bytes, read under a shared lock so that no half-written line is seen; a missing
// file reads as empty. Throws JournalError.
std::string ReadJournalText(const std::string& path);
// Splits at line ends; a last line without one is a line too.
std::vector<std::string_view> SplitJournalLines(std::string_view text);
// False when the line is no JSON object.
bool ParseJournalLine(std::string_view line, JournalEntry& entry);

struct JournalCheck {
    bool intact = true;
    std::size_t lines = 0;
    std::size_t firstBadLine = 0;  // 1-based; 0 when intact
    std::string reason;            // why that line breaks the chain
};

// Walks the chain: every line must be a JSON object whose "prev" is the SHA-256 of the previous
// line's bytes ("" on the first). A missing file is an empty, intact journal.
JournalCheck CheckJournal(const std::string& path);

// The current time as the journal writes it: ISO 8601 with the UTC offset,
// e.g. 2026-12-16T11:52:03+03:00.
std::string JournalTime();
// The account that runs the client.
std::string CurrentUserName();
// The name of the account `uid`, or its number where it has no name.
std::string UserName(unsigned uid);

}  // namespace talvik
