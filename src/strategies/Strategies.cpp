#include "strategies/Strategies.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "audit/Backup.h"
#include "audit/Journal.h"
#include "audit/StationLock.h"
#include "engine/UpdateReadThread.h"
#include "install/Installer.h"
#include "install/RunCommit.h"
#include "platform/DateTimeText.h"
#include "platform/Files.h"
#include "platform/IniProfile.h"
#include "platform/Md5.h"
#include "platform/ShownText.h"
#include "signing/UpdateSignature.h"
#include "strategies/ClientFiles.h"

namespace talvik {

namespace {

constexpr const char* kClientFile = "это файл клиента обновлений";
constexpr const char* kRetryText =
    "Пожалуйста, закройте приложения SCADA \"Тальвик\" и нажмите Повторить или Отмена.";

std::string ResultText(resultUpdate result) {
    const auto it = resultMessages.find(result);
    return it == resultMessages.end() ? std::string() : it->second;
}

bool Installed(resultUpdate result) {
    return result == resultUpdated || result == resultAlreadyUpdated;
}

// The name as the server sent it and the maker signed it: levels joined with "^".
std::string SignedName(std::string nameApp) {
    std::replace(nameApp.begin(), nameApp.end(), '\\', protocol::kPathSeparator);
    return nameApp;
}

// Whether the file at `path` is the one the manifest's line describes; if not, `reason` says how
// it differs.
bool MatchesLine(const std::string& path, const ManifestFile& line, std::string& reason) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        reason = "файл не читается";
        return false;
    }
    if (size != line.size) {
        reason = "размер " + std::to_string(size) + " байт вместо " + std::to_string(line.size) +
                 " по манифесту";
        return false;
    }
    if (Sha256OfFile(path) != line.sha256) {
        reason = "SHA-256 не совпадает с манифестом";
        return false;
    }
    return true;
}

constexpr const char* kCheckFailedSummary = "проверка не выполнена";
constexpr const char* kNoUpdatesSummary = "нет доступных обновлений";
constexpr const char* kRefusedSummary = "обновление отклонено";

ConcreteStrategyLastVersionInfo lastVersionInfoCreator;
ConcreteStrategyAvailableUpdates availableUpdatesCreator;
ConcreteStrategyFullVersion fullVersionCreator;
ConcreteStrategyLastUpdate lastUpdateCreator;
ConcreteStrategyDiapasonUpdates diapasonUpdatesCreator;
ConcreteStrategyDiapasonUpdates scheduledDiapasonCreator(true);
CreatorScheduledRun scheduledDiapasonRun(scheduledDiapasonCreator);

}  // namespace

CreatorStrategy* const strategyCatalogue[kCatalogueSize] = {
    &lastVersionInfoCreator, &availableUpdatesCreator, &fullVersionCreator, &lastUpdateCreator,
    &diapasonUpdatesCreator};
CreatorStrategy& scheduledCreator = scheduledDiapasonCreator;
ScheduledRun& scheduledRun = scheduledDiapasonRun;

// --- Last version information ---

void StrategyGetLastVersionInfo::Start() {
    if (FormMain) OnMainThread([] { FormMain->SetDetails(""); });
    Queue(scheduled, std::make_unique<RequestAnswerVersionJsonData>(&versionData));
}

void StrategyGetLastVersionInfo::HandleAnswer(bool failed) {
    // A check that got no answer must not read as one that found nothing.
    if (failed) {
        summary = kCheckFailedSummary;
        thread->ShowCheckFailed();
        EndRun();
        return;
    }
    const std::int32_t offered = versionData.idVersion;
    if (!AcceptVersionAnswer(versionData,
                             SignaturesRequired() ? ReadIdVersion(SettingFilePath()) : -1, true)) {
        versionData.idVersion = -1;
    }
    summary = !refusal.empty() ? kRefusedSummary
              : versionData.idVersion == -1
                  ? kNoUpdatesSummary
                  : "доступно обновление " + std::to_string(versionData.idVersion);
    if (!refusal.empty() && RootMode()) {
        // Not "no update": what the server said could not be believed.
        EndRefusedCheck(offered);
    } else if (FormMain) {
        if (versionData.idVersion == -1) {
            thread->ShowNoUpdates();
        } else {
            thread->ShowUpdateAvailable();
            const std::string details =
                "Обновление №" + std::to_string(versionData.idVersion) + "\n от " +
                DateTimeToStr(versionData.DateTime) + "\n \"" + versionData.Description +
                "\"\nКоличество файлов для обновления " + std::to_string(versionData.CountFiles);
            OnMainThread([&details] {
                if (FormMain) FormMain->SetDetails(details);
            });
        }
    }
    EndRun();
}

// --- Available updates ---

void StrategyGetAvailableUpdates::Start() {
    // Never held by the schedule.
    Queue(false,
          std::make_unique<RequestAnswerAvailableVersionsJsonData>(&versionList, &freshness));
}

void StrategyGetAvailableUpdates::HandleAnswer(bool failed) {
    if (failed) {
        summary = kCheckFailedSummary;
        thread->ShowCheckFailed();
    } else if (RootMode() && !AcceptList()) {
        versionList.clear();
        summary = kRefusedSummary;
        EndRefusedCheck(-1);
    } else {
        summary = versionList.empty()
                      ? kNoUpdatesSummary
                      : "доступно обновлений: " + std::to_string(versionList.size());
        thread->ShowAvailableUpdates(&versionList);
    }
    EndRun();
}

bool StrategyGetAvailableUpdates::AcceptList() {
    std::optional<VersionHistory> history;
    const std::optional<Timestamp> timestamp = AcceptFreshness(freshness, history);
    if (!timestamp) return false;
    // A list without the newest version is "no update" for that version.
    if (timestamp->latest > ReadIdVersion(SettingFilePath()) &&
        std::none_of(versionList.begin(), versionList.end(), [&](const InfoUpdate& entry) {
            return entry.idVersion == timestamp->latest;
        })) {
        return Refuse("сервер скрывает версию " + std::to_string(timestamp->latest));
    }
    return true;
}

// --- The shared download ---

void DownloadStrategy::Start() {
    FileIndex() = -1;
    ReadInstalledVersion();
    AppendToJournal(JournalLine("run").Text("strategy", Name()).Number("from", InstalledVersion()));
    Queue(scheduled, MakeVersionMessage());
}

void DownloadStrategy::HandleAnswer(bool failed) {
    if (failed) {
        NotInstalled("обмен с сервером не удался");
        // Before the version answer nothing was learnt of the server; later, a file was lost.
        if (FileIndex() == -1) summary = kCheckFailedSummary;
        EndRun();
        return;
    }
    std::int32_t& index = FileIndex();
    if (index == -1) {
        offeredVersion = versionData.idVersion;
        // A refused answer is taken as no update at all.
        VerifiedManifest verified;
        if (!AcceptVersionAnswer(versionData, InstalledVersion(), AsksForNewest(), &verified)) {
            versionData.idVersion = -1;
            outcome = refusal;
            outcomeLogged = true;
            // Not "no update": what the server said could not be believed.
            if (RootMode()) thread->ShowCheckFailed(refusal);
        } else if (SignaturesRequired() && versionData.idVersion != -1) {
            verifiedVersion = versionData.idVersion;
            // The maker's manifest, not the server's count of files, says what this run is.
            runFiles.clear();
            receivedFiles.clear();
            runManifest = versionData.MANIFEST;
            runKey = verified.keyId;
            auto expectations = std::make_shared<FileExpectations>();
            expectations->version = versionData.idVersion;
            expectations->manifest = runManifest;
            for (ManifestFile& line : verified.manifest.files) {
                if (!FileVersionAllowed(line.changed)) continue;
                expectations->signedSizes[line.nameApp] = line.size;
                runFiles[line.nameApp] = std::move(line);
            }
            fileExpectations = std::move(expectations);
        }
    }
    if (versionData.idVersion != -1) {
        if (index == -1) {
            if (!RoomForTheRun()) return;
            bool released = false;
            if (!MayInstallAgain(released) || !AskBeforeDownload()) return;
            // Released only once the download really starts: a No to the next question keeps
            // the version held.
            if (released) {
                AppendToJournal(JournalLine("release")
                                    .Text("strategy", Name())
                                    .Number("version", versionData.idVersion));
            }
            if (!LockTheStation()) return;
            index = 1;
            allFilesInstalled = true;
        } else {
            if (!InstallReceivedFile()) return;
            if (FlushAfterEachFile()) FlushLog();
            if (++index > versionData.CountFiles) {
                FinishRun();
                EndRun();
                return;
            }
        }
    }
    RequestNextFile();
}

void DownloadStrategy::FinishRun() {
    // Recording a version whose files are not all in place would make the next run skip them
    // for good.
    const std::vector<std::string> missing = MissingRunFiles();
    if (!firstFailure.empty()) {
        // The file that failed says more than the files it left missing.
        NotInstalled(firstFailure);
        Log("Версия не записана: не все файлы обновлены");
    } else if (!missing.empty()) {
        std::string names;
        for (std::size_t i = 0; i < missing.size() && i < 5; ++i) {
            names += (i == 0 ? "" : ", ") + missing[i];
        }
        if (missing.size() > 5) names += " и ещё " + std::to_string(missing.size() - 5);
        NotInstalled("не получены файлы: " + names);
    } else if (!allFilesInstalled ||
               (SignaturesRequired() && verifiedVersion != versionData.idVersion)) {
        NotInstalled("не все файлы обновлены");
        Log("Версия не записана: не все файлы обновлены");
    } else if (!journalWritten) {
        NotInstalled("журнал не записан");
        Log("Версия не записана: журнал не записан");
    } else {
        CommitRun();
    }
    DropStaged();
}

void DownloadStrategy::CommitRun() {
    const std::int32_t version = versionData.idVersion;
    const std::string settingsFile = SettingFilePath();
    const std::int32_t from = ReadIdVersion(settingsFile);
    std::vector<StagedFile*> files;
    std::vector<InstallDestination> destinations;
    try {
        for (RunFile& file : runStaged) {
            if (!file.staged) continue;
            files.push_back(file.staged.get());
            for (InstallDestination& destination : file.staged->Destinations()) {
                destinations.push_back(std::move(destination));
            }
        }
        if (!files.empty())
            BackupBefore(BackupDirectoryBeside(settingsFile), version)(destinations);
    } catch (const std::exception& e) {
        NotInstalled(e.what());
        return;
    }
    // The journal names what the commit puts in place before anything is: a kill in between
    // leaves lines that no "record" follows, never a change the journal does not know.
    for (const RunFile& file : runStaged) {
        const InstalledTarget target = file.staged ? file.staged->Target() : InstalledTarget{};
        JournalFile(file.nameApp, file.md5, ResultText(file.result), {}, file.key,
                    file.staged ? &target : nullptr);
    }
    if (!journalWritten) {
        VersionBackup(BackupDirectoryBeside(settingsFile), version).Remove();
        NotInstalled("журнал не записан");
        Log("Версия не записана: журнал не записан");
        return;
    }
    const std::string record = CommitRecordBeside(settingsFile);
    try {
        PutRunInPlace(files, record, from, version);
    } catch (const CommitError& e) {
        std::string reason;
        if (e.replaced.empty() ||
            RestoreBackedUp(settingsFile, settings.pathUpdating, version, e.replaced, reason)) {
            RemoveCommitRecord(record);
            // Nothing of the version is in place: its backup would keep the old files' inodes.
            VersionBackup(BackupDirectoryBeside(settingsFile), version).Remove();
            NotInstalled(std::string("файлы не поставлены на место: ") + e.what());
        } else {
            // The record stays: the next start puts the rest in place.
            NotInstalled(std::string("файлы не поставлены на место: ") + e.what() +
                         "; прежние файлы не восстановлены: " + reason);
        }
        return;
    }
    for (const RunFile& file : runStaged) {
        Log("Файл: " + file.nameApp + " " + ResultText(file.result) + ".");
    }
    // The journal says "record" only of a version the settings hold: a failure to write it is
    // the run's outcome line, and the next start writes it from the commit's record.
    try {
        WriteIdVersion(settingsFile, version);
    } catch (const EIniFileException& e) {
        NotInstalled(std::string("версия не записана: ") + e.what());
        return;
    }
    AppendToJournal(
        JournalLine("record").Text("strategy", Name()).Number("from", from).Number("to", version));
    if (!journalWritten) {
        // The commit's record stays: the next start journals the version.
        NotInstalled("журнал не записан");
        return;
    }
    RemoveCommitRecord(record);
    outcome = "Обновление " + std::to_string(version) + " установлено";
    for (const std::int32_t stayed : PruneBackups(BackupDirectoryBeside(settingsFile), version)) {
        Log("Резервная копия обновления " + std::to_string(stayed) + " не удалена");
    }
}

void DownloadStrategy::DropStaged() {
    if (runStaged.empty()) return;
    // The archive just received may have staged into a folder one of them made.
    if (ArchiveReception* archive = thread->ReceivedArchive()) archive->Discard();
    while (!runStaged.empty()) runStaged.pop_back();
}

bool DownloadStrategy::MayInstallAgain(bool& released) {
    const std::int32_t version = versionData.idVersion;
    const std::string number = std::to_string(version);
    const std::optional<VersionHistory> history = JournalHistory();
    // A journal that cannot be read may hide a rollback: the schedule installs nothing then.
    if (!history && scheduled) {
        NotInstalled("журнал не читается");
        EndRun();
        return false;
    }
    if (!history || !history->held.contains(version)) return true;
    bool yes = false;
    if (!scheduled) {
        OnMainThread([&] {
            if (FormMain) {
                yes = FormMain->AskYesNoWarning(
                    "Внимание!", "Обновление " + number + " было откачено. Установить его снова?");
            }
        });
    }
    if (!yes) {
        if (scheduled) {
            outcome = "Обновление " + number + " пропущено: откачено оператором";
        } else {
            NotInstalled("отменено оператором");
            Log("Отменить обновление " + number);
        }
        EndRun();
        return false;
    }
    released = true;
    return true;
}

bool DownloadStrategy::AskBeforeDownload() {
    const Question variant = QuestionVariant();
    if (variant == Question::None) return true;
    const std::int32_t installed = InstalledVersion();
    const std::int32_t version = versionData.idVersion;
    const bool gap = installed == -1 ? version > 1 : version - installed > 1;
    const bool ask = (settings.typeUpdate != 0 && scheduled) || gap;
    if (!ask || !FormMain) return true;

    std::string info = std::string(variant == Question::LastUpdate ? "Доступно обновление №"
                                                                   : "Доступны обновления до №") +
                       std::to_string(version) + "\n" + DateTimeToStr(versionData.DateTime) +
                       "\n " + ShownText(versionData.Description) +
                       "\nКоличество файлов для обновления " +
                       std::to_string(versionData.CountFiles) + ".";
    if (gap) {
        info += "\nТекущая версия " + std::to_string(installed) +
                (variant == Question::LastUpdate
                     ? ".\nДля корректной работы обновляемых приложений необходимо произвести "
                       "полное обновление."
                     : ".");
    }
    const std::string question =
        info + (variant == Question::LastUpdate
                    ? std::string("\nОбновить только текущее обновление?")
                    : "\nОбновить до версии " + std::to_string(version) + "?");
    bool yes = false;
    OnMainThread([&] {
        if (!FormMain) return;
        if (FormMain->IsTrayIconVisible()) FormMain->ShowBalloon(info, 10000);
        yes = FormMain->AskYesNo("Внимание!", question, scheduled);
        FormMain->SetBalloonText("");
    });
    Log((yes ? "Начать обновление " : "Отменить обновление ") + std::to_string(version));
    if (!yes) {
        NotInstalled("отменено оператором");
        EndRun();
    }
    return yes;
}

bool DownloadStrategy::InstallReceivedFile() {
    if (!response.refusal.empty()) {
        RejectFile(response.refusal, runKey);
        return true;
    }
    if (!response.packVerified) {
        JournalFile("имеет ошибочный MD5", {}, {});
        Log("Файл :" + response.nameApp + " имеет ошибочный MD5.");
        FileNotInstalled(response.nameApp + " имеет ошибочный MD5");
        return true;
    }
    ArchiveReception* archive = thread->ReceivedArchive();
    if (response.fileBytes == 0 || archive == nullptr) {
        JournalFile("не получен", {}, {});
        Log("Файл: " + response.nameApp + " не получен.");
        FileNotInstalled(response.nameApp + " не получен");
        return true;
    }
    const ManifestFile* line = nullptr;
    const std::string key = SignaturesRequired() ? runKey : std::string();
    // Once a run: the process's libraries and the state's paths stay what they are meanwhile.
    if (!clientFiles) clientFiles = ClientFiles::OfThisClient(SettingFilePath());
    if (const std::optional<std::string> path =
            InstalledPath(settings.pathUpdating, response.nameApp);
        path && clientFiles->Holds(*path)) {
        RejectFile(kClientFile, key);
        return true;
    }
    if (SignaturesRequired()) {
        // The file comes with the manifest verified with the run's version answer, byte for byte,
        // or it is no part of this run: so its line is the run's, and no signature is checked
        // again.
        const std::string name = SignedName(response.nameApp);
        const auto wanted = runFiles.find(name);
        std::string reason;
        if (response.MANIFEST != runManifest) {
            reason = "манифест не тот, что проверен для обновления " +
                     std::to_string(versionData.idVersion);
        } else if (wanted == runFiles.end()) {
            reason = "не входит в обновление " + std::to_string(versionData.idVersion);
        } else if (receivedFiles.contains(name)) {
            reason = "получен повторно";
        } else {
            line = &wanted->second;
        }
        if (line == nullptr) {
            RejectFile(reason, key);
            return true;
        }
    }
    std::string failure;
    std::string rejection;
    StagedCheck check;
    if (line != nullptr) {
        // The archive is the server's; only the one file the maker signed may come out of it: a
        // folder of its own would stay in the installation, and one named like a file of a later
        // version would stand in that file's way.
        check = [&](const std::string& staged, const ArchiveEntries& entries) {
            if (entries.regularFiles != 1) {
                rejection =
                    "файлов в архиве: " + std::to_string(entries.regularFiles) + " вместо одного";
                return false;
            }
            if (entries.directories != 0) {
                rejection = "папок в архиве: " + std::to_string(entries.directories) +
                            ", а должен быть один файл";
                return false;
            }
            return MatchesLine(staged, *line, rejection);
        };
    }
    std::unique_ptr<StagedFile> staged;
    const resultUpdate result =
        StageFile(response.nameApp, response.MD5, *archive, staged, &failure, check);
    if (line != nullptr && rejection.empty() && result == resultAlreadyUpdated) {
        // "Already current" was judged by the server's MD5; the maker's line decides.
        std::string differs;
        if (!MatchesLine(InstalledPath(settings.pathUpdating, response.nameApp).value_or(""), *line,
                         differs)) {
            rejection = "установленный файл не совпадает с манифестом: " + differs;
        }
    }
    // An archive may hold more than its target where no maker signed it.
    if (staged && rejection.empty() &&
        std::ranges::any_of(staged->Destinations(), [&](const InstallDestination& destination) {
            return clientFiles->Holds(destination.path);
        })) {
        rejection = kClientFile;
    }
    if (!rejection.empty()) {
        RejectFile(rejection, key);
        return true;
    }
    thread->SetProgress(FileIndex(), versionData.CountFiles);
    if (Installed(result)) {
        if (line != nullptr) receivedFiles.insert(SignedName(response.nameApp));
        runStaged.push_back({response.nameApp, response.MD5, key, result, std::move(staged)});
        return true;
    }
    JournalFile(ResultText(result), failure, key);
    Log("Файл: " + response.nameApp + " " + ResultText(result) + ".");
    if (!failure.empty()) Log("Причина: " + failure);
    FlushLog();
    if (result == resultError) {
        bool retry = false;
        OnMainThread([&] {
            if (FormMain) retry = FormMain->AskRetryCancel("Внимание", kRetryText);
        });
        // The archive went with its failed staging: a retry fetches the file again.
        if (retry) {
            RequestNextFile();
        } else {
            NotInstalled("установка файла не удалась");
            EndRun();
        }
        return false;
    }
    FileNotInstalled(response.nameApp + ": " + ResultText(result));
    return true;
}

std::vector<std::string> DownloadStrategy::MissingRunFiles() const {
    std::vector<std::string> missing;
    for (const auto& [name, line] : runFiles) {
        if (receivedFiles.contains(name)) continue;
        std::string nameApp = name;
        std::replace(nameApp.begin(), nameApp.end(), protocol::kPathSeparator, '\\');
        // A file already in place with the maker's content counts as installed.
        std::string differs;
        if (!MatchesLine(InstalledPath(settings.pathUpdating, nameApp).value_or(""), line,
                         differs)) {
            missing.push_back(nameApp);
        }
    }
    return missing;
}

bool DownloadStrategy::RoomForTheRun() {
    std::uint64_t needed = 0;
    for (const auto& [name, line] : runFiles) {
        needed = line.size > std::numeric_limits<std::uint64_t>::max() - needed
                     ? std::numeric_limits<std::uint64_t>::max()
                     : needed + line.size;
    }
    const std::optional<std::uint64_t> free = FreeBytesAt(settings.pathUpdating);
    if (runFiles.empty() || !free || needed <= *free) return true;
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    NotInstalled("недостаточно места: нужно " + std::to_string(needed / kMiB + 1) +
                 " МиБ, свободно " + std::to_string(*free / kMiB) + " МиБ");
    EndRun();
    return false;
}

void DownloadStrategy::NotInstalled(const std::string& cause) {
    outcome = (offeredVersion == -1 ? std::string("Обновление")
                                    : "Обновление " + std::to_string(offeredVersion)) +
              " не установлено: " + cause;
}

void DownloadStrategy::FileNotInstalled(const std::string& what) {
    allFilesInstalled = false;
    if (firstFailure.empty()) firstFailure = "файл " + what;
}

bool DownloadStrategy::LockTheStation() {
    const std::string settingsFile = SettingFilePath();
    std::string busy;
    stationLock = StationLock::Take(settingsFile, kInstallingStep, std::chrono::seconds(0), busy);
    if (!stationLock) {
        NotInstalled(busy);
    } else if (ReadIdVersion(settingsFile) != InstalledVersion()) {
        // Another process installed or rolled back since this run read the version: what the
        // run was to bring is no longer known.
        NotInstalled("установленная версия изменилась во время запроса");
    } else {
        return true;
    }
    EndRun();
    return false;
}

void DownloadStrategy::RunEnding() {
    // Whatever ended the run, nothing it staged stays.
    DropStaged();
    if (outcome.empty()) outcome = "Нет доступных обновлений";
    if (!outcomeLogged) Log(outcome);
    // The outcome's head ("Обновление 42 установлено", "Обновление отклонено") without its cause.
    if (summary.empty()) summary = outcome.substr(0, outcome.find(':'));
    AppendToJournal(JournalLine("outcome")
                        .Text("strategy", Name())
                        .Number("to", offeredVersion)
                        .Text("result", outcome));
    clientFiles.reset();
    stationLock.reset();
}

void DownloadStrategy::RejectFile(const std::string& reason, const std::string& key) {
    JournalFile("отклонён", reason, key);
    Log("Файл: " + response.nameApp + " отклонён: " + reason);
    FileNotInstalled(response.nameApp + " отклонён: " + reason);
    FlushLog();
    thread->SetProgress(FileIndex(), versionData.CountFiles);
}

void DownloadStrategy::JournalFile(const std::string& result, const std::string& reason,
                                   const std::string& key, const InstalledTarget* installed) {
    JournalFile(response.nameApp, response.MD5, result, reason, key, installed);
}

void DownloadStrategy::JournalFile(const std::string& nameApp, const std::string& md5,
                                   const std::string& result, const std::string& reason,
                                   const std::string& key, const InstalledTarget* installed) {
    JournalLine line("file");
    line.Text("strategy", Name()).Text("nameApp", nameApp).Text("md5", md5).Text("result", result);
    if (!reason.empty()) line.Text("reason", reason);
    // What the commit puts in place was summed as it was staged; anything else is read again.
    std::optional<FileSha256> inPlace;
    if (installed != nullptr && !installed->sha256.empty()) {
        inPlace = *installed;
    } else if (const std::optional<std::string> path =
                   InstalledPath(settings.pathUpdating, nameApp)) {
        inPlace = Sha256OfRegularFile(*path);
    }
    if (inPlace) {
        line.Text("sha256", inPlace->sha256).Number("size", static_cast<long long>(inPlace->size));
    }
    if (!key.empty()) line.Text("key", key);
    line.Number("to", versionData.idVersion);
    AppendToJournal(line);
}

void DownloadStrategy::RequestNextFile() {
    const std::int32_t index = FileIndex();
    if (versionData.idVersion == -1 || versionData.CountFiles < 1 ||
        index > versionData.CountFiles) {
        if (versionData.idVersion != -1) NotInstalled("сервер не назвал ни одного файла");
        EndRun();
        return;
    }
    if (InstalledVersion() == versionData.idVersion) {
        Log("Текущая версия совпадает с вычитываемой.");
        outcome = "Обновление " + std::to_string(versionData.idVersion) + " уже установлено";
        EndRun();
        return;
    }
    // A file answer without a file must not install the previous file's archive again.
    response.Clear();
    auto message = MakeFileMessage();
    message->fileCount = versionData.CountFiles;
    if (fileExpectations) {
        if (auto* file = dynamic_cast<RequestAnswerFileIdxJsonData*>(message.get())) {
            file->expectations = fileExpectations;
        }
    }
    Queue(false, std::move(message));
}

// --- The three downloading kinds ---

std::unique_ptr<RequestAnswerJsonData> StrategyGetFullVersion::MakeVersionMessage() {
    return std::make_unique<RequestAnswerFullVersionJsonData>(&versionData);
}
std::unique_ptr<RequestAnswerFileIdxJsonData> StrategyGetFullVersion::MakeFileMessage() {
    return std::make_unique<RequestAnswerAllFileIdxJsonData>(versionData.idVersion,
                                                             versionData.IndexFile, &response);
}
void StrategyGetFullVersion::ReadInstalledVersion() {
    installedVersion = ReadIdVersion(SettingFilePath());
}

std::unique_ptr<RequestAnswerJsonData> StrategyGetFilesLastUpdate::MakeVersionMessage() {
    return std::make_unique<RequestAnswerVersionJsonData>(&versionData);
}
std::unique_ptr<RequestAnswerFileIdxJsonData> StrategyGetFilesLastUpdate::MakeFileMessage() {
    return std::make_unique<RequestAnswerFileIdxJsonData>(versionData.idVersion, fileIndex,
                                                          &response);
}
void StrategyGetFilesLastUpdate::ReadInstalledVersion() {
    installedVersion = ReadIdVersion(SettingFilePath());
}

std::unique_ptr<RequestAnswerJsonData> StrategyGetDiapasonUpdates::MakeVersionMessage() {
    requestedEnd = versionData.idVersion;
    return std::make_unique<RequestAnswerDiapasonVersionJsonData>(&versionData);
}
std::unique_ptr<RequestAnswerFileIdxJsonData> StrategyGetDiapasonUpdates::MakeFileMessage() {
    return std::make_unique<RequestAnswerDiapasonFileIdxJsonData>(
        versionData.StartVersion, versionData.idVersion, versionData.IndexFile, &response);
}
void StrategyGetDiapasonUpdates::ReadInstalledVersion() {
    versionData.StartVersion = ReadIdVersion(SettingFilePath());
}

}  // namespace talvik
