// The station's trust boundary: an update never writes the update client's own files.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "StrategyRunFixture.h"
#include "audit/Journal.h"
#include "audit/StationLock.h"
#include "signing/UpdateSignature.h"
#include "strategies/ClientFiles.h"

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
    const std::vector<JournalEntry> journal = ReadJournal(JournalBeside(ini().string()));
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
