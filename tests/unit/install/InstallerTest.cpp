#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "TempDirectory.h"
#include "install/Installer.h"
#include "install/Payload.h"
#include "support/ZipBuilder.h"

namespace fs = std::filesystem;

namespace {

structResponse Response(std::string nameApp, Bytes zip, std::string md5 = "") {
    structResponse response;
    response.nameApp = std::move(nameApp);
    response.fileData = std::move(zip);
    response.MD5 = std::move(md5);
    return response;
}

std::string Md5(std::string_view text) { return Md5OfBytes(text.data(), text.size()); }

// Every path below `root`, to show that a refused installation created nothing.
std::vector<std::string> Listing(const fs::path& root) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.push_back(fs::relative(entry.path(), root).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(ResultMessages, FilledOnceWithTheFourTexts) {
    resultMessages.clear();
    FillResultMessages();
    const std::map<resultUpdate, std::string> expected = {
        {resultAlreadyUpdated, "Уже обновлено"},
        {resultUpdated, "Успешно обновлено"},
        {resultError, "Ошибка обновления"},
        {resultNoDirectory, "Ошибка обновления; директория не существует"},
    };
    EXPECT_EQ(resultMessages, expected);

    resultMessages[resultError] = "changed";
    FillResultMessages();
    EXPECT_EQ(resultMessages[resultError], "changed");
    resultMessages = expected;
}

class InstallFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(root);
        fs::create_directory(outside);
    }

    TempDirectory temp;
    fs::path root = temp / "install";
    fs::path outside = temp / "outside";
};

TEST(InstallFile, InstallsIntoTheLevelsOfNameApp) {
    struct Case {
        std::string nameApp;
        std::string entry;
        std::string installed;
        std::string directorySuffix = "";
    };
    const Case cases[] = {
        {"a.dll", "a.dll", "a.dll"},
        {"bin\\a.dll", "a.dll", "bin/a.dll"},
        {"x\\y\\z.txt", "z.txt", "x/y/z.txt"},
        {"x/y/z.txt", "z.txt", "x/y/z.txt"},
        {"bin\\\\a.dll", "a.dll", "bin/a.dll"},
        {"Библиотеки\\модуль.dll", "модуль.dll", "Библиотеки/модуль.dll"},
        {"bin\\a.dll", "a.dll", "bin/a.dll", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nameApp + " in " + c.directorySuffix);
        TempDirectory temp;
        const std::string directory = temp.path().string() + c.directorySuffix;
        const Bytes zip = ZipBuilder().File(c.entry, "new " + c.nameApp).Build();
        EXPECT_EQ(InstallFile(Response(c.nameApp, zip, Md5("new " + c.nameApp)), directory),
                  resultUpdated);
        EXPECT_EQ(ReadFile(temp / c.installed), "new " + c.nameApp);
        std::vector<std::string> levels;
        for (std::size_t slash = 0; slash != std::string::npos;) {
            slash = c.installed.find('/', slash + 1);
            levels.push_back(c.installed.substr(0, slash));
        }
        EXPECT_EQ(Listing(temp.path()), levels);
        EXPECT_EQ(InstallFile(Response(c.nameApp, zip, Md5("new " + c.nameApp)), directory),
                  resultAlreadyUpdated);
    }
}

TEST_F(InstallFileTest, MatchingTargetIsNotInstalledAgainWhateverTheArchive) {
    WriteFile(root / "a.dll", "current");
    for (const Bytes& data : {Bytes{}, Bytes{'j', 'u', 'n', 'k'}}) {
        EXPECT_EQ(InstallFile(Response("a.dll", data, Md5("current")), root), resultAlreadyUpdated);
    }
    EXPECT_EQ(ReadFile(root / "a.dll"), "current");
}

// A large old file is compared while the archive is staged; the outcome must be what comparing
// first would give, and a current file must leave no trace of the staging.
TEST_F(InstallFileTest, LargeOldFileComparedBesideTheExtraction) {
    const std::string large(6 << 20, 'o');
    struct Case {
        const char* name;
        std::string md5;
        Bytes zip;
        resultUpdate expected;
        std::string content;
    };
    const Bytes good = ZipBuilder().File("a.dll", "new").File("docs/readme.txt", "r").Build();
    const Case cases[] = {
        {"current", Md5(large), good, resultAlreadyUpdated, large},
        {"current, archive broken", Md5(large), Bytes{'P', 'K', 3, 4}, resultAlreadyUpdated, large},
        {"outdated", Md5("new"), good, resultUpdated, "new"},
        {"outdated, archive broken", Md5("new"), Bytes{'P', 'K', 3, 4}, resultError, large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory temp;
        WriteFile(temp / "a.dll", large);
        EXPECT_EQ(InstallFile(Response("a.dll", c.zip, c.md5), temp.path()), c.expected);
        EXPECT_EQ(ReadFile(temp / "a.dll"), c.content);
        const std::vector<std::string> installed = {"a.dll", "docs", "docs/readme.txt"};
        EXPECT_EQ(Listing(temp.path()),
                  c.expected == resultUpdated ? installed : std::vector<std::string>{"a.dll"});
    }
}

TEST_F(InstallFileTest, MissingDirectoryCreatesNothing) {
    const Bytes zip = ZipBuilder().File("a.dll", "new").Build();
    EXPECT_EQ(InstallFile(Response("bin\\a.dll", zip, Md5("new")), temp / "missing"),
              resultNoDirectory);
    EXPECT_FALSE(fs::exists(temp / "missing"));
    EXPECT_EQ(InstallFile(Response("a.dll", zip, Md5("new")), ""), resultNoDirectory);
}

TEST_F(InstallFileTest, UnsafeNameAppIsRefusedBeforeAnything) {
    // The victim matches the sum: a name that escaped the directory would answer "already".
    WriteFile(outside / "victim.dll", "victim");
    const Bytes zip = ZipBuilder().File("victim.dll", "evil").Build();
    for (const std::string& nameApp : std::vector<std::string>{
             "", "\\victim.dll", "/victim.dll", "..\\outside\\victim.dll", "../outside/victim.dll",
             "bin\\..\\..\\outside\\victim.dll", std::string("a\0b", 3)}) {
        SCOPED_TRACE(nameApp);
        EXPECT_EQ(InstallFile(Response(nameApp, zip, Md5("victim")), root), resultError);
    }
    EXPECT_EQ(Listing(root), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(outside / "victim.dll"), "victim");
}

TEST_F(InstallFileTest, FailedInstallationKeepsTheOldFile) {
    fs::create_directory(root / "bin");
    WriteFile(root / "bin/a.dll", "old version");
    struct Case {
        const char* name;
        Bytes zip;
    };
    const Case cases[] = {
        {"not a zip", Bytes{'P', 'K', 3, 4, 'x'}},
        {"second entry leaves the directory",
         ZipBuilder().File("a.dll", "new").File("../../outside/x", "x").Build()},
        {"second entry is a symbolic link",
         ZipBuilder().File("a.dll", "new").Symlink("l", outside.string()).Build()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InstallFile(Response("bin\\a.dll", c.zip, Md5("new")), root), resultError);
        EXPECT_EQ(ReadFile(root / "bin/a.dll"), "old version");
        EXPECT_EQ(TemporariesBelow(temp.path()), std::vector<std::string>{});
        EXPECT_EQ(Listing(outside), std::vector<std::string>{});
    }
}

TEST_F(InstallFileTest, LevelOfNameAppMustBeARealDirectory) {
    fs::create_directory_symlink(outside, root / "linked");
    WriteFile(root / "plain", "a file");
    const Bytes zip = ZipBuilder().File("a.dll", "new").Build();
    EXPECT_EQ(InstallFile(Response("linked\\a.dll", zip, Md5("new")), root), resultError);
    EXPECT_EQ(InstallFile(Response("plain\\a.dll", zip, Md5("new")), root), resultError);
    EXPECT_EQ(Listing(outside), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(root / "plain"), "a file");
}

TEST_F(InstallFileTest, EveryFileOfTheArchiveIsExtracted) {
    WriteFile(root / "a.dll", "old");
    const Bytes zip = ZipBuilder().File("a.dll", "new").File("docs/readme.txt", "read me").Build();
    EXPECT_EQ(InstallFile(Response("a.dll", zip, Md5("new")), root), resultUpdated);
    EXPECT_EQ(ReadFile(root / "a.dll"), "new");
    EXPECT_EQ(ReadFile(root / "docs/readme.txt"), "read me");

    // An archive without the target installs its other files, and the target stays unmatched.
    const Bytes other = ZipBuilder().File("b.dll", "b").Build();
    EXPECT_EQ(InstallFile(Response("c.dll", other, Md5("c")), root), resultUpdated);
    EXPECT_EQ(ReadFile(root / "b.dll"), "b");
    EXPECT_EQ(InstallFile(Response("c.dll", other, Md5("c")), root), resultUpdated);
}

}  // namespace
