/*
 * Finds the newest installation that still stands by replaying the journal, then takes it back
 * from that version's backup. RollBackLastInstallation drives the path: Undo compares the backup
 * with the journal, Restore moves the files, and id_version is written after them. The "rollback"
 * line follows, and the backup goes last; until that line says done, ReadVersionHistory still
 * lists the installation, so a repeated call takes it up again. The inner steps report trouble by
 * throwing Failure, which the two entry points that change files turn into a reason text.
 * RestoreBackedUp shares Restore but itself writes neither id_version nor a journal line.
 */
#include "audit/Rollback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <vector>

#include "audit/Backup.h"
#include "audit/InterruptedCommit.h"
#include "audit/Journal.h"
#include "install/Installer.h"
#include "install/RealPath.h"
#include "install/ZipArchive.h"
#include "platform/Files.h"
#include "platform/IniProfile.h"
#include "settings/Settings.h"

namespace talvik {

namespace {

// Read back as well as written: ReadVersionHistory counts a rollback as completed only when
// "result" equals this text, so changing it would make the rollbacks in existing journals count
// for nothing.
constexpr const char* kDone = "выполнен";
constexpr const char* kNotDone = "не выполнен";

// A number counts only when the whole text is one: "12" gives 12, while "12x", an empty text or a
// value beyond 32 bits gives nullopt, the same as a missing member. Callers therefore pass over
// such a line instead of acting on half a number.
std::optional<std::int32_t> Version(const JournalEntry& entry, const char* name) {
    const std::optional<std::string> text = entry.Get(name);
    if (!text) return std::nullopt;
    std::int32_t value = 0;
    const auto [next, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || next != text->data() + text->size()) return std::nullopt;
    return value;
}

// Carries a reason from the helpers to RollBackLastInstallation or RestoreBackedUp. It does not
// derive from std::exception, so a handler for that type does not catch it; a new caller of Undo
// or Restore has to catch Failure itself.
struct Failure {
    std::string reason;
};

struct Place {
    std::string path;       // where the file lies, its folder free of symbolic links
    std::string directory;  // that folder
};

// The index lies beside the settings, where others than the installer may write: a path it names
// must lie below the installation directory.
// `path` is absolute.
std::string FolderOf(const std::string& path) {
    // A file directly under the root needs its own case: for "/a" the slash is at 0 and substr
    // would give an empty folder, whereas "/opt/x/a" gives "/opt/x".
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Resolves the folder but not the last component, so a symbolic link standing where the file
// belongs is itself replaced or removed, and what it points to is left alone. Throws Failure when
// the folder cannot be resolved or the result is not below `realRoot`.
Place PlaceOf(const std::string& path, const std::string& realRoot) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::optional<std::string> folder = RealPath(FolderOf(path));
    // The name is joined to the folder after the links are resolved, so "." or ".." would bring
    // back a path that no longer says where it leads.
    if (name.empty() || name == "." || name == ".." || !folder) {
        throw Failure{"нет папки файла " + path};
    }
    std::string real = *folder == "/" ? "/" + name : *folder + "/" + name;
    // The installation directory itself is refused too: only what lies below it may be replaced or
    // removed.
    if (!IsWithin(real, realRoot) || real == realRoot) {
        throw Failure{"файл вне директории обновления: " + path};
    }
    return {std::move(real), *folder};
}

std::string ErrnoText() { return std::strerror(errno); }

// Old contents staged beside their files, removed again unless they were put in place.
class StagedContents {
  public:
    explicit StagedContents(const std::string& recordPath) : record_(recordPath) {}
    StagedContents(const StagedContents&) = delete;
    StagedContents& operator=(const StagedContents&) = delete;
    // Runs on success and when Restore throws alike. Files already renamed are skipped, a
    // temporary that is already gone counts as removed, and the record is told whether any could
    // not be deleted.
    ~StagedContents() {
        bool allGone = true;
        for (const Staged& file : staged_) {
            if (!file.moved && ::unlink(file.temporary.c_str()) != 0 && errno != ENOENT) {
                allGone = false;
            }
        }
        record_.Close(allGone);
    }

    // Makes the old content available under a temporary name without touching the file it will
    // replace. The temporary lies in the file's own folder because rename cannot cross file
    // systems.
    void Stage(const std::string& kept, const Place& place) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string temporary = place.directory + "/" + NewTemporaryName();
            // Recorded before it is created, so that a process killed in between leaves no
            // temporary file the record does not name.
            record_.Add(temporary);
            try {
                // A false result means another name is tried, up to 100 in all; a BackupError ends
                // the attempt at once.
                if (!LinkOrCopy(kept, temporary)) continue;
            } catch (const BackupError& e) {
                ::unlink(temporary.c_str());
                throw Failure{"файл " + place.path + " не восстановлен: " + e.what()};
            }
            staged_.push_back({temporary, place.path, false});
            return;
        }
        throw Failure{"файл " + place.path + " не восстановлен: нет имени для временного файла"};
    }

    // Each rename replaces one file atomically, but the set as a whole is not atomic: when one
    // fails, those before it stay in place, and the destructor removes the temporaries of the
    // rest.
    void PutInPlace() {
        for (Staged& file : staged_) {
            if (ZipArchive::FileSystemCallsForTesting().rename(AT_FDCWD, file.temporary.c_str(),
                                                               AT_FDCWD, file.path.c_str()) != 0) {
                throw Failure{"файл " + file.path + " не восстановлен: " + ErrnoText()};
            }
            // A file a killed rollback restored already is the kept file's inode, and a rename
            // between two links of one inode leaves both names.
            ::unlink(file.temporary.c_str());
            file.moved = true;
        }
    }

    std::size_t Count() const { return staged_.size(); }

  private:
    struct Staged {
        std::string temporary;
        std::string path;
        bool moved;
    };
    TemporaryRecord record_;
    std::vector<Staged> staged_;
};

// Gives every file of `files` the state the backup kept of it: old contents back, added files
// removed, and the folders the version made removed when nothing else came into them. Every path
// is checked and every old content staged before the first is touched, so a failure before the
// renames changes nothing.
void Restore(const std::string& settingsFile, const std::string& directory,
             std::vector<BackedUpFile> files, RollbackOutcome& outcome) {
    // An empty directory is treated as one that does not exist, so it is never handed to RealPath.
    const std::optional<std::string> realRoot =
        directory.empty() ? std::nullopt : RealPath(directory);
    if (!realRoot) throw Failure{"директория не существует: " + directory};

    std::vector<std::pair<BackedUpFile, Place>> placed;
    for (BackedUpFile& file : files) {
        // What the version added has gone with its folder; a rollback stopped after removing
        // the folders it made meets that again when it is finished.
        if (!file.existed && !RealPath(FolderOf(file.path))) continue;
        Place place = PlaceOf(file.path, *realRoot);
        placed.emplace_back(std::move(file), std::move(place));
    }
    std::vector<std::string> added;
    std::vector<std::string> made;
    // Sorts out what will have to be removed while nothing has been changed yet, so that an
    // unexpected directory or an lstat error still stops the rollback without effect.
    for (const auto& [file, place] : placed) {
        if (file.folder) {
            made.push_back(place.path);
            continue;
        }
        if (file.existed) continue;
        struct stat info {};
        // lstat looks at the entry itself, so a dangling symbolic link is still found and removed,
        // where stat would report ENOENT.
        if (::lstat(place.path.c_str(), &info) != 0) {
            if (errno == ENOENT) continue;
            throw Failure{"файл " + place.path + " не удалён: " + ErrnoText()};
        }
        if (S_ISDIR(info.st_mode)) throw Failure{"не файл, а папка: " + place.path};
        added.push_back(place.path);
    }
    // Lives until Restore returns or throws; its destructor is what clears away temporaries that
    // were not put in place.
    StagedContents staged(TemporaryRecordBeside(settingsFile));
    std::set<std::string> folders;
    for (const auto& [file, place] : placed) {
        if (file.existed) staged.Stage(file.kept, place);
        folders.insert(place.directory);
    }
    // From here on the installation changes, and a failure no longer leaves it as it was.
    staged.PutInPlace();
    outcome.restored = staged.Count();
    for (const std::string& path : added) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            throw Failure{"файл " + path + " не удалён: " + ErrnoText()};
        }
        ++outcome.removed;
    }
    // Children before parents; a folder that holds anything else stays.
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) ::rmdir(folder->c_str());
    // Done before Undo goes on to id_version and the journal, so that neither is written ahead of
    // the flush of the renamed and removed entries. The set keeps a folder shared by several files
    // from being flushed more than once.
    for (const std::string& folder : folders) FlushDirectory(folder);
}

// Turns BackupError into Failure, the one type both entry points handle for a failed restore.
std::vector<BackedUpFile> ReadBackup(const VersionBackup& backup) {
    try {
        return backup.Read();
    } catch (const BackupError& e) {
        throw Failure{e.what()};
    }
}

// A signed version's archives hold exactly the files its journal lines name: a backup index that
// names anything else was not written by its installation, and is refused before anything moves.
void RefuseFilesTheJournalDoesNotName(const std::string& journalPath, const std::string& directory,
                                      std::int32_t version,
                                      const std::vector<BackedUpFile>& files) {
    std::set<std::string> named;
    bool signedVersion = false;
    for (const JournalEntry& entry : ReadJournal(journalPath).entries) {
        // A "to" that is missing or unreadable is nullopt, which differs from every version, so
        // such a line names nothing.
        if (entry.Event() != "file" || Version(entry, "to") != version) continue;
        // One "file" line with a "key" is enough to make the version signed; without any, the
        // function returns below without comparing.
        signedVersion = signedVersion || entry.Get("key");
        if (const std::optional<std::string> path =
                InstalledPath(directory, entry.Get("nameApp").value_or(""))) {
            // Both sides of the comparison are resolved the same way, so that a symbolic link in
            // the path does not make one file look like two. The file may be gone already, hence
            // only as far as the path exists.
            named.insert(ResolvedAsFarAsItExists(*path));
        }
    }
    if (!signedVersion) return;
    for (const BackedUpFile& file : files) {
        const std::string path = ResolvedAsFarAsItExists(file.path);
        // A folder has no "file" line of its own, so it passes when a named file lies below it.
        // The added "/" keeps whole components apart: "/opt/app/bin" matches "/opt/app/bin/tool"
        // but not "/opt/app/binary".
        const bool ok =
            file.folder
                ? std::any_of(named.begin(), named.end(),
                              [&](const std::string& name) { return name.starts_with(path + "/"); })
                : named.contains(path);
        if (!ok) {
            throw Failure{"резервная копия называет то, чего нет в журнале обновления " +
                          std::to_string(version) + ": " + file.path};
        }
    }
}

// Needs `outcome.undone` set beforehand: `to` selects the journal lines to compare with and `from`
// is the version written back. The version comes after the files, so id_version does not name the
// old version while the new files are still in place.
void Undo(const std::string& settingsFile, const std::string& directory,
          const VersionBackup& backup, RollbackOutcome& outcome) {
    std::vector<BackedUpFile> files = ReadBackup(backup);
    try {
        RefuseFilesTheJournalDoesNotName(JournalBeside(settingsFile), directory, outcome.undone.to,
                                         files);
    } catch (const JournalError& e) {
        throw Failure{e.what()};
    }
    Restore(settingsFile, directory, std::move(files), outcome);
    try {
        WriteIdVersion(settingsFile, outcome.undone.from);
    } catch (const EIniFileException& e) {
        throw Failure{std::string("версия не записана: ") + e.what()};
    }
}

// The direction is turned round: undoing an installation from 4 to 5 is written as "from" 5, "to"
// 4. ReadVersionHistory relies on this when it matches a rollback's "from" with an installation's
// "to".
JournalLine RollbackLine(const RollbackOutcome& outcome, const char* result) {
    JournalLine line("rollback");
    line.Number("from", outcome.undone.to).Number("to", outcome.undone.from).Text("result", result);
    if (!outcome.reason.empty()) line.Text("reason", outcome.reason);
    line.Number("restored", static_cast<long long>(outcome.restored))
        .Number("removed", static_cast<long long>(outcome.removed));
    return line;
}

}  // namespace

// Takes the maximum and not the last entry, because the order of recording need not be ascending:
// installations to 5 and then to 4 give 5.
std::int32_t VersionHistory::Floor() const {
    std::int32_t floor = -1;
    for (const RecordedInstallation& installation : recorded) {
        floor = std::max(floor, installation.to);
    }
    return floor;
}

// Replays the lines in file order, since a later line can cancel an earlier one. For example,
// records 1 to 2 and 2 to 3 followed by a completed rollback from 3 to 2 leave 1 to 2 in
// `recorded` and 3 in `held`; a later record to 3, or a release of 3, ends the hold.
VersionHistory ReadVersionHistory(const std::string& journalPath) {
    VersionHistory history;
    std::vector<RecordedInstallation>& recorded = history.recorded;
    JournalRead read = ReadJournal(journalPath);
    history.damaged = std::move(read.damaged);
    for (const JournalEntry& entry : read.entries) {
        if (entry.Event() == "file") {
            history.signedInstallations = history.signedInstallations || entry.Get("key");
            continue;
        }
        if (entry.Event() == "root") {
            if (const std::optional<std::int32_t> version = Version(entry, "version")) {
                history.newestRoot = std::max(history.newestRoot, *version);
            }
            continue;
        }
        if (entry.Event() == "release") {
            if (const std::optional<std::int32_t> version = Version(entry, "version")) {
                history.held.erase(*version);
            }
            continue;
        }
        const std::optional<std::int32_t> from = Version(entry, "from");
        const std::optional<std::int32_t> to = Version(entry, "to");
        if (!from || !to) continue;
        if (entry.Event() == "record") {
            recorded.push_back({*from, *to});
            history.held.erase(*to);
        } else if (entry.Event() == "rollback" && entry.Get("result") == kDone) {
            // Searched from the newest, because the same version may have been installed more than
            // once and the rollback undid the latest of them.
            for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
                if (it->to == *from) {
                    // A reverse iterator's base() is one past its element, so the step by one
                    // gives the forward iterator that erase needs. The break must follow, as erase
                    // invalidates `it`.
                    recorded.erase(std::next(it).base());
                    break;
                }
            }
            // Held even when no matching installation was found, for instance because its line is
            // damaged.
            history.held.insert(*from);
        }
    }
    return history;
}

std::optional<RecordedInstallation> LastInstallation(const std::string& journalPath) {
    const VersionHistory history = ReadVersionHistory(journalPath);
    if (history.recorded.empty()) return std::nullopt;
    return history.recorded.back();
}

RollbackOutcome RollBackLastInstallation(const std::string& settingsFile,
                                         const std::string& directory,
                                         const std::optional<RecordedInstallation>& expected) {
    RollbackOutcome outcome;
    // What a run killed inside its commit left is finished first: the last version is its.
    if (const std::optional<InterruptedCommit> interrupted =
            FinishInterruptedCommit(settingsFile, directory);
        interrupted && !interrupted->finished) {
        outcome.result = RollbackOutcome::Failed;
        outcome.reason = interrupted->report;
        return outcome;
    }
    const Journal journal(JournalBeside(settingsFile));
    std::optional<RecordedInstallation> last;
    try {
        VersionHistory history = ReadVersionHistory(journal.Path());
        // Kept before the checks below, so the caller learns of damaged lines whatever the outcome
        // turns out to be.
        outcome.skipped = std::move(history.damaged);
        if (!history.recorded.empty()) last = history.recorded.back();
    } catch (const JournalError& e) {
        outcome.result = RollbackOutcome::Failed;
        outcome.reason = e.what();
        return outcome;
    }
    if (!last) {
        outcome.reason = "нет записанных обновлений";
        return outcome;
    }
    outcome.undone = *last;
    // Both ends are compared: the same target version reached from another one is a different
    // installation.
    if (expected && (last->to != expected->to || last->from != expected->from)) {
        outcome.result = RollbackOutcome::Stale;
        // The report should name the installation the operator was asked about; the one found
        // instead goes into the reason.
        outcome.undone = *expected;
        outcome.reason = "последнее записанное обновление теперь " + std::to_string(last->from) +
                         " → " + std::to_string(last->to);
        return outcome;
    }
    const VersionBackup backup(BackupDirectoryBeside(settingsFile), last->to);
    if (!backup.Exists()) {
        outcome.reason = "нет резервной копии обновления " + std::to_string(last->to);
        return outcome;
    }
    try {
        Undo(settingsFile, directory, backup, outcome);
    } catch (const Failure& failure) {
        outcome.result = RollbackOutcome::Failed;
        outcome.reason = failure.reason;
        try {
            // A line with this result leaves the history as it is, so the installation remains the
            // last one and can be rolled back again.
            journal.Append(RollbackLine(outcome, kNotDone));
        } catch (const JournalError&) {
            // The failure is reported all the same.
        }
        return outcome;
    }
    try {
        journal.Append(RollbackLine(outcome, kDone));
    } catch (const JournalError& e) {
        // Undone but not journaled: the next rollback finds the installation again and finishes.
        outcome.result = RollbackOutcome::Failed;
        outcome.reason = std::string("журнал не записан: ") + e.what();
        return outcome;
    }
    // Only after the journal line is written: were the backup removed first and the append then
    // failed, the journal would still list an installation with nothing left to undo it from.
    backup.Remove();
    outcome.result = RollbackOutcome::Done;
    return outcome;
}

bool RestoreBackedUp(const std::string& settingsFile, const std::string& directory,
                     std::int32_t version, const std::vector<std::string>& paths,
                     std::string& reason) {
    try {
        std::vector<BackedUpFile> files;
        for (BackedUpFile& file :
             ReadBackup(VersionBackup(BackupDirectoryBeside(settingsFile), version))) {
            if (std::find(paths.begin(), paths.end(), file.path) != paths.end()) {
                files.push_back(std::move(file));
            }
        }
        // Fewer matches than paths means the backup does not know one of them; nothing has been
        // touched yet, so the call gives up whole instead of restoring a part.
        if (files.size() != paths.size()) {
            reason = "в резервной копии нет всех заменённых файлов";
            return false;
        }
        // Restore needs somewhere to count; the numbers are dropped here because the caller is
        // told only success or a reason.
        RollbackOutcome outcome;
        Restore(settingsFile, directory, std::move(files), outcome);
        return true;
    } catch (const Failure& failure) {
        reason = failure.reason;
        return false;
    }
}

std::string HeldText(std::int32_t version) {
    return "обновление " + std::to_string(version) +
           " не будет установлено снова, пока оператор не запросит его сам";
}

std::string SkippedLineText(const DamagedLine& line) {
    return "Строка " + std::to_string(line.lineNumber) + " журнала повреждена и пропущена";
}

// Nothing is worded without a version, since `undone` may still hold its initial -1 there. Failed
// and Stale leave the switch and share the last sentence, which relies on `reason` being set.
std::string RollbackReport(const RollbackOutcome& outcome) {
    const std::string update = "Откат обновления " + std::to_string(outcome.undone.to);
    switch (outcome.result) {
        case RollbackOutcome::Done:
            return update + " выполнен: версия " + std::to_string(outcome.undone.from) +
                   ", восстановлено файлов " + std::to_string(outcome.restored) + ", удалено " +
                   std::to_string(outcome.removed) + "; " + HeldText(outcome.undone.to);
        case RollbackOutcome::Nothing:
            return "Откатывать нечего: " + outcome.reason;
        case RollbackOutcome::Failed:
        case RollbackOutcome::Stale:
            break;
    }
    return update + " не выполнен: " + outcome.reason;
}

}  // namespace talvik
