// The installation's own side failing: the process killed in the middle of an installation, an
// installation directory that cannot be written or is full, a settings file that cannot take the
// new version.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <string>

#include "FaultFixture.h"
#include "audit/StationLock.h"
#include "platform/Md5.h"
#include "support/CrashInstall.h"
#include "support/ZipBomb.h"
#include "support/ZipBuilder.h"

using namespace talvik;

namespace {

class FaultCrashTest : public FaultTest {
  protected:
    fs::path record() const { return TemporaryRecordBeside(ini().string()); }
};

TEST_F(FaultCrashTest, KilledInstallationLeavesOldOrNewFilesAndTheNextStartCleansUp) {
    const CrashInstall crash(install(), 4, std::size_t{2} << 20, 1, record());
    const auto whole = crash.TimeOneInstallation();
    ASSERT_EQ(crash.Inspect().newFiles, 5);
    // A kill that lands before the installation begins or after it ends shows nothing, and on a
    // busy machine many do; moments are drawn until enough have landed in the middle.
    constexpr int kWanted = 4;
    constexpr int kMostKills = 60;
    std::mt19937_64 random(11);
    std::uniform_int_distribution<long long> percent(5, 95);
    int landed = 0;
    for (int kill = 0; kill < kMostKills && landed < kWanted; ++kill) {
        const long long at = percent(random);
        crash.Reset();
        if (crash.InstallAndKill(whole * at / 100) != CrashInstall::Ending::KilledWhileInstalling) {
            continue;
        }
        ++landed;
        SCOPED_TRACE("killed at " + std::to_string(at) + " % of the installation");
        const CrashInstall::Outcome outcome = crash.Inspect();
        EXPECT_EQ(outcome.damaged, 0);
        EXPECT_EQ(outcome.oldFiles + outcome.newFiles, 5);

        StartThread();
        ASSERT_TRUE(DrainUntil([&] { return !fs::exists(record()); }));
        thread.reset();
        EXPECT_EQ(crash.Inspect().temporaries, 0);
        EXPECT_EQ(crash.Inspect().damaged, 0);
    }
    EXPECT_EQ(landed, kWanted) << "of " << kMostKills << " kills";
}

// The clean-up at the start removes what the record names, checking for Stop before every
// entry: a Stop at once leaves it all to the next start, which finishes it. A temporary that the
// record does not name is never looked for.
TEST_F(FaultCrashTest, StartUpCleanUpRemovesRecordedTemporariesAndYieldsToStop) {
    const fs::path recorded =
        install() / "bin/deeper" / (std::string(kTempFilePrefix) + "recorded0000");
    const fs::path unrecorded =
        install() / "bin/deeper" / (std::string(kTempFilePrefix) + "unrecorded00");
    WriteFile(recorded, "x");
    WriteFile(unrecorded, "x");
    WriteFile(record(), recorded.string() + "\n");

    thread = std::make_unique<UpdateReadThread>(true, &window, settings, scheduledRun);
    thread->Terminate();
    thread->Start();
    thread.reset();
    // The thread did start, and stopped without waiting for the clean-up.
    const std::vector<std::string> log = window.LogTexts();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "Запуск потока вычитки обновлений");
    EXPECT_EQ(log.back(), "Остановка потока вычитки обновлений");
    EXPECT_TRUE(fs::exists(recorded));
    EXPECT_EQ(ReadFile(record()), recorded.string() + "\n");

    StartThread();
    ASSERT_TRUE(DrainUntil([&] { return !fs::exists(record()); }));
    EXPECT_FALSE(fs::exists(recorded));
    EXPECT_TRUE(fs::exists(unrecorded));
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

    void RunAndExpectTheFirstFileRefused(const std::string& reason) {
        TakeSnapshots();
        StartThreadAndWait();
        ASSERT_TRUE(RunToEnd(kLastUpdate));
        const std::vector<std::string> expected = {
            kStartLastUpdate, "Файл: a.dll Ошибка обновления.", "Причина: " + reason,
            "Обновление 42 не установлено: установка файла не удалась", kEndLastUpdate};
        EXPECT_EQ(CutLikeExpected(RunLog(), expected), expected);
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
    RunAndExpectTheFirstFileRefused(
        "нет доступа к файлу — проверьте права на папку установки и что её диск доступен для "
        "записи (cannot create a temporary file for a.dll: Read-only file system)");
}

// The operator's own causes of a file that cannot be staged, which the tests, run as root, cannot
// meet for real: the reason says the cause in Russian and what to do, the system's words after it.
struct StagingRefusal {
    const char* name;
    int error;
    const char* sentence;
};

void PrintTo(const StagingRefusal& c, std::ostream* os) { *os << c.name; }

const StagingRefusal kStagingRefusals[] = {
    {"DiskFull", ENOSPC,
     "на диске нет места — освободите место на диске, куда ставятся обновления"},
    {"QuotaExceeded", EDQUOT,
     "на диске нет места — освободите место на диске, куда ставятся обновления"},
    {"NoPermission", EACCES,
     "нет доступа к файлу — проверьте права на папку установки и что её диск доступен для "
     "записи"},
    {"NotPermitted", EPERM,
     "нет доступа к файлу — проверьте права на папку установки и что её диск доступен для "
     "записи"},
    {"FileInUse", ETXTBSY,
     "файл занят другой программой — закройте программы, которые его используют, и повторите"},
    {"Busy", EBUSY,
     "файл занят другой программой — закройте программы, которые его используют, и повторите"},
    // Any other cause keeps the system's words alone: they name the call and the file.
    {"InputOutput", EIO, ""},
};

std::atomic<int> gStagingError{0};

int CreateFileFailing(int, const char*, int, mode_t) {
    errno = gStagingError;
    return -1;
}

class FaultStagingTest : public FaultFileSystemTest,
                         public ::testing::WithParamInterface<StagingRefusal> {
  protected:
    void SetUp() override {
        FaultFileSystemTest::SetUp();
        saved = ZipArchive::FileSystemCallsForTesting();
        gStagingError = GetParam().error;
        ZipArchive::FileSystemCallsForTesting().createFile = CreateFileFailing;
    }
    void TearDown() override {
        thread.reset();
        ZipArchive::FileSystemCallsForTesting() = saved;
        FaultFileSystemTest::TearDown();
    }

    ZipArchive::FileSystemCalls saved{};
};

TEST_P(FaultStagingTest, AFileThatCannotBeStagedSaysWhyInRussian) {
    const StagingRefusal& c = GetParam();
    const std::string original =
        std::string("cannot create a temporary file for a.dll: ") + std::strerror(c.error);
    StartServer();
    RunAndExpectTheFirstFileRefused(*c.sentence ? c.sentence + (" (" + original + ")") : original);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultStagingTest, ::testing::ValuesIn(kStagingRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

std::string RandomText(std::size_t size) {
    std::mt19937_64 random(7);
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(random());
    return text;
}

struct FullDisk {
    const char* name;
    Bytes (*archive)();
    const char* reason;
};

void PrintTo(const FullDisk& c, std::ostream* os) { *os << c.name; }

const FullDisk kFullDisks[] = {
    // Refused from the sizes its headers declare, before anything is written.
    {"HonestArchive",
     [] {
         return ZipBuilder().File("a.dll", RandomText(1 << 20), ZipBuilder::Method::Store).Build();
     },
     "archive contents too large: 1048576 bytes declared, …"},
    // Declares a kilobyte and unpacks to 64 MiB: stopped by the count of what was written.
    {"ArchiveThatHidesItsSize", [] { return ZipBomb::Build(1, 64, false); },
     "archive contents too large"},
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
        RunAndExpectTheFirstFileRefused(GetParam().reason);
        return;
    }
    // Without mounts, a file size limit in a child process stands in for the full disk.
    TakeSnapshots();
    const Bytes archive = GetParam().archive();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 << 10, 64 << 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(InstallFile("a.dll", "", archive, install().string()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), resultError) << "no mount namespace: " << why;
    ExpectUntouched();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultFullDiskTest, ::testing::ValuesIn(kFullDisks),
                         [](const auto& info) { return std::string(info.param.name); });

// The file system as the staging sees it: 1 GiB, of which root's reserved blocks hold 64 MiB and
// 64 KiB are free for anyone else.
int SmallFreeSpace(int fd, struct statvfs* info) {
    if (::fstatvfs(fd, info) != 0) return -1;
    info->f_frsize = 1;
    info->f_blocks = std::uint64_t{1} << 30;
    info->f_bfree = (std::uint64_t{64} << 20) + (64 << 10);
    info->f_bavail = 64 << 10;
    return 0;
}

// An archive whose name comes after it waits in an unnamed file below the installation until the
// name is known: it may take what an unprivileged process may write there and no more, even when
// the client runs as root, who could write into the reserved blocks.
TEST_F(FaultFileSystemTest, AnArchiveWaitingForItsNameStaysOutOfRootsReserve) {
    const ZipArchive::FileSystemCalls saved = ZipArchive::FileSystemCallsForTesting();
    ZipArchive::FileSystemCallsForTesting().fileSystemStatus = SmallFreeSpace;
    const std::string hex =
        Hex(ZipBuilder().File("a.dll", RandomText(256 << 10), ZipBuilder::Method::Store).Build());
    StartServer([hex](const std::string& body, Answer& answer) {
        if (body != FileRequest(3, 42, 1)) return;
        ReplaceAnswer(answer, R"({"answerKey":"3","MD5_PACK":")" + Md5OfText(hex) +
                                  R"(","FILE":")" + hex + R"(","nameApp":"a.dll"})");
    });
    TakeSnapshots();
    StartThreadAndWait();
    const bool ended = RunToEnd(kLastUpdate);
    const std::vector<std::string> log = RunLog();
    thread.reset();
    ZipArchive::FileSystemCallsForTesting() = saved;
    ASSERT_TRUE(ended);
    const std::vector<std::string> expected = {
        kStartLastUpdate, "Обновление 42 не установлено: обмен с сервером не удался",
        kEndLastUpdate,
        "Ошибка запроса: ответ сервера больше, чем клиент может принять — проверьте, что по "
        "этому адресу работает сервер обновлений, и размер файлов обновления (the archive is "
        "larger than the 65536 bytes the installation can take)"};
    EXPECT_EQ(log, expected);
    ExpectUntouched();
    EXPECT_EQ(InstalledVersion(), 41);
}

// The version is recorded after the last file; a settings file that refuses the write must not
// end the thread, and must be reported.
struct UnwritableSettings {
    const char* name;
    const char* path;  // below the test's directory
    bool directoryInItsPlace;
    // Whether the settings' folder exists: without it no backup can be kept beside the settings,
    // and nothing is replaced without its backup.
    bool folderExists;
};

void PrintTo(const UnwritableSettings& c, std::ostream* os) { *os << c.name; }

const UnwritableSettings kUnwritableSettings[] = {
    {"DirectoryInPlaceOfTheFile", "unwritable.ini", true, true},
    {"FileUnderAMissingDirectory", "missing/settingUpdateClient.ini", false, false},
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

    if (GetParam().folderExists) {
        EXPECT_EQ(RunLog(),
                  (std::vector<std::string>{
                      kStartLastUpdate, "Начать обновление 42", "Файл: a.dll Успешно обновлено.",
                      "Файл: bin\\b.dll Успешно обновлено.",
                      "Обновление 42 не установлено: версия не записана: Unable to write to " +
                          ini.string(),
                      kEndLastUpdate}));
        ExpectUntouched({{"a.dll", "A42"}, {"bin/b.dll", "B42"}});
        // The journal names no version the settings do not hold; its outcome says why.
        const std::vector<JournalEntry> journal = ReadJournal(JournalBeside(ini.string())).entries;
        ASSERT_FALSE(journal.empty());
        EXPECT_TRUE(std::none_of(journal.begin(), journal.end(),
                                 [](const JournalEntry& e) { return e.Event() == "record"; }));
        EXPECT_EQ(
            journal.back().Get("result"),
            "Обновление 42 не установлено: версия не записана: Unable to write to " + ini.string());
    } else {
        // Neither the station's lock nor the journal can be kept beside settings that have no
        // folder, so no file is even fetched.
        const std::string journalFailed = "Журнал не записан: cannot open the journal " +
                                          JournalBeside(ini.string()) +
                                          ": No such file or directory";
        EXPECT_EQ(RunLog(), (std::vector<std::string>{kStartLastUpdate, "Начать обновление 42",
                                                      "Обновление 42 не установлено: замок " +
                                                          LockFileBeside(ini.string()) +
                                                          " не открыт: No such file or directory",
                                                      journalFailed, kEndLastUpdate}));
        ExpectUntouched();
    }
    EXPECT_EQ(ReadIdVersion(ini.string()), -1);
    ExpectThreadServes();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultSettingsTest, ::testing::ValuesIn(kUnwritableSettings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
