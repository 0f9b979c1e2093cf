// The installation's own side failing: the process killed in the middle of an installation, an
// installation directory that cannot be written or is full, a settings file that cannot take the
// new version.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <random>
#include <string>

#include "FaultFixture.h"
#include "support/CrashInstall.h"
#include "support/ZipBomb.h"
#include "support/ZipBuilder.h"

namespace {

// Waits until the reader thread has come as far as its first scheduled run, which it starts
// only after its start-up clean-up.
void AwaitThreadStart(const FakeWindowPort& window, std::size_t startsBefore) {
    ASSERT_TRUE(DrainUntil([&] {
        return window.CountLinesStartingWith("Старт запроса по расписанию: ") > startsBefore;
    }));
}

class FaultCrashTest : public FaultTest {};

TEST_F(FaultCrashTest, KilledInstallationLeavesOldOrNewFilesAndTheNextStartCleansUp) {
    const CrashInstall crash(install(), 4, std::size_t{2} << 20);
    const auto whole = crash.TimeOneInstallation();
    ASSERT_EQ(crash.Inspect().newFiles, 5);
    for (int kill = 0; kill < 5; ++kill) {
        SCOPED_TRACE("killed at " + std::to_string(2 * kill + 1) + "0 % of the installation");
        crash.Reset();
        crash.InstallAndKill(whole * (2 * kill + 1) / 10);
        const CrashInstall::Outcome outcome = crash.Inspect();
        EXPECT_EQ(outcome.damaged, 0);
        EXPECT_EQ(outcome.oldFiles + outcome.newFiles, 5);

        // A stale temporary of our naming also sits deeper down, whatever the kill left.
        WriteFile(install() / "data/deeper" / (std::string(kTempFilePrefix) + "stale"), "x");
        const std::size_t starts = window.CountLinesStartingWith("Старт запроса по расписанию: ");
        StartThread();
        AwaitThreadStart(window, starts);
        thread.reset();
        EXPECT_EQ(crash.Inspect().temporaries, 0);
        EXPECT_EQ(crash.Inspect().damaged, 0);
    }
}

// The tests run as root, for whom permission bits are no obstacle; a read-only mount or a small
// tmpfs in a mount namespace of this process is. Threads started afterwards share the namespace.
bool PrivateMounts(std::string& why) {
    static const std::string failure = [] {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("private mounts: ") + std::strerror(errno);
        }
        return std::string();
    }();
    why = failure;
    return failure.empty();
}

class FaultFileSystemTest : public FaultTest {
  protected:
    void TearDown() override {
        thread.reset();
        if (mounted) ::umount2(install().c_str(), MNT_DETACH);
        FaultTest::TearDown();
    }

    // Replaces the first file's answer with `archive`, once.
    void ServeFirstFile(Bytes archive) {
        StartServer([archive = Hex(archive), done = false](const std::string& body,
                                                           Answer& answer) mutable {
            if (body == FileRequest(3, 42, 1) && !done) {
                done = true;
                ReplaceAnswer(answer, FileAnswerText("a.dll", archive));
            }
        });
    }

    void RunAndExpectTheFirstFileRefused() {
        TakeSnapshots();
        StartThreadAndWait();
        ASSERT_TRUE(RunToEnd(kLastUpdate));
        EXPECT_EQ(RunLog(),
                  (std::vector<std::string>{kStartLastUpdate, "Файл: a.dll Ошибка обновления.",
                                            kEndLastUpdate}));
        ASSERT_EQ(window.questions.size(), 1u);
        EXPECT_EQ(window.questions[0].kind, "RetryCancel");
        EXPECT_EQ(ReadFile(install() / "a.dll"), "A41");
        ExpectUntouched();
        EXPECT_EQ(InstalledVersion(), 41);
    }

    bool mounted = false;
};

TEST_F(FaultFileSystemTest, ReadOnlyInstallationDirectory) {
    std::string why;
    if (!PrivateMounts(why)) GTEST_SKIP() << "no mount namespace: " << why;
    ASSERT_EQ(::mount(install().c_str(), install().c_str(), nullptr, MS_BIND, nullptr), 0);
    mounted = true;
    ASSERT_EQ(
        ::mount(nullptr, install().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    StartServer();
    RunAndExpectTheFirstFileRefused();
}

std::string RandomText(std::size_t size) {
    std::mt19937_64 random(7);
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(random());
    return text;
}

struct FullDisk {
    const char* name;
    Bytes (*archive)();
};

void PrintTo(const FullDisk& c, std::ostream* os) { *os << c.name; }

const FullDisk kFullDisks[] = {
    // Refused from the sizes its headers declare, before anything is written.
    {"HonestArchive",
     [] {
         return ZipBuilder().File("a.dll", RandomText(1 << 20), ZipBuilder::Method::Store).Build();
     }},
    // Declares a kilobyte and unpacks to 64 MiB: stopped by the count of what was written.
    {"ArchiveThatHidesItsSize", [] { return ZipBomb::Build(1, 64, false); }},
};

class FaultFullDiskTest : public FaultFileSystemTest,
                          public ::testing::WithParamInterface<FullDisk> {};

TEST_P(FaultFullDiskTest, FullInstallationFileSystem) {
    std::string why;
    if (PrivateMounts(why)) {
        // Room for the old files and not much more.
        ASSERT_EQ(::mount("tmpfs", install().c_str(), "tmpfs", 0, "size=512k"), 0)
            << std::strerror(errno);
        mounted = true;
        WriteFile(install() / "a.dll", "A41");
        WriteFile(install() / "bin/b.dll", "B41");
        ServeFirstFile(GetParam().archive());
        RunAndExpectTheFirstFileRefused();
        return;
    }
    // Without mounts, a file size limit in a child process stands in for the full disk.
    TakeSnapshots();
    structResponse response;
    response.nameApp = "a.dll";
    response.fileData = GetParam().archive();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 << 10, 64 << 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(InstallFile(response, install().string()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), resultError) << "no mount namespace: " << why;
    ExpectUntouched();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultFullDiskTest, ::testing::ValuesIn(kFullDisks),
                         [](const auto& info) { return std::string(info.param.name); });

// The version is recorded after the last file; a settings file that refuses the write must not
// end the thread, and must be reported.
struct UnwritableSettings {
    const char* name;
    const char* path;  // below the test's directory
    bool directoryInItsPlace;
};

void PrintTo(const UnwritableSettings& c, std::ostream* os) { *os << c.name; }

const UnwritableSettings kUnwritableSettings[] = {
    {"DirectoryInPlaceOfTheFile", "unwritable.ini", true},
    {"FileUnderAMissingDirectory", "missing/settingUpdateClient.ini", false},
};

class FaultSettingsTest : public FaultTest,
                          public ::testing::WithParamInterface<UnwritableSettings> {};

TEST_P(FaultSettingsTest, VersionThatCannotBeRecordedIsReportedAndTheThreadGoesOn) {
    const fs::path ini = root / GetParam().path;
    if (GetParam().directoryInItsPlace) fs::create_directories(ini);
    SetSettingFilePathForTesting(ini.string());
    StartServer();
    TakeSnapshots();
    StartThreadAndWait();
    // Nothing readable means no installed version, so the gap to 42 asks first.
    window.answers = {true};
    ASSERT_TRUE(RunToEnd(kLastUpdate));

    EXPECT_EQ(RunLog(),
              (std::vector<std::string>{
                  kStartLastUpdate, "Начать обновление 42", "Файл: a.dll Успешно обновлено.",
                  "Файл: bin\\b.dll Успешно обновлено.",
                  "Ошибка обработки ответа: Unable to write to " + ini.string(), kEndLastUpdate}));
    ExpectUntouched({{"a.dll", "A42"}, {"bin/b.dll", "B42"}});
    EXPECT_EQ(ReadIdVersion(ini.string()), -1);
    ExpectThreadServes();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultSettingsTest, ::testing::ValuesIn(kUnwritableSettings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
