#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>

#include "TempDirectory.h"
#include "install/ZipArchive.h"
#include "support/ZipBuilder.h"

namespace fs = std::filesystem;

namespace {

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

void Extract(const Bytes& zip, const fs::path& directory, const ZipLimits& limits = {}) {
    ZipArchive::ExtractAll(zip.data(), zip.size(), directory, limits);
}

// The installation directory sits beside a directory that no entry may ever reach.
class ZipArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(root);
        fs::create_directory(outside);
        WriteFile(root / "old.txt", "old contents");
    }
    TempDirectory temp;
    fs::path root = temp / "install";
    fs::path outside = temp / "outside";
};

TEST_F(ZipArchiveTest, ExtractsFilesAndDirectories) {
    const std::string big(200000, 'q');
    Extract(ZipBuilder()
                .Directory("docs/")
                .File("a.txt", "A")
                .File("bin/x/b.dll", big, ZipBuilder::Method::Store)
                .File("Документы/файл.txt", "кириллица")
                .File("win\\style.txt", "W")
                .File("empty.txt", "")
                .Build(),
            root);
    EXPECT_TRUE(fs::is_directory(root / "docs"));
    EXPECT_EQ(ReadFile(root / "a.txt"), "A");
    EXPECT_EQ(ReadFile(root / "bin/x/b.dll"), big);
    EXPECT_EQ(ReadFile(root / "Документы/файл.txt"), "кириллица");
    EXPECT_EQ(ReadFile(root / "win/style.txt"), "W");
    EXPECT_EQ(ReadFile(root / "empty.txt"), "");
    EXPECT_EQ(ModeOf(root / "a.txt"), 0644u);
    EXPECT_EQ(TemporariesBelow(temp.path()), std::vector<std::string>{});
}

TEST_F(ZipArchiveTest, ReplacesAnExistingFileKeepingItsMode) {
    ASSERT_EQ(::chmod((root / "old.txt").c_str(), 0750), 0);
    Extract(ZipBuilder().File("old.txt", "new contents").Build(), root);
    EXPECT_EQ(ReadFile(root / "old.txt"), "new contents");
    EXPECT_EQ(ModeOf(root / "old.txt"), 0750u);
    EXPECT_EQ(TemporariesBelow(temp.path()), std::vector<std::string>{});
}

TEST_F(ZipArchiveTest, DirectoryItselfMayBeASymbolicLink) {
    fs::create_directory_symlink(root, temp / "current");
    Extract(ZipBuilder().File("sub/a.txt", "A").Build(), temp / "current");
    EXPECT_EQ(ReadFile(root / "sub/a.txt"), "A");
}

struct RefusedCase {
    const char* name;
    std::function<Bytes(const fs::path& outside)> archive;
    std::function<void(const fs::path& root, const fs::path& outside)> prepare = {};
};

Bytes WithUnixMode(Bytes zip, std::size_t index, std::uint32_t mode) {
    ZipBuilder::SetUnixMode(zip, index, mode);
    return zip;
}

Bytes WithDamagedPayload(Bytes zip, std::string_view payload) {
    const auto at = std::search(zip.begin(), zip.end(), payload.begin(), payload.end());
    if (at == zip.end()) throw std::runtime_error("payload not found");
    *at ^= 1;
    return zip;
}

TEST(ZipArchive, RefusedArchivesChangeNothing) {
    using M = ZipBuilder::Method;
    const RefusedCase cases[] = {
        {"not a zip",
         [](auto&) {
             return Bytes{'h', 'e', 'l', 'l', 'o'};
         }},
        {"no data", [](auto&) { return Bytes{}; }},
        {"truncated",
         [](auto&) {
             Bytes zip = ZipBuilder().File("old.txt", std::string(5000, 'n')).Build();
             zip.resize(zip.size() / 2);
             return zip;
         }},
        {"damaged data",
         [](auto&) {
             return WithDamagedPayload(
                 ZipBuilder().File("old.txt", "PAYLOAD-PAYLOAD", M::Store).Build(), "PAYLOAD");
         }},
        {"parent part",
         [](auto&) {
             return ZipBuilder().File("old.txt", "new").File("../outside/x", "x").Build();
         }},
        {"parent part in the middle",
         [](auto&) { return ZipBuilder().File("a/../../outside/x", "x").Build(); }},
        {"windows parent part",
         [](auto&) { return ZipBuilder().File("..\\outside\\x", "x").Build(); }},
        {"absolute path",
         [](const fs::path& out) {
             return ZipBuilder().File((out / "abs").string(), "x").Build();
         }},
        {"symbolic link entry",
         [](const fs::path& out) {
             return ZipBuilder().Symlink("link", out.string()).File("link/x", "x").Build();
         }},
        {"path through an existing symbolic link",
         [](auto&) { return ZipBuilder().File("old.txt", "new").File("link/x", "x").Build(); },
         [](const fs::path& root, const fs::path& out) {
             fs::create_directory_symlink(out, root / "link");
         }},
        {"destination is a symbolic link",
         [](auto&) { return ZipBuilder().File("old.txt", "new").File("victim", "x").Build(); },
         [](const fs::path& root, const fs::path& out) {
             fs::create_symlink(out / "victim", root / "victim");
         }},
        {"destination is a directory",
         [](auto&) { return ZipBuilder().File("old.txt", "new").File("dir", "x").Build(); },
         [](const fs::path& root, const fs::path&) { fs::create_directory(root / "dir"); }},
        {"file then an entry below it",
         [](auto&) {
             return ZipBuilder().File("old.txt", "new").File("f", "x").File("f/g", "y").Build();
         }},
        {"entry named like a temporary file",
         [](auto&) {
             return ZipBuilder()
                 .File("old.txt", "new")
                 .File(std::string("sub/") + kTempFilePrefix + "x", "x")
                 .Build();
         }},
        {"block device",
         [](auto&) {
             return WithUnixMode(ZipBuilder().File("old.txt", "new").File("p", "").Build(), 1,
                                 S_IFBLK | 0644);
         }},
        {"character device",
         [](auto&) {
             return WithUnixMode(ZipBuilder().File("dev", "").Build(), 0, S_IFCHR | 0644);
         }},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory temp;
        const fs::path root = temp / "install";
        const fs::path out = temp / "outside";
        fs::create_directory(root);
        fs::create_directory(out);
        WriteFile(root / "old.txt", "old contents");
        WriteFile(out / "victim", "victim");
        if (c.prepare) c.prepare(root, out);

        const Bytes zip = c.archive(out);
        EXPECT_THROW(Extract(zip, root), EZipError);

        EXPECT_EQ(ReadFile(root / "old.txt"), "old contents");
        EXPECT_EQ(ReadFile(out / "victim"), "victim");
        EXPECT_FALSE(fs::exists(out / "x"));
        EXPECT_FALSE(fs::exists(out / "abs"));
        EXPECT_EQ(TemporariesBelow(temp.path()), std::vector<std::string>{});
    }
}

TEST(ZipArchive, SizeLimits) {
    struct Case {
        const char* name;
        ZipLimits limits;
        bool accepted;
    };
    const Bytes zip = ZipBuilder()
                          .File("old.txt", std::string(10, 'a'))
                          .File("b.txt", std::string(8, 'b'), ZipBuilder::Method::Store)
                          .Build();
    const Case cases[] = {
        {"at the limits", {10, 18}, true},
        {"entry over its limit", {9, 100}, false},
        {"total over its limit", {100, 17}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory temp;
        WriteFile(temp / "old.txt", "old contents");
        if (c.accepted) {
            EXPECT_NO_THROW(Extract(zip, temp.path(), c.limits));
            EXPECT_EQ(ReadFile(temp / "b.txt"), std::string(8, 'b'));
        } else {
            EXPECT_THROW(Extract(zip, temp.path(), c.limits), EZipError);
            EXPECT_EQ(ReadFile(temp / "old.txt"), "old contents");
            EXPECT_FALSE(fs::exists(temp / "b.txt"));
        }
        EXPECT_EQ(TemporariesBelow(temp.path()), std::vector<std::string>{});
    }
}

// Full installations hold thousands of directories; extraction must not keep one open per level.
TEST_F(ZipArchiveTest, ManyDirectoriesWithFewDescriptors) {
    ZipBuilder builder;
    for (int i = 0; i < 40; ++i) {
        builder.File("d" + std::to_string(i) + "/e/f.txt", std::to_string(i));
    }
    const Bytes zip = builder.Build();

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    EXPECT_NO_THROW(Extract(zip, root));
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(ReadFile(root / "d39/e/f.txt"), "39");
}

TEST_F(ZipArchiveTest, MissingDirectoryIsAnError) {
    EXPECT_THROW(Extract(ZipBuilder().File("a", "a").Build(), temp / "missing"), EZipError);
    EXPECT_FALSE(fs::exists(temp / "missing"));
}

TEST_F(ZipArchiveTest, RemoveStaleTemporariesKeepsEverythingElse) {
    const std::string stale = std::string(kTempFilePrefix) + "abc";
    fs::create_directories(root / "sub/deeper");
    fs::create_directory(root / (std::string(kTempFilePrefix) + "dir"));
    WriteFile(root / stale, "");
    WriteFile(root / "sub/deeper" / stale, "");
    WriteFile(root / ".talvik-tmp", "not ours");
    WriteFile(outside / stale, "beyond a link");
    fs::create_directory_symlink(outside, root / "linked");

    ZipArchive::RemoveStaleTemporaries(root);

    EXPECT_FALSE(fs::exists(root / stale));
    EXPECT_FALSE(fs::exists(root / "sub/deeper" / stale));
    EXPECT_TRUE(fs::is_directory(root / (std::string(kTempFilePrefix) + "dir")));
    EXPECT_TRUE(fs::exists(root / ".talvik-tmp"));
    EXPECT_TRUE(fs::exists(root / "old.txt"));
    EXPECT_TRUE(fs::exists(outside / stale));
}

}  // namespace
