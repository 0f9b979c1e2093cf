#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace talvik {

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

    std::string event;  // "run", "file", "record", "rollback", "verify"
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
class Journal {
  public:
    explicit Journal(std::string path) : path_(std::move(path)) {}

    // Appends the line (O_APPEND, under an exclusive lock, so that a window and a command line
    // never interleave) and flushes it to disk before returning. Throws JournalError.
    void Append(const JournalLine& line) const;

    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// A line read back: its members as texts (numbers in their decimal spelling).
struct JournalEntry {
    std::size_t lineNumber = 0;  // 1-based
    std::vector<std::pair<std::string, std::string>> members;

    // The member's value, or nullopt when the line has none.
    std::optional<std::string> Get(const std::string& name) const;
    std::string Event() const { return Get("event").value_or(""); }
};

// Reads every line. Throws JournalError when the file cannot be read or a line is no JSON object;
// a missing file reads as no lines.
std::vector<JournalEntry> ReadJournal(const std::string& path);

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

}  // namespace talvik
