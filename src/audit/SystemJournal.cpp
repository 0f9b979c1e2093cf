/*
 * Sends journal lines' hashes to the systemd journal and reads them back, so that the two records
 * can be compared. Send writes a set of TALVIK_ fields and Read looks entries up by those same
 * names, so a renamed field would lose the entries already sent. Read first rules out the
 * conditions under which absent entries would prove nothing, and gives the reason in `whyNot`.
 * Callers get the implementation through DefaultSystemJournal, which a test can point elsewhere.
 */
#include "audit/SystemJournal.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "audit/Journal.h"

namespace talvik {

namespace {

// Where journald takes what is sent to it; without it nothing was anchored.
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
// Without it journald keeps its entries in memory only, and a restart takes them.
constexpr const char* kPersistentJournal = "/var/log/journal";

// stat follows links, so a journal folder linked to another disk counts. A path that cannot be
// examined counts as no folder.
bool IsDirectory(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// journald's files grant reading to root and to these groups only; anyone else is shown just its
// own entries, and would take every other account's lines for missing ones.
bool MayReadEveryAccountsEntries() {
    if (::geteuid() == 0) return true;
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 0));
    // If the list cannot be fetched it is emptied, and the answer then rests on the effective
    // group alone.
    if (count > 0 && ::getgroups(count, groups.data()) < 0) groups.clear();
    // POSIX leaves it open whether getgroups includes the effective group, so it is added by hand;
    // a duplicate does no harm to the search.
    groups.push_back(::getegid());
    for (const char* name : {"systemd-journal", "adm"}) {
        struct group entry {};
        struct group* found = nullptr;
        char buffer[16384];
        if (::getgrnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
            // A group this system does not have, or one whose lookup fails, is passed over, and
            // the other may still match.
            continue;
        }
        if (std::find(groups.begin(), groups.end(), found->gr_gid) != groups.end()) return true;
    }
    return false;
}

std::optional<std::string> Field(sd_journal* journal, const std::string& name) {
    const void* data = nullptr;
    std::size_t length = 0;
    // The library hands back "NAME=value" as bytes with a length, without a terminating zero, and
    // they stay valid only until the journal is read further. Hence the string_view with an
    // explicit length and the copy at the end: "_UID=1000" gives "1000".
    if (sd_journal_get_data(journal, name.c_str(), &data, &length) < 0) return std::nullopt;
    std::string_view text(static_cast<const char*>(data), length);
    if (!text.starts_with(name + "=")) return std::nullopt;
    text.remove_prefix(name.size() + 1);
    return std::string(text);
}

template <typename Number>
std::optional<Number> NumberField(sd_journal* journal, const std::string& name) {
    const std::optional<std::string> text = Field(journal, name);
    if (!text) return std::nullopt;
    Number value{};
    const auto [next, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text has to be a number that fits: "12" gives 12, while "12x", an empty text, an
    // overflowing value, or "-1" for an unsigned type give nothing.
    if (error != std::errc() || next != text->data() + text->size()) return std::nullopt;
    return value;
}

class Libsystemd : public SystemJournal {
  public:
    bool Send(const AnchorMessage& message) override {
        std::vector<std::string> fields = {
            "MESSAGE=" + message.message,
            "PRIORITY=" + std::to_string(message.priority),
            std::string("SYSLOG_IDENTIFIER=") + kSyslogIdentifier,
            "TALVIK_JOURNAL=" + message.entry.journal,
            "TALVIK_JOURNAL_PATH=" + message.entry.path,
            "TALVIK_LINE=" + std::to_string(message.entry.line),
            "TALVIK_SHA256=" + message.entry.sha256,
            "TALVIK_EVENT=" + message.event,
        };
        // The iovecs point into the strings of `fields`, so that vector must be complete before
        // they are taken and must outlive the send.
        std::vector<iovec> parts;
        for (std::string& field : fields) parts.push_back({field.data(), field.size()});
        // The library also reports success when journald's socket is absent, so true does not
        // prove that the line was kept; Read tests for the socket itself.
        return sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
    }

    // An empty list means "no entries" only together with `readable`, which is set at the very
    // end. Each earlier return leaves a reason in `whyNot` instead, so a caller must not take
    // those for missing lines.
    SystemJournalReading Read(const std::string& journal, const std::string& path) override {
        SystemJournalReading reading;
        if (::access(kJournalSocket, F_OK) != 0) {
            reading.whyNot = std::string("no system journal runs on this station (") +
                             kJournalSocket + " is absent), so no line went to one";
            return reading;
        }
        if (!MayReadEveryAccountsEntries()) {
            reading.whyNot = "the account " + CurrentUserName() +
                             " may not read the system journal's entries of other accounts (only "
                             "root and the groups systemd-journal and adm may)";
            return reading;
        }
        if (!IsDirectory(kPersistentJournal)) {
            reading.whyNot = std::string("the system journal is not kept across restarts (no ") +
                             kPersistentJournal + ")";
            return reading;
        }
        sd_journal* opened = nullptr;
        // Not only the system's files: journald keeps an operator's entries in files of that
        // account's own.
        if (const int error = sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY); error < 0) {
            reading.whyNot =
                std::string("cannot open the system journal: ") + std::strerror(-error);
            return reading;
        }
        // Closes the journal on each way out below, the failing ones included.
        const std::unique_ptr<sd_journal, decltype(&sd_journal_close)> owned(opened,
                                                                             sd_journal_close);
        const auto match = [&](const std::string& field) {
            return sd_journal_add_match(opened, field.data(), field.size());
        };
        // Carries the first failure through the steps below, each of which runs only while it is
        // not negative.
        int error = 0;
        if (!journal.empty()) {
            error = match("TALVIK_JOURNAL=" + journal);
            // Makes the two matches alternatives. With journal "A" and path "/p" the result has
            // A's entries from whatever path and the entries of "/p" under whatever name. An empty
            // name leaves the path as the single condition.
            if (error >= 0) error = sd_journal_add_disjunction(opened);
        }
        if (error >= 0) error = match("TALVIK_JOURNAL_PATH=" + path);
        if (error >= 0) error = sd_journal_seek_head(opened);
        // After seeking to the head, the first sd_journal_next moves onto the first entry. It
        // returns 0 at the end, which stops the loop without an error.
        while (error >= 0 && (error = sd_journal_next(opened)) > 0) {
            // Tested here and not as another match, because a match added after the disjunction
            // would bind the path's side alone.
            if (Field(opened, "SYSLOG_IDENTIFIER") != kSyslogIdentifier) continue;
            AnchorEntry entry;
            entry.journal = Field(opened, "TALVIK_JOURNAL").value_or("");
            entry.path = Field(opened, "TALVIK_JOURNAL_PATH").value_or("");
            // An entry with a missing or malformed field is still returned, with 0 or an empty
            // text in its place, and is left for the caller to judge.
            entry.line = NumberField<std::size_t>(opened, "TALVIK_LINE").value_or(0);
            entry.sha256 = Field(opened, "TALVIK_SHA256").value_or("");
            // journald sets this field itself; a sender cannot supply names that begin with an
            // underscore. It stays empty when unreadable, since 0 would name root.
            entry.uid = NumberField<unsigned>(opened, "_UID");
            reading.entries.push_back(std::move(entry));
        }
        if (error < 0) {
            // A reading that broke off halfway is dropped whole, because its unread part would
            // look like lines that were not sent.
            reading.entries.clear();
            reading.whyNot =
                std::string("cannot read the system journal: ") + std::strerror(-error);
            return reading;
        }
        reading.readable = true;
        return reading;
    }
};

}  // namespace

SystemJournal& StationSystemJournal() {
    // Built on the first call, so it can be used during static initialisation elsewhere. The
    // object has no fields, and each Read opens its own journal handle.
    static Libsystemd station;
    return station;
}

namespace {
std::atomic<SystemJournal*> gDefault{nullptr};
}  // namespace

SystemJournal& DefaultSystemJournal() {
    SystemJournal* const replaced = gDefault.load();
    return replaced != nullptr ? *replaced : StationSystemJournal();
}

// The pointer is not owned: the object must outlive its use, including references
// DefaultSystemJournal has already handed out. Null brings the station's own journal back.
void SetDefaultSystemJournalForTesting(SystemJournal* journal) { gDefault.store(journal); }

// Gives one spelling for a journal however its folder was reached, as an exact match on the path
// needs. If /srv/link points to /data/t, "/srv/link/j" becomes "/data/t/j". The last component is
// not resolved, so a journal that is itself a link keeps its own name.
std::string AnchoredPath(const std::string& journalPath) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path absolute = fs::absolute(journalPath, error);
    if (error) return journalPath;
    const fs::path folder = fs::weakly_canonical(absolute.parent_path(), error);
    // When the folder cannot be resolved, the path is tidied by its text alone and links stay in
    // it.
    if (error) return absolute.lexically_normal().string();
    return (folder / absolute.filename()).string();
}

}  // namespace talvik
