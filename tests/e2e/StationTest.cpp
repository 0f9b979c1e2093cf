// The station's trust boundary: an update never writes the update client's own files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "StrategyRunFixture.h"
#include "audit/AuditCommands.h"
#include "audit/Journal.h"
#include "audit/Rollback.h"
#include "audit/StationLock.h"
#include "signing/UpdateSignature.h"
#include "strategies/ClientFiles.h"
#include "support/RunAs.h"

using namespace talvik;

namespace {

struct ClientName {
    const char* name;     // the row's name
    const char* nameApp;  // what the update names
    // Links and files the installation holds before the update.
    std::function<void(const fs::path& folder)> prepare;
    // The client itself writes it during the run.
    bool clientWrites = false;
};
void PrintTo(const ClientName& row, std::ostream* os) { *os << row.nameApp; }

// The installation is the settings file's own folder, as a client built by hand installs by
// default; the anchor lies in it too, so that every name can be reached.
class ClientFilesTest : public StrategyRunTest, public ::testing::WithParamInterface<ClientName> {
  protected:
    void SetUp() override {
        StrategyRunTest::SetUp();
        settings.pathUpdating = root.string();
        SetSystemTrustDirectoryForTesting((root / "etc").string());
        fs::create_directories(root / "etc");
        fs::create_directories(root / "updateBackup/41");
        WriteFile(root / "updateBackup/41/index", "kept 1 /x\n");
        SetInstalledVersion(41);
        Journal(JournalBeside(ini().string())).Append(JournalLine("run"));
    }
    std::string LogText() const {
        std::string text;
        for (const std::string& line : window.LogTexts()) text += line + "\n";
        return text;
    }
    void TearDown() override {
        SetSystemTrustDirectoryForTesting("");
        StrategyRunTest::TearDown();
    }
};

const ClientName kClientNames[] = {
    {"Settings", "settingUpdateClient.ini", {}},
    {"Journal", "updateJournal.jsonl", {}, true},
    {"KeysNotThereYet", "trustedUpdateKeys.pub", {}},
    {"RootNotThereYet", "trustedUpdateRoot", {}},
    {"KeptRoots", "updateRoots.json", {}},
    {"KeptTimestamp", "updateTimestamp", {}},
    {"CommitRecord", "settingUpdateClient.ini.commit", {}},
    {"TemporariesRecord", "settingUpdateClient.ini.temporaries", {}},
    {"Lock", "update.lock", {}, true},
    {"Backup", "updateBackup/41/index", {}},
    {"AnchorFolder", "etc/another.pub", {}},
    {"LinkToTheSettings", "alias.ini",
     [](const fs::path& folder) {
         fs::create_symlink("settingUpdateClient.ini", folder / "alias.ini");
     }},
    {"FolderLinkToItself", "here/updateJournal.jsonl",
     [](const fs::path& folder) { fs::create_directory_symlink(".", folder / "here"); }, true},
};

TEST_P(ClientFilesTest, IsRefusedAndLeftAsItWas) {
    const ClientName& row = GetParam();
    if (row.prepare) row.prepare(root);
    const fs::path target = root / row.nameApp;
    const bool existed = fs::exists(target);
    const std::string before = existed ? ReadFile(target) : "";
    AddUpdate(42, {{row.nameApp, "an update's bytes"}});
    StartServer();
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastUpdate));

    // The server names files as the repository's Windows origin spells them.
    std::string named = row.nameApp;
    std::replace(named.begin(), named.end(), '/', '\\');
    EXPECT_EQ(TextsStartingWith("Файл: " + named + " отклонён: это файл клиента обновлений").size(),
              1u)
        << LogText();
    if (!row.clientWrites) {
        EXPECT_EQ(fs::exists(target), existed);
        EXPECT_EQ(existed ? ReadFile(target) : "", before);
    }
    EXPECT_EQ(ReadIdVersion(ini().string()), 41);
    const std::vector<JournalEntry> journal = ReadJournal(JournalBeside(ini().string())).entries;
    EXPECT_FALSE(journal.empty());
    EXPECT_EQ(journal.front().Event(), "run");
}

INSTANTIATE_TEST_SUITE_P(Names, ClientFilesTest, ::testing::ValuesIn(kClientNames),
                         [](const auto& info) { return std::string(info.param.name); });

// A rollback or a verification in another process holds the station: the run installs nothing
// and says why.
TEST_F(StrategyRunTest, ARunWhileTheStationIsLockedInstallsNothing) {
    WriteFile(install() / "a.txt", "old");
    SetInstalledVersion(41);
    AddUpdate(42, {{"a.txt", "new"}});
    std::string busy;
    std::optional<StationLock> rollingBack =
        StationLock::Take(ini().string(), kRollingBackStep, std::chrono::seconds(0), busy);
    ASSERT_TRUE(rollingBack) << busy;
    StartServer();
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    EXPECT_EQ(TextsStartingWith("Обновление 42 не установлено: занято: идёт откат").size(), 1u);
    EXPECT_EQ(ReadFile(install() / "a.txt"), "old");
    EXPECT_EQ(ReadIdVersion(ini().string()), 41);

    rollingBack.reset();
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    EXPECT_EQ(ReadFile(install() / "a.txt"), "new");
    EXPECT_EQ(ReadIdVersion(ini().string()), 42);
}

// Two operators of the station's group and one account outside it take turns on one station laid
// out as the packages lay it out: state and installation belong to root and the group, setgid.
class OperatorsTest : public StrategyRunTest {
  protected:
    static constexpr gid_t kGroup = 4242;
    static constexpr uid_t kFirst = 4301;
    static constexpr uid_t kSecond = 4302;
    static constexpr uid_t kOutsider = 4303;

    void SetUp() override {
        StrategyRunTest::SetUp();
        if (!CanSwitchUser()) GTEST_SKIP() << "only root can take the operators' accounts";
        fs::create_directories(state());
        for (const auto& [folder, mode] : {std::pair{state(), 02770}, {install(), 02775}}) {
            ASSERT_EQ(::chown(folder.c_str(), 0, kGroup), 0);
            ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        }
        fs::create_directories(program());
        WriteFile(program() / "talvik-update-client", "the program");
        WriteFile(program() / kTrustedKeysFileName, "the maker's keys");
        SetSettingFilePathForTesting(settingsFile());
        WriteFile(install() / "a.txt", "old");
        // Written by root, as an administrator's first start leaves it.
        SaveSettings(settings, settingsFile());
        WriteIdVersion(settingsFile(), 41);
    }
    fs::path state() const { return root / "state"; }
    fs::path program() const { return root / "program"; }
    std::string settingsFile() const { return (state() / kSettingFileName).string(); }

    // Runs `body` as `uid` in group `gid`, with the umask the client sets for itself.
    bool As(uid_t uid, gid_t gid, const std::function<bool()>& body) {
        return RunAs(uid, gid, [&] {
            ::umask(002);
            return body();
        });
    }
    // A whole run of the newest update through the reader thread, as `uid`.
    bool InstallAs(uid_t uid, std::int32_t expected) {
        return As(uid, kGroup, [&] {
            updateSettingStruct loaded;
            LoadSettings(loaded);
            StartThread();
            const bool ended = RunToEnd(kLastUpdate);
            thread.reset();
            if (ended && ReadIdVersion(settingsFile()) == expected) return true;
            for (const std::string& line : window.LogTexts())
                std::fprintf(stderr, "%s\n", line.c_str());
            return false;
        });
    }
};

TEST_F(OperatorsTest, EveryOperatorServesInTurnAndNobodyElseChangesAnything) {
    AddUpdate(42, {{"a.txt", "A42"}, {"dir/n.txt", "N42"}});
    StartServer();
    ASSERT_TRUE(InstallAs(kFirst, 42));
    server.reset();
    AddUpdate(43, {{"a.txt", "A43"}, {"dir/m.txt", "M43"}});
    StartServer();
    ASSERT_TRUE(InstallAs(kSecond, 43));
    EXPECT_EQ(ReadFile(install() / "dir/m.txt"), "M43");

    EXPECT_TRUE(As(kFirst, kGroup, [&] { return VerifyCommand(settingsFile()).exitCode == 0; }));
    EXPECT_TRUE(As(kSecond, kGroup, [&] {
        const RollbackOutcome outcome =
            RollBackLastInstallation(settingsFile(), install().string());
        return outcome.result == RollbackOutcome::Done;
    }));
    EXPECT_EQ(ReadIdVersion(settingsFile()), 42);
    EXPECT_TRUE(As(kFirst, kGroup, [&] {
        updateSettingStruct saved;
        saved.pathUpdating = install().string();
        saved.port = 8081;
        SaveSettings(saved, settingsFile());
        return RollBackLastInstallation(settingsFile(), install().string()).result ==
               RollbackOutcome::Done;
    }));
    EXPECT_EQ(ReadIdVersion(settingsFile()), 41);
    EXPECT_EQ(ReadFile(install() / "a.txt"), "old");

    // What the client made keeps the group and lets the next operator replace it.
    for (const auto& entry : fs::recursive_directory_iterator(state())) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_gid, kGroup) << entry.path();
        EXPECT_NE(info.st_mode & S_IWGRP, 0u) << entry.path();
    }

    // The outsider can change nothing, and no operator can touch the program or its keys.
    const std::string journalBefore = ReadFile(JournalBeside(settingsFile()));
    EXPECT_TRUE(As(kOutsider, kOutsider, [&] {
        bool refused = true;
        try {
            SaveSettings(updateSettingStruct{}, settingsFile());
            refused = false;
        } catch (const std::exception&) {
        }
        return refused &&
               RollBackLastInstallation(settingsFile(), install().string()).result !=
                   RollbackOutcome::Done &&
               ::open((install() / "a.txt").c_str(), O_WRONLY) < 0 &&
               ::open((install() / "new.txt").c_str(), O_WRONLY | O_CREAT, 0664) < 0;
    }));
    for (const uid_t uid : {kFirst, kSecond}) {
        EXPECT_TRUE(As(uid, kGroup, [&] {
            const std::string exe = (program() / "talvik-update-client").string();
            const std::string keys = (program() / kTrustedKeysFileName).string();
            return ::open(exe.c_str(), O_WRONLY) < 0 && ::open(keys.c_str(), O_WRONLY) < 0 &&
                   ::unlink(keys.c_str()) != 0 &&
                   ::rename(exe.c_str(), (program() / "old").c_str()) != 0;
        }));
    }
    EXPECT_EQ(ReadFile(JournalBeside(settingsFile())), journalBefore);
    EXPECT_EQ(ReadFile(program() / kTrustedKeysFileName), "the maker's keys");
}

// What a run was to bring is judged against the version it read; one that another process
// changed while the operator was asked is no longer known, and nothing is installed.
TEST_F(StrategyRunTest, ARunWhoseInstalledVersionChangedMeanwhileInstallsNothing) {
    WriteFile(install() / "a.txt", "old");
    SetInstalledVersion(40);
    AddUpdate(41, {{"a.txt", "A41"}});
    AddUpdate(42, {{"a.txt", "A42"}});
    window.answers = {true};
    window.onQuestion = [&](const FakeWindowPort::Question&) { SetInstalledVersion(41); };
    StartServer();
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    EXPECT_EQ(TextsStartingWith("Обновление 42 не установлено: установленная версия изменилась "
                                "во время запроса")
                  .size(),
              1u);
    EXPECT_EQ(ReadFile(install() / "a.txt"), "old");
    EXPECT_EQ(ReadIdVersion(ini().string()), 41);
}

// The program and the libraries it runs with, whatever the spelling of their paths.
TEST(ClientFilesOfThisProcess, HoldTheExecutableAndItsLibraries) {
    const fs::path folder =
        fs::temp_directory_path() / ("talvik-client-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const ClientFiles client = ClientFiles::OfThisClient((folder / kSettingFileName).string());
    const std::string executable = fs::read_symlink("/proc/self/exe").string();
    EXPECT_TRUE(client.Holds(executable));
    std::string library;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/libc.so") != std::string::npos) library = line.substr(line.find('/'));
    }
    ASSERT_FALSE(library.empty());
    fs::create_symlink(library, folder / "libc-link.so");
    EXPECT_TRUE(client.Holds((folder / "libc-link.so").string()));
    EXPECT_TRUE(client.Holds(fs::path(library).parent_path().string() + "/./" +
                             fs::path(library).filename().string()));
    EXPECT_FALSE(client.Holds((folder / "plant.cfg").string()));
    EXPECT_FALSE(client.Holds(fs::path(executable).parent_path().string() + "/plant.cfg"));
    fs::remove_all(folder);
}

}  // namespace
