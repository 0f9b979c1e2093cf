/*
 * Completes an installation that was killed during its commit, working from the record left beside
 * the settings file. The steps run in a fixed order: files, version number, journal, backups, and
 * last the record itself. Since the record goes last, a kill or failure before that leaves it for
 * the next call to start over. The result says whether it finished and carries a line for the log.
 */
#include "audit/InterruptedCommit.h"

#include "audit/Backup.h"
#include "audit/Journal.h"
#include "audit/Rollback.h"
#include "install/RunCommit.h"
#include "platform/IniProfile.h"
#include "settings/Settings.h"

namespace talvik {

std::optional<InterruptedCommit> FinishInterruptedCommit(const std::string& settingsFile,
                                                         const std::string& directory) {
    const std::string recordPath = CommitRecordBeside(settingsFile);
    InterruptedCommit outcome;
    std::string update = "Прерванная установка обновления";
    try {
        const std::optional<CommitRecord> record = ReadCommitRecord(recordPath);
        if (!record) return std::nullopt;
        // Added only once the record is read, so a failure to read it is reported without a
        // version.
        update += " " + std::to_string(record->to);
        const std::size_t moved = FinishMoves(*record, directory);
        // Follows the moves, so that the settings never name a version whose files are not yet in
        // place.
        WriteIdVersion(settingsFile, record->to);
        const Journal journal(JournalBeside(settingsFile));
        // A kill after the run's own "record" line leaves nothing to journal but the finish.
        const VersionHistory history = ReadVersionHistory(journal.Path());
        // Only the newest "record" line is compared, both ends of it; the check for an empty
        // history must come first, as `back()` needs an element.
        const bool recorded = !history.recorded.empty() &&
                              history.recorded.back().from == record->from &&
                              history.recorded.back().to == record->to;
        journal.Append(JournalLine("commit")
                           .Number("from", record->from)
                           .Number("to", record->to)
                           .Text("result", "завершена после перезапуска")
                           .Number("moved", static_cast<long long>(moved)));
        // Keeps a repeated finish from recording the same step twice, while the "commit" line
        // above is written each time.
        if (!recorded) {
            journal.Append(JournalLine("record")
                               .Text("strategy", "Завершение прерванной установки")
                               .Number("from", record->from)
                               .Number("to", record->to));
        }
        // Backups that could not be removed do not hold up the finish: the returned list is not
        // used.
        PruneBackups(BackupDirectoryBeside(settingsFile), record->to);
        RemoveCommitRecord(recordPath);
        outcome.finished = true;
        outcome.report = update + " завершена: поставлено файлов " + std::to_string(moved);
    } catch (const CommitError& e) {
        // `finished` is still false in each of these handlers, which is how VerifyCommand knows to
        // stop.
        outcome.report = update + " не завершена: " + e.what();
    } catch (const JournalError& e) {
        outcome.report = update + " не завершена: журнал: " + e.what();
    } catch (const EIniFileException& e) {
        outcome.report = update + " не завершена: версия не записана: " + e.what();
    }
    return outcome;
}

}  // namespace talvik
