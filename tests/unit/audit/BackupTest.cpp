#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audit/Backup.h"
#include "unit/audit/FileSizeLimit.h"
#include "unit/install/TempDirectory.h"

using namespace talvik;

namespace {

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void AppendText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

class BackupTest : public ::testing::Test {
  protected:
    TempDirectory dir;
    std::string root = (dir / "updateBackup").string();
    VersionBackup backup{root, 42};
    std::string index = backup.Folder() + "/index";
};

TEST_F(BackupTest, EachPathKeepsItsFirstStateAndAnyNameReadsBack) {
    const std::string kept = (dir / "a.dll").string();
    const std::string odd = (dir / "line\nend \\ of it").string();
    WriteFile(kept, "before");
    backup.Keep({{kept, true}, {odd, false}});
    WriteFile(dir / "changed", "changed meanwhile");
    std::filesystem::rename(dir / "changed", kept);
    backup.Keep({{kept, true}, {odd, false}});

    const std::vector<BackedUpFile> files = backup.Read();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, kept);
    EXPECT_TRUE(files[0].existed);
    EXPECT_EQ(ReadText(files[0].kept), "before");
    EXPECT_EQ(files[1].path, odd);
    EXPECT_FALSE(files[1].existed);
}

// A kill between keeping a file and writing its line leaves a numbered file that no line names;
// the next backup of that version takes the number again instead of failing on it for good.
TEST_F(BackupTest, AKeptFileNoLineNamesIsReplaced) {
    const std::string kept = (dir / "a.dll").string();
    WriteFile(kept, "before");
    std::filesystem::create_directories(backup.Folder());
    WriteFile(backup.Folder() + "/1", "left by a killed backup");

    backup.Keep({{kept, true}});
    const std::vector<BackedUpFile> files = backup.Read();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].kept, backup.Folder() + "/1");
    EXPECT_EQ(ReadText(files[0].kept), "before");
}

// A kill while a line was written leaves it without its end: it never counted, and the next line
// must not be read as its rest.
TEST_F(BackupTest, ALineCutByAKillIsDroppedWhenTheNextIsWritten) {
    const std::string first = (dir / "first").string();
    const std::string second = (dir / "second").string();
    backup.Keep({{first, false}});
    AppendText(index, "absent /cut sh");
    EXPECT_EQ(backup.Read().size(), 1u);
    backup.Keep({{second, false}});

    const std::vector<BackedUpFile> files = backup.Read();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].path, second);
}

TEST_F(BackupTest, AnIndexNotOursIsRefused) {
    const char* const lines[] = {
        "absent relative/path\n", "kept 0 /a\n",    "kept x /a\n", "kept 1\n",
        "removed /a\n",           "absent /a\\q\n",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        std::filesystem::create_directories(backup.Folder());
        std::ofstream(index, std::ios::binary) << line;
        EXPECT_THROW(backup.Read(), BackupError);
        EXPECT_THROW(backup.Keep({{"/b", false}}), BackupError);
    }
}

// A folder on another file system than the backups, where no hard link can be made.
class ElsewhereTest : public BackupTest {
  protected:
    void SetUp() override {
        if (::mkdtemp(elsewhere.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
        struct stat shm {
        }, tmp{};
        ::stat(elsewhere.c_str(), &shm);
        ::stat(dir.path().c_str(), &tmp);
        if (shm.st_dev == tmp.st_dev) {
            GTEST_SKIP() << "/dev/shm is the temporary folder's file system";
        }
    }
    void TearDown() override { std::filesystem::remove_all(elsewhere); }

    std::string elsewhere = "/dev/shm/talvik-backup-XXXXXX";
};

// There the old content is copied with its permissions.
TEST_F(ElsewhereTest, TheOldContentIsCopied) {
    const std::string file = elsewhere + "/run.sh";
    WriteFile(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), 0751);
    backup.Keep({{file, true}});
    const std::vector<BackedUpFile> files = backup.Read();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ReadText(files[0].kept), "#!/bin/sh\n");
    struct stat kept {};
    ASSERT_EQ(::stat(files[0].kept.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0751u);
    EXPECT_EQ(kept.st_nlink, 1u);
}

// A copy the disk has no room for fails whole: no part of it is left to pass for the old content,
// and the next attempt, with room, keeps the file.
TEST_F(ElsewhereTest, ACopyCutShortLeavesNothing) {
    const std::string file = elsewhere + "/big.dll";
    WriteFile(file, std::string(200 * 1024, 'x'));
    {
        const FileSizeLimit full(64 * 1024);
        EXPECT_THROW(backup.Keep({{file, true}}), BackupError);
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(backup.Folder())) {
        if (entry.path().filename() != "index" || entry.file_size() != 0) {
            left.push_back(entry.path().filename().string());
        }
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(backup.Read().size(), 0u);

    backup.Keep({{file, true}});
    const std::vector<BackedUpFile> files = backup.Read();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ReadText(files[0].kept), std::string(200 * 1024, 'x'));
}

}  // namespace
