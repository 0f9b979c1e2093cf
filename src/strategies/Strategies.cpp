#include "strategies/Strategies.h"

#include "engine/UpdateReadThread.h"
#include "install/Installer.h"
#include "platform/DateTimeText.h"

namespace talvik {

namespace {

constexpr const char* kRetryText =
    "Пожалуйста, закройте приложения SCADA \"Тальвик\" и нажмите Повторить или Отмена.";

std::string ResultText(resultUpdate result) {
    const auto it = resultMessages.find(result);
    return it == resultMessages.end() ? std::string() : it->second;
}

bool Installed(resultUpdate result) {
    return result == resultUpdated || result == resultAlreadyUpdated;
}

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
    auto message = std::make_unique<RequestAnswerVersionJsonData>(&versionData);
    message->OnComplete = AnswerHandler();
    thread->AddRequest(scheduled, std::move(message));
}

void StrategyGetLastVersionInfo::HandleAnswer(bool) {
    // A failed exchange leaves no version and is shown as no update.
    if (FormMain) {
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
    auto message = std::make_unique<RequestAnswerAvailableVersionsJsonData>(&versionList);
    message->OnComplete = AnswerHandler();
    // Never held by the schedule.
    thread->AddRequest(false, std::move(message));
}

void StrategyGetAvailableUpdates::HandleAnswer(bool failed) {
    if (!failed) thread->ShowAvailableUpdates(&versionList);
    EndRun();
}

// --- The shared download ---

void DownloadStrategy::Start() {
    FileIndex() = -1;
    ReadInstalledVersion();
    auto message = MakeVersionMessage();
    message->OnComplete = AnswerHandler();
    thread->AddRequest(scheduled, std::move(message));
}

void DownloadStrategy::HandleAnswer(bool failed) {
    if (failed) {
        EndRun();
        return;
    }
    std::int32_t& index = FileIndex();
    if (versionData.idVersion != -1) {
        if (index == -1) {
            if (!AskBeforeDownload()) return;
            index = 1;
            allFilesInstalled = true;
        } else {
            if (!InstallReceivedFile()) return;
            if (FlushAfterEachFile()) FlushLog();
            if (++index > versionData.CountFiles) {
                // Recording a version whose files are not all in place would make the next run
                // skip them for good.
                if (allFilesInstalled) {
                    WriteIdVersion(SettingFilePath(), versionData.idVersion);
                } else {
                    Log("Версия не записана: не все файлы обновлены");
                }
                EndRun();
                return;
            }
        }
    }
    RequestNextFile();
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
                       "\n " + versionData.Description + "\nКоличество файлов для обновления " +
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
        yes = FormMain->AskYesNo("Внимание!", question);
        FormMain->SetBalloonText("");
    });
    Log((yes ? "Начать обновление " : "Отменить обновление ") + std::to_string(version));
    if (!yes) EndRun();
    return yes;
}

bool DownloadStrategy::InstallReceivedFile() {
    if (!response.packVerified) {
        Log("Файл :" + response.nameApp + " имеет ошибочный MD5.");
        allFilesInstalled = false;
        return true;
    }
    if (response.fileData.empty()) {
        Log("Файл: " + response.nameApp + " не получен.");
        allFilesInstalled = false;
        return true;
    }
    for (;;) {
        std::string failure;
        const resultUpdate result =
            InstallFile(response.nameApp, response.MD5, response.fileData, settings.pathUpdating,
                        TemporaryRecordBeside(SettingFilePath()), &failure);
        Log("Файл: " + response.nameApp + " " + ResultText(result) + ".");
        if (!failure.empty()) Log("Причина: " + failure);
        FlushLog();
        thread->SetProgress(FileIndex(), versionData.CountFiles);
        if (result == resultError) {
            bool retry = false;
            OnMainThread([&] {
                if (FormMain) retry = FormMain->AskRetryCancel("Внимание", kRetryText);
            });
            if (retry) continue;
            EndRun();
            return false;
        }
        if (!Installed(result)) allFilesInstalled = false;
        return true;
    }
}

void DownloadStrategy::RequestNextFile() {
    const std::int32_t index = FileIndex();
    if (versionData.idVersion == -1 || versionData.CountFiles < 1 ||
        index > versionData.CountFiles) {
        EndRun();
        return;
    }
    if (InstalledVersion() == versionData.idVersion) {
        Log("Текущая версия совпадает с вычитываемой.");
        EndRun();
        return;
    }
    // A file answer without a file must not install the previous file's archive again.
    response.Clear();
    auto message = MakeFileMessage();
    message->OnComplete = AnswerHandler();
    thread->AddRequest(false, std::move(message));
}

// --- The three downloading kinds ---

std::unique_ptr<RequestAnswerJsonData> StrategyGetFullVersion::MakeVersionMessage() {
    return std::make_unique<RequestAnswerFullVersionJsonData>(&versionData);
}
std::unique_ptr<RequestAnswerJsonData> StrategyGetFullVersion::MakeFileMessage() {
    return std::make_unique<RequestAnswerAllFileIdxJsonData>(versionData.idVersion,
                                                             versionData.IndexFile, &response);
}
void StrategyGetFullVersion::ReadInstalledVersion() {
    installedVersion = ReadIdVersion(SettingFilePath());
}

std::unique_ptr<RequestAnswerJsonData> StrategyGetFilesLastUpdate::MakeVersionMessage() {
    return std::make_unique<RequestAnswerVersionJsonData>(&versionData);
}
std::unique_ptr<RequestAnswerJsonData> StrategyGetFilesLastUpdate::MakeFileMessage() {
    return std::make_unique<RequestAnswerFileIdxJsonData>(versionData.idVersion, fileIndex,
                                                          &response);
}
void StrategyGetFilesLastUpdate::ReadInstalledVersion() {
    installedVersion = ReadIdVersion(SettingFilePath());
}

std::unique_ptr<RequestAnswerJsonData> StrategyGetDiapasonUpdates::MakeVersionMessage() {
    return std::make_unique<RequestAnswerDiapasonVersionJsonData>(&versionData);
}
std::unique_ptr<RequestAnswerJsonData> StrategyGetDiapasonUpdates::MakeFileMessage() {
    return std::make_unique<RequestAnswerDiapasonFileIdxJsonData>(
        versionData.StartVersion, versionData.idVersion, versionData.IndexFile, &response);
}
void StrategyGetDiapasonUpdates::ReadInstalledVersion() {
    versionData.StartVersion = ReadIdVersion(SettingFilePath());
}

}  // namespace talvik
