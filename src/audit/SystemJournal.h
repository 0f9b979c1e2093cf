#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace talvik {

inline constexpr const char* kSyslogIdentifier = "talvik-update-client";

// What one journal line leaves in the system journal, and what a check reads back of it.
struct AnchorEntry {
    std::string journal;   // TALVIK_JOURNAL: the SHA-256 of the journal file's first line
    std::string path;      // TALVIK_JOURNAL_PATH: the journal file, as AnchoredPath names it
    std::size_t line = 0;  // TALVIK_LINE, 1-based
    std::string sha256;    // TALVIK_SHA256: the line's own
    // _UID: the sender's account, as the system journal recorded it itself. Read only.
    std::optional<unsigned> uid;
};

struct AnchorMessage {
    AnchorEntry entry;
    std::string event;    // TALVIK_EVENT
    std::string message;  // MESSAGE
    int priority = 6;     // PRIORITY, syslog's: 3 error, 4 warning, 5 notice, 6 info
};

struct SystemJournalReading {
    bool readable = false;
    std::string whyNot;                // why no entries can be had, when not readable
    std::vector<AnchorEntry> entries;  // in the order the system journal holds them
};

// The station's system journal, where every journal line is sent as it is appended: what the
// account that runs the client sends there stays, with the account the system journal saw.
class SystemJournal {
  public:
    virtual ~SystemJournal() = default;
    // False when it could not be sent.
    virtual bool Send(const AnchorMessage& message) = 0;
    // The entries sent for the journal `journal` (the SHA-256 of its first line; none when
    // empty) or for the file `path`.
    virtual SystemJournalReading Read(const std::string& journal, const std::string& path) = 0;
};

// systemd's journal through libsystemd.
SystemJournal& StationSystemJournal();

// Where a Journal made without one sends, and what the commands read: the station's, unless a
// test put another in its place (nullptr: the station's again) before any thread appends.
SystemJournal& DefaultSystemJournal();
void SetDefaultSystemJournalForTesting(SystemJournal* journal);

// How a journal file is named in the system journal: absolute, its folder's symbolic links
// resolved, so that the window and a command line name one file alike.
std::string AnchoredPath(const std::string& journalPath);

// What the file holds against what the system journal holds of it.
struct AnchorCheck {
    enum State { Anchored, Broken, NotAnchored };
    State state = NotAnchored;
    std::size_t lines = 0;         // of the file
    std::size_t firstBadLine = 0;  // 1-based, when Broken; lines + 1 when lines were removed
    std::string reason;            // why it is Broken or NotAnchored
};

// Every line of the file must have its entry in the system journal, with its SHA-256 and at its
// place, sent by the account the line names; and the system journal must hold no line of the
// file that the file lacks (lines removed, the file emptied or begun anew). Throws JournalError
// when the file cannot be read.
AnchorCheck CheckAnchoring(const std::string& journalPath, SystemJournal& system);

}  // namespace talvik
