#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audit/StationLock.h"
#include "install/Installer.h"
#include "protocol/Messages.h"
#include "protocol/Records.h"
#include "strategies/ClientFiles.h"
#include "strategies/Strategy.h"

namespace talvik {

struct JournalLine;

// Shows the description of the latest update on the operations page.
class StrategyGetLastVersionInfo : public Strategy {
  public:
    static constexpr const char* kActionName = "Вычитать информацию о последнем обновлении";
    using Strategy::Strategy;
    void Start() override;
    structVersionData versionData;

  protected:
    const char* Name() const override { return "Информация о последнем обновлении"; }
    void HandleAnswer(bool failed) override;
};

// Shows the list of available updates in a dialog.
class StrategyGetAvailableUpdates : public Strategy {
  public:
    static constexpr const char* kActionName = "Вычитать информацию о доступных обновлениях";
    using Strategy::Strategy;
    void Start() override;
    std::vector<InfoUpdate> versionList;
    FreshnessMembers freshness;

  protected:
    const char* Name() const override { return "Информация о доступных обновлениях"; }
    void HandleAnswer(bool failed) override;

  private:
    // Root mode: the list's roots and timestamp hold, and the list names the timestamp's version
    // when that is newer than the installed one.
    bool AcceptList();
};

// The file-by-file download shared by the three strategies that install: a version answer, maybe
// a question, then one file request after another, each installed when it arrives, and the
// version recorded only when every file of the run is in place.
class DownloadStrategy : public Strategy {
  public:
    using Strategy::Strategy;
    void Start() override;

    structVersionData versionData;
    structResponse response;

  protected:
    enum class Question { None, LastUpdate, Range };

    virtual std::unique_ptr<RequestAnswerJsonData> MakeVersionMessage() = 0;
    virtual std::unique_ptr<RequestAnswerFileIdxJsonData> MakeFileMessage() = 0;
    virtual Question QuestionVariant() const = 0;
    virtual bool FlushAfterEachFile() const { return false; }
    // Whether the version message asks for the newest version rather than a chosen one.
    virtual bool AsksForNewest() const { return true; }
    virtual std::int32_t& FileIndex() = 0;
    virtual std::int32_t InstalledVersion() const = 0;
    virtual void ReadInstalledVersion() = 0;
    // Whether a file served from update `version` belongs to what this run asked for.
    virtual bool FileVersionAllowed(std::int32_t version) const = 0;

    void HandleAnswer(bool failed) override;
    void ResetFileIndex() override { FileIndex() = -1; }
    // Journals the run's outcome: every downloading run ends with one such line.
    void RunEnding() override;

  private:
    // False when the operator refused; the run has then ended.
    bool AskBeforeDownload();
    // The signed sizes of the run's files must fit on the installation's file system, which holds
    // each new file beside its old one until it is put in place: false, with the run ended, when
    // they do not.
    bool RoomForTheRun();
    // Takes the station's lock for the rest of the run, or ends the run with the reason.
    bool LockTheStation();
    // A version the operator rolled back stays out until the operator asks for it again: false,
    // with the run ended, for a scheduled run or a No; `released` when the operator said Yes.
    bool MayInstallAgain(bool& released);
    // Stages the received file for the run's commit. False when the operator cancelled after a
    // failed installation; the run has then ended.
    bool InstallReceivedFile();
    // Puts every staged file of the run in place together and records the version, or leaves
    // the installation as it was; `outcome` says which.
    void CommitRun();
    // Ends the run at its last file: commits it when it is whole.
    void FinishRun();
    void RequestNextFile();
    // The run cannot be recorded: `what` names the file and why.
    void FileNotInstalled(const std::string& what);
    // Logs that the received file is not installed, and why.
    void RejectFile(const std::string& reason, const std::string& key);
    // Journals the file answer just handled, with the file now in its place; `installed` is what
    // the installation put there, when it did.
    void JournalFile(const std::string& result, const std::string& reason, const std::string& key,
                     const InstalledTarget* installed = nullptr);
    void JournalFile(const std::string& nameApp, const std::string& md5, const std::string& result,
                     const std::string& reason, const std::string& key,
                     const InstalledTarget* installed);

    // A file of the run that arrived and passed its checks: staged unless it was current already.
    // Shown and journaled when the run commits, in the order the files came.
    struct RunFile {
        std::string nameApp;
        std::string md5;
        std::string key;
        resultUpdate result = resultAlreadyUpdated;
        std::unique_ptr<StagedFile> staged;
    };
    std::vector<RunFile> runStaged;
    std::optional<StationLock> stationLock;
    std::optional<ClientFiles> clientFiles;
    // Drops what the run staged, newest first, so that each staging's record of temporaries
    // shrinks back as it grew.
    void DropStaged();
    // Why the first file of the run that was not installed was not; empty while all were.
    std::string firstFailure;

    // With signatures required, the files this run must put in place, by their signed name, as
    // the verified manifest of the offered version has them, and those it has received so far.
    std::map<std::string, ManifestFile> runFiles;
    std::set<std::string> receivedFiles;
    // That manifest as the version answer carried it, and the key it was verified with: every
    // file answer of the run must carry it byte for byte.
    std::string runManifest;
    std::string runKey;
    // What each file answer of the run is checked against while it arrives; null without
    // signatures.
    std::shared_ptr<const FileExpectations> fileExpectations;
    // The files of runFiles neither received nor already in place, in the log's form of nameApp.
    std::vector<std::string> MissingRunFiles() const;

    // What ended the run, as its "outcome" line says it; empty while nothing has.
    std::string outcome;
    // The version the server offered, -1 while none was.
    std::int32_t offeredVersion = -1;
    // The outcome is in the log already.
    bool outcomeLogged = false;
    void NotInstalled(const std::string& cause);

    bool allFilesInstalled = true;
    // The version whose answer was verified in this run; -1 while none was.
    std::int32_t verifiedVersion = -1;
};

class StrategyGetFullVersion : public DownloadStrategy {
  public:
    static constexpr const char* kActionName = "Загрузить полностью последнюю версию";
    using DownloadStrategy::DownloadStrategy;
    std::int32_t installedVersion = -1;

  protected:
    const char* Name() const override { return "Загрузить полностью последнюю версию"; }
    std::unique_ptr<RequestAnswerJsonData> MakeVersionMessage() override;
    std::unique_ptr<RequestAnswerFileIdxJsonData> MakeFileMessage() override;
    Question QuestionVariant() const override { return Question::None; }
    bool FlushAfterEachFile() const override { return true; }
    std::int32_t& FileIndex() override { return versionData.IndexFile; }
    std::int32_t InstalledVersion() const override { return installedVersion; }
    void ReadInstalledVersion() override;
    bool FileVersionAllowed(std::int32_t version) const override {
        return version <= versionData.idVersion;
    }
};

class StrategyGetFilesLastUpdate : public DownloadStrategy {
  public:
    static constexpr const char* kActionName = "Загрузить последнее обновление";
    using DownloadStrategy::DownloadStrategy;
    std::int32_t installedVersion = -1;
    std::int32_t fileIndex = -1;

  protected:
    const char* Name() const override { return "Загрузить последнее обновление"; }
    std::unique_ptr<RequestAnswerJsonData> MakeVersionMessage() override;
    std::unique_ptr<RequestAnswerFileIdxJsonData> MakeFileMessage() override;
    Question QuestionVariant() const override { return Question::LastUpdate; }
    std::int32_t& FileIndex() override { return fileIndex; }
    std::int32_t InstalledVersion() const override { return installedVersion; }
    void ReadInstalledVersion() override;
    bool FileVersionAllowed(std::int32_t version) const override {
        return version == versionData.idVersion;
    }
};

class StrategyGetDiapasonUpdates : public DownloadStrategy {
  public:
    static constexpr const char* kActionName = "Вычитать недостающие обновления до текущего";
    using DownloadStrategy::DownloadStrategy;

  protected:
    const char* Name() const override { return "Вычитать недостающие обновления до текущего"; }
    std::unique_ptr<RequestAnswerJsonData> MakeVersionMessage() override;
    std::unique_ptr<RequestAnswerFileIdxJsonData> MakeFileMessage() override;
    Question QuestionVariant() const override { return Question::Range; }
    std::int32_t& FileIndex() override { return versionData.IndexFile; }
    std::int32_t InstalledVersion() const override { return versionData.StartVersion; }
    void ReadInstalledVersion() override;
    bool FileVersionAllowed(std::int32_t version) const override {
        return version > versionData.StartVersion && version <= versionData.idVersion;
    }
    // "EndVersion" -1 asks for the newest.
    bool AsksForNewest() const override { return requestedEnd == -1; }

  private:
    std::int32_t requestedEnd = -1;
};

// Each creator makes one kind of strategy and is listed under that kind's action name.
template <typename StrategyType>
class ConcreteCreator : public CreatorStrategy {
  public:
    using CreatorStrategy::CreatorStrategy;
    std::shared_ptr<Strategy> CreateStrategy(UpdateReadThread& thread) override {
        return std::make_shared<StrategyType>(thread);
    }
    std::string GetActionName() const override { return StrategyType::kActionName; }
};

using ConcreteStrategyLastVersionInfo = ConcreteCreator<StrategyGetLastVersionInfo>;
using ConcreteStrategyAvailableUpdates = ConcreteCreator<StrategyGetAvailableUpdates>;
using ConcreteStrategyFullVersion = ConcreteCreator<StrategyGetFullVersion>;
using ConcreteStrategyLastUpdate = ConcreteCreator<StrategyGetFilesLastUpdate>;
using ConcreteStrategyDiapasonUpdates = ConcreteCreator<StrategyGetDiapasonUpdates>;

}  // namespace talvik
