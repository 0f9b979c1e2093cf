/*
 * Drives InstallFile from both of its inputs: an archive held whole in memory, and an
 * ArchiveReception that stages the archive while its pieces arrive. Tests build a small zip,
 * prepare an installation directory with old files or links, run the installation, and then check
 * the result code, the failure text and what is left on disk. A reception is used in a fixed
 * order: Begin, any number of Write calls, End, then InstallFile. The rule running through the
 * tests is all or nothing: an installation that does not end in resultUpdated leaves the old files
 * as they were and no staged ones behind.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TempDirectory.h"
#include "install/Installer.h"
#include "platform/Md5.h"
#include "support/ZipBuilder.h"

using namespace talvik;

namespace fs = std::filesystem;

namespace {

std::string Md5(std::string_view text) { return Md5OfBytes(text.data(), text.size()); }

// Every path below `root`, to show that a refused installation created nothing.
std::vector<std::string> Listing(const fs::path& root) {
    std::vector<std::string> paths;
    // The iterator lists a link to a directory but does not descend into it, so files reached only
    // through a link do not appear.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.push_back(fs::relative(entry.path(), root).string());
    }
    // Directory iteration has no defined order; sorting lets callers compare the result with a
    // literal list.
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(ResultMessages, FilledOnceWithTheFourTexts) {
    // The map is shared by the whole process, so it is emptied first to make the outcome
    // independent of whoever filled it before.
    resultMessages.clear();
    FillResultMessages();
    const std::map<resultUpdate, std::string> expected = {
        {resultAlreadyUpdated, "Уже обновлено"},
        {resultUpdated, "Успешно обновлено"},
        {resultError, "Ошибка обновления"},
        {resultNoDirectory, "Ошибка обновления; директория не существует"},
    };
    EXPECT_EQ(resultMessages, expected);

    // An entry changed after the first filling must survive a second call, so filling again does
    // not overwrite texts already there.
    resultMessages[resultError] = "changed";
    FillResultMessages();
    EXPECT_EQ(resultMessages[resultError], "changed");
    // Puts the shared map back, so that "changed" does not reach tests that run later in this
    // process.
    resultMessages = expected;
}

class InstallFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(root);
        fs::create_directory(outside);
    }

    // Must stay declared before the two paths below: members are initialised in declaration order
    // and both paths are built from it.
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
    // Both separators are accepted, a doubled backslash counts as one, and a directory given with
    // a trailing slash works the same. The archive entry carries only the last component of
    // nameApp; the folders come from nameApp itself.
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
        EXPECT_EQ(InstallFile(c.nameApp, Md5("new " + c.nameApp), zip, directory), resultUpdated);
        EXPECT_EQ(ReadFile(temp / c.installed), "new " + c.nameApp);
        std::vector<std::string> levels;
        // Collects each prefix that ends before a slash, then the whole path. For "x/y/z.txt" the
        // search finds 1 and 3, giving "x" and "x/y"; the third search finds nothing, substr takes
        // the whole string and the loop ends. The result is already in sorted order, as Listing
        // returns it.
        for (std::size_t slash = 0; slash != std::string::npos;) {
            slash = c.installed.find('/', slash + 1);
            levels.push_back(c.installed.substr(0, slash));
        }
        EXPECT_EQ(Listing(temp.path()), levels);
        // The same call again must recognise the file it has just installed, which also shows that
        // the target is looked up under the same path it was written to.
        EXPECT_EQ(InstallFile(c.nameApp, Md5("new " + c.nameApp), zip, directory),
                  resultAlreadyUpdated);
    }
}

TEST_F(InstallFileTest, MatchingTargetIsNotInstalledAgainWhateverTheArchive) {
    WriteFile(root / "a.dll", "current");
    // Neither no bytes at all nor bytes that are no zip may turn this into an error: a target that
    // already has the sum decides the result.
    for (const Bytes& data : {Bytes{}, Bytes{'j', 'u', 'n', 'k'}}) {
        EXPECT_EQ(InstallFile("a.dll", Md5("current"), data, root), resultAlreadyUpdated);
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
    // The rows cross a current or outdated file with a good or broken archive. A current file
    // hides the broken archive, and only the outdated file with a good archive changes anything on
    // disk.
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
        EXPECT_EQ(InstallFile("a.dll", c.md5, c.zip, temp.path()), c.expected);
        EXPECT_EQ(ReadFile(temp / "a.dll"), c.content);
        const std::vector<std::string> installed = {"a.dll", "docs", "docs/readme.txt"};
        // The good archive also brings docs/readme.txt, so in the "current" row a leftover of the
        // staging would show up here as an extra path.
        EXPECT_EQ(Listing(temp.path()),
                  c.expected == resultUpdated ? installed : std::vector<std::string>{"a.dll"});
    }
}

TEST_F(InstallFileTest, MissingDirectoryCreatesNothing) {
    const Bytes zip = ZipBuilder().File("a.dll", "new").Build();
    EXPECT_EQ(InstallFile("bin\\a.dll", Md5("new"), zip, temp / "missing"), resultNoDirectory);
    EXPECT_FALSE(fs::exists(temp / "missing"));
    // An empty directory name is reported as a missing directory and does not fall back to the
    // working directory.
    EXPECT_EQ(InstallFile("a.dll", Md5("new"), zip, ""), resultNoDirectory);
}

TEST_F(InstallFileTest, UnsafeNameAppIsRefusedBeforeAnything) {
    // The victim matches the sum: a name that escaped the directory would answer "already".
    WriteFile(outside / "victim.dll", "victim");
    // The archive is well formed and holds victim.dll, so the refusals below come from the name
    // and not from the archive.
    const Bytes zip = ZipBuilder().File("victim.dll", "evil").Build();
    // Covers an empty name, names starting with either separator, and climbs with "..", one of
    // them after first entering "bin". The last name is built with an explicit length of 3,
    // because a plain literal would stop at the zero byte and leave the harmless name "a".
    for (const std::string& nameApp : std::vector<std::string>{
             "", "\\victim.dll", "/victim.dll", "..\\outside\\victim.dll", "../outside/victim.dll",
             "bin\\..\\..\\outside\\victim.dll", std::string("a\0b", 3)}) {
        SCOPED_TRACE(nameApp);
        std::string failure;
        EXPECT_EQ(InstallFile(nameApp, Md5("victim"), zip, root, {}, &failure), resultError);
        EXPECT_NE(failure, "");
    }
    EXPECT_EQ(Listing(root), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(outside / "victim.dll"), "victim");
}

TEST_F(InstallFileTest, FailedInstallationKeepsTheOldFileAndSaysWhy) {
    fs::create_directory(root / "bin");
    WriteFile(root / "bin/a.dll", "old version");
    // A link inside the target's own folder, which the last case below tries to write through with
    // its entry "link/x".
    fs::create_directory_symlink(outside, root / "bin/link");
    struct Case {
        const char* name;
        Bytes zip;
        std::string reason;  // its beginning
    };
    // Entry paths are taken from the folder of the target, here install/bin, so "../../outside/x"
    // would land exactly in the outside folder. In the last three cases the first entry is a good
    // a.dll, which shows that a later bad entry also keeps the earlier one from being installed.
    const Case cases[] = {
        {"not a zip", Bytes{'n', 'o', ' ', 'z', 'i', 'p'}, "not a zip archive: "},
        {"damaged zip", Bytes{'P', 'K', 3, 4, 'x'}, "damaged archive: "},
        {"second entry leaves the directory",
         ZipBuilder().File("a.dll", "new").File("../../outside/x", "x").Build(),
         "entry outside the directory: ../../outside/x"},
        {"second entry is a symbolic link",
         ZipBuilder().File("a.dll", "new").Symlink("l", outside.string()).Build(),
         "entry is neither a file nor a directory: l"},
        {"second entry goes through a symbolic link",
         ZipBuilder().File("a.dll", "new").File("link/x", "x").Build(),
         "entry goes through a symbolic link: link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with a text of its own, so the test notices a call that fails without setting the
        // reason.
        std::string failure = "stale";
        EXPECT_EQ(InstallFile("bin\\a.dll", Md5("new"), c.zip, root, {}, &failure), resultError);
        EXPECT_TRUE(failure.starts_with(c.reason)) << failure;
        EXPECT_EQ(ReadFile(root / "bin/a.dll"), "old version");
        // Looks below the parent of both folders, so a temporary file left beside the installation
        // directory is found too.
        EXPECT_EQ(TemporariesBelow(temp.path()), std::vector<std::string>{});
        EXPECT_EQ(Listing(outside), std::vector<std::string>{});
    }

    // Every other result leaves no reason behind.
    const Bytes zip = ZipBuilder().File("a.dll", "new").Build();
    // The order matters: the first pass installs the new file, and the second finds it current.
    // Both must clear the stale text.
    for (const resultUpdate expected : {resultUpdated, resultAlreadyUpdated}) {
        std::string failure = "stale";
        EXPECT_EQ(InstallFile("bin\\a.dll", Md5("new"), zip, root, {}, &failure), expected);
        EXPECT_EQ(failure, "");
    }
    std::string failure = "stale";
    EXPECT_EQ(InstallFile("a.dll", "", zip, temp / "missing", {}, &failure), resultNoDirectory);
    EXPECT_EQ(failure, "");
}

TEST_F(InstallFileTest, LevelOfNameAppMustBeARealDirectory) {
    fs::create_directory_symlink(outside, root / "linked");
    WriteFile(root / "plain", "a file");
    const Bytes zip = ZipBuilder().File("a.dll", "new").Build();
    // The link leads outside the installation and the plain file is no folder, so both levels are
    // refused. A link that stays inside is accepted, as
    // SymbolicLinksInsideTheInstallationAreFollowed shows.
    EXPECT_EQ(InstallFile("linked\\a.dll", Md5("new"), zip, root), resultError);
    EXPECT_EQ(InstallFile("plain\\a.dll", Md5("new"), zip, root), resultError);
    EXPECT_EQ(Listing(outside), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(root / "plain"), "a file");
}

TEST_F(InstallFileTest, EveryFileOfTheArchiveIsExtracted) {
    WriteFile(root / "a.dll", "old");
    const Bytes zip = ZipBuilder().File("a.dll", "new").File("docs/readme.txt", "read me").Build();
    EXPECT_EQ(InstallFile("a.dll", Md5("new"), zip, root), resultUpdated);
    EXPECT_EQ(ReadFile(root / "a.dll"), "new");
    EXPECT_EQ(ReadFile(root / "docs/readme.txt"), "read me");
}

// The hook sees every file the archive replaces or adds while all of them are still as they were;
// when it throws, nothing is replaced.
TEST_F(InstallFileTest, BeforeReplacingSeesEveryDestinationFirstAndItsFailureStopsAll) {
    WriteFile(root / "a.dll", "old");
    const Bytes zip = ZipBuilder().File("a.dll", "new").File("docs/readme.txt", "read me").Build();
    // The hook is given resolved paths. Resolving the root here keeps the comparison right even
    // where the temporary directory is itself reached through a link.
    const std::string real = fs::canonical(root).string();
    std::vector<std::pair<std::string, bool>> seen;
    // Records what it is told and checks that the old content is still in place, then throws. The
    // text of the exception becomes the failure reason of the installation.
    const auto refuse = [&](const std::vector<InstallDestination>& destinations) {
        for (const InstallDestination& d : destinations) seen.emplace_back(d.path, d.exists);
        EXPECT_EQ(ReadFile(root / "a.dll"), "old");
        throw std::runtime_error("no backup");
    };
    std::string failure;
    EXPECT_EQ(InstallFile("a.dll", Md5("new"), zip, root, {}, &failure, {}, refuse), resultError);
    EXPECT_EQ(failure, "no backup");
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {real + "/a.dll", true}, {real + "/docs/readme.txt", false}}));
    EXPECT_EQ(ReadFile(root / "a.dll"), "old");
    // Not even the docs folder may remain, although the hook had already been told about a file in
    // it.
    EXPECT_EQ(Listing(root), std::vector<std::string>{"a.dll"});

    // Counts destinations over all calls of the hook, so a total of 2 means that each of the two
    // files was announced once.
    std::size_t told = 0;
    const auto allow = [&](const std::vector<InstallDestination>& d) { told += d.size(); };
    EXPECT_EQ(InstallFile("a.dll", Md5("new"), zip, root, {}, &failure, {}, allow), resultUpdated);
    EXPECT_EQ(told, 2u);
    EXPECT_EQ(ReadFile(root / "a.dll"), "new");
}

// Nothing is committed unless the archive brings the target, and brings it with the sum that
// "MD5" announces; otherwise a later run would find the version recorded and never repair it.
TEST_F(InstallFileTest, TargetMustBeInTheArchiveWithItsSum) {
    const std::string sum = Md5("new");
    // The sum of the target is accepted in capitals here, unlike the exact text comparison of
    // FileMatchesMd5.
    std::string upper = sum;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Large enough to be summed on a second thread while it is written.
    const std::string large(5 << 20, 'L');
    struct Case {
        const char* name;
        std::string md5;
        resultUpdate expected;
        std::string reason = "";
        std::string target = "new";  // a.dll in the archive, beside b.dll
        Bytes zip = {};              // instead of that archive
    };
    // Only text of exactly 32 hexadecimal digits counts as a sum. With 31 or 33 digits, or a "g"
    // in front, the check is skipped and "new" is installed although the digits come from the sum
    // of "other". The target must still be in the archive under its exact path even when there is
    // no sum: x/a.dll does not stand in for a.dll.
    const Case cases[] = {
        {"archive without the target", sum, resultError, "the archive does not hold a.dll", "",
         ZipBuilder().File("b.dll", "b").Build()},
        {"archive without the target, no sum", "0", resultError, "the archive does not hold a.dll",
         "", ZipBuilder().File("b.dll", "b").Build()},
        {"target in a folder of the archive", sum, resultError, "the archive does not hold a.dll",
         "", ZipBuilder().File("x/a.dll", "new").Build()},
        {"target that does not match", Md5("other"), resultError,
         "a.dll does not match its MD5: " + sum + " instead of " + Md5("other")},
        {"large target that does not match", Md5("other"), resultError,
         "a.dll does not match its MD5: " + Md5(large) + " instead of " + Md5("other"), large},
        {"large target", Md5(large), resultUpdated, "", large},
        {"sum in uppercase", upper, resultUpdated},
        {"no sum", "", resultUpdated},
        {"sum of 31 digits", Md5("other").substr(0, 31), resultUpdated},
        {"sum of 33 digits", Md5("other") + "0", resultUpdated},
        {"sum with a letter beyond f", "g" + Md5("other").substr(1), resultUpdated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory temp;
        WriteFile(temp / "a.dll", "old");
        // Most rows give only the content of the target and get an archive with b.dll beside it;
        // rows about a missing target bring their own archive.
        const Bytes zip =
            c.zip.empty() ? ZipBuilder().File("a.dll", c.target).File("b.dll", "b").Build() : c.zip;
        std::string failure;
        EXPECT_EQ(InstallFile("a.dll", c.md5, zip, temp.path(), {}, &failure), c.expected);
        EXPECT_EQ(failure, c.reason);
        // b.dll is there to show that the files go together: it appears with the new a.dll, and is
        // absent whenever a.dll was refused.
        if (c.expected == resultUpdated) {
            EXPECT_EQ(ReadFile(temp / "a.dll"), c.target);
            EXPECT_EQ(Listing(temp.path()), (std::vector<std::string>{"a.dll", "b.dll"}));
        } else {
            EXPECT_EQ(ReadFile(temp / "a.dll"), "old");
            EXPECT_EQ(Listing(temp.path()), std::vector<std::string>{"a.dll"});
        }
    }
}

// Installations keep versioned files behind links (lib.so -> lib.so.1) and folders behind links
// (lib -> lib64). What a link leads to inside the installation is replaced, and the link stays;
// what leads outside is refused.
TEST(InstallFile, SymbolicLinksInsideTheInstallationAreFollowed) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link -> its target
        std::map<std::string, std::string> files;                // before the installation
        std::string nameApp;
        resultUpdate expected;
        std::map<std::string, std::string> after;  // contents afterwards, "" for none
        std::string reason = "";
    };
    // A folder link moves the whole extraction: with lib -> lib64, docs/readme lands in
    // lib64/docs. A file link moves only that file: a.so -> b.so -> sub/c.so replaces sub/c.so,
    // while docs/readme stays directly under install. A link to a file that does not exist yet is
    // followed if its folder exists, and refused if the folder is missing too. For a chain that
    // ends outside, the reason names the first link and not the one that leaves.
    const Case cases[] = {
        {"versioned file",
         {{"install/lib.so", "lib.so.1"}},
         {{"install/lib.so.1", "old"}},
         "lib.so",
         resultUpdated,
         {{"install/lib.so.1", "new"}}},
        {"folder level",
         {{"install/lib", "lib64"}},
         {{"install/lib64/a.so", "old"}},
         "lib\\a.so",
         resultUpdated,
         {{"install/lib64/a.so", "new"}, {"install/lib64/docs/readme", "r"}}},
        {"folder level by its absolute path",
         {{"install/lib", "@/install/lib64"}},
         {{"install/lib64/a.so", "old"}},
         "lib\\a.so",
         resultUpdated,
         {{"install/lib64/a.so", "new"}}},
        {"a chain of links into another folder",
         {{"install/a.so", "b.so"}, {"install/b.so", "sub/c.so"}},
         {{"install/sub/c.so", "old"}},
         "a.so",
         resultUpdated,
         {{"install/sub/c.so", "new"}, {"install/docs/readme", "r"}}},
        // The link says where the file belongs; the update puts it there.
        {"link to a file not there yet",
         {{"install/lib.so", "lib.so.2"}},
         {},
         "lib.so",
         resultUpdated,
         {{"install/lib.so.2", "new"}}},
        {"file link to outside",
         {{"install/a.so", "../outside/victim"}},
         {{"outside/victim", "victim"}},
         "a.so",
         resultError,
         {{"outside/victim", "victim"}, {"install/docs/readme", ""}},
         "symbolic link leads outside the installation directory: @/install/a.so"},
        {"folder link to outside",
         {{"install/lib", "../outside"}},
         {{"outside/a.so", "victim"}},
         "lib\\a.so",
         resultError,
         {{"outside/a.so", "victim"}, {"outside/docs/readme", ""}},
         "symbolic link leads outside the installation directory: @/install/lib"},
        {"chain that ends outside",
         {{"install/a.so", "b.so"}, {"install/b.so", "@/outside/victim"}},
         {{"outside/victim", "victim"}},
         "a.so",
         resultError,
         {{"outside/victim", "victim"}},
         "symbolic link leads outside the installation directory: @/install/a.so"},
        {"link to the installation's parent folder",
         {{"install/a.so", ".."}},
         {},
         "a.so",
         resultError,
         {{"install/docs/readme", ""}},
         "symbolic link leads to no file: @/install/a.so"},
        {"link to a folder inside",
         {{"install/a.so", "sub"}},
         {{"install/sub/keep", "k"}},
         "a.so",
         resultError,
         {{"install/sub/keep", "k"}, {"install/docs/readme", ""}},
         "destination is not a regular file: a.so"},
        {"link into a missing folder",
         {{"install/a.so", "missing/a.so"}},
         {},
         "a.so",
         resultError,
         {{"install/missing", ""}},
         "symbolic link leads to no file: @/install/a.so"},
        {"folder link that leads nowhere",
         {{"install/lib", "lib64"}},
         {},
         "lib\\a.so",
         resultError,
         {{"install/lib64", ""}},
         "symbolic link leads to no directory: @/install/lib"},
        {"links in a loop",
         {{"install/a.so", "b.so"}, {"install/b.so", "a.so"}},
         {},
         "a.so",
         resultError,
         {},
         "too many symbolic links: @/install/a.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory temp;
        // "@" stands for the test's directory, which is known only now.
        const auto expand = [&](std::string text) {
            if (const std::size_t at = text.find('@'); at != std::string::npos) {
                text.replace(at, 1, fs::canonical(temp.path()).string());
            }
            return text;
        };
        fs::create_directories(temp / "install");
        fs::create_directories(temp / "outside");
        for (const auto& [path, contents] : c.files) {
            fs::create_directories((temp / path).parent_path());
            WriteFile(temp / path, contents);
        }
        // The files come first, so the folders they need are created as real ones before any link
        // exists.
        for (const auto& [link, target] : c.links) fs::create_symlink(expand(target), temp / link);
        // For "lib\a.so" the backslash is at 3 and the name starts at 4. Without a backslash the
        // search returns npos, and adding 1 wraps to 0, so the whole name is taken.
        const std::string last = c.nameApp.substr(c.nameApp.find_last_of('\\') + 1);
        const Bytes zip = ZipBuilder().File(last, "new").File("docs/readme", "r").Build();

        std::string failure;
        EXPECT_EQ(
            InstallFile(c.nameApp, Md5("new"), zip, (temp / "install").string(), {}, &failure),
            c.expected);
        EXPECT_EQ(failure, expand(c.reason));
        for (const auto& [path, contents] : c.after) {
            if (contents.empty()) {
                // symlink_status looks at the path itself. A plain exists follows links, so it
                // would report a dangling link left at this place as absent.
                EXPECT_FALSE(fs::exists(fs::symlink_status(temp / path))) << path;
            } else {
                EXPECT_EQ(ReadFile(temp / path), contents) << path;
            }
        }
        for (const auto& [link, target] : c.links) {
            // Shows that the link was neither replaced by a file nor pointed elsewhere:
            // read_symlink throws for a path that is no link, which fails the test as well.
            EXPECT_EQ(fs::read_symlink(temp / link), expand(target)) << link;
        }
        EXPECT_EQ(TemporariesBelow(temp.path()), std::vector<std::string>{});
        if (c.expected == resultUpdated) {
            // The comparison with the sum follows the links as well; otherwise each run would
            // install the same file again.
            EXPECT_EQ(InstallFile(c.nameApp, Md5("new"), zip, (temp / "install").string()),
                      resultAlreadyUpdated);
        }
    }
}

}  // namespace

// An archive received in pieces: staged while it arrives, then installed like one held whole.
class ArchiveReceptionTest : public InstallFileTest {
  protected:
    // Hands `archive` over in pieces of `piece` bytes, as a file answer's reading would.
    static void Receive(ArchiveReception& reception, const Bytes& archive, std::size_t piece,
                        const std::string& nameApp, const std::string& md5) {
        reception.Begin(nameApp, md5);
        for (std::size_t at = 0; at < archive.size(); at += piece) {
            // The last piece is whatever remains: 10 bytes in pieces of 4 go over as 4, 4 and 2.
            reception.Write(archive.data() + at, std::min(piece, archive.size() - at));
        }
        reception.End();
    }

    // A file that cannot be opened reads as an empty string, so a missing file fails a comparison
    // with content but cannot be told from an empty one.
    std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(ArchiveReceptionTest, StagedWhileArrivingThenInstalledAsAWholeOne) {
    // Large enough to pass through many blocks of the pipe, and several entries.
    std::string big(3u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
    const Bytes archive =
        ZipBuilder().File("big.bin", big).File("docs/readme.txt", "read me").Build();
    struct Case {
        const char* name;
        std::size_t piece;
        bool nameKnown;  // nameApp came before "FILE"
    };
    for (const Case& c :
         {Case{"one byte pieces of the start", 1, true}, Case{"odd pieces", 77777, true},
          Case{"name after the file", 4096, false}}) {
        SCOPED_TRACE(c.name);
        // Each case must start without the target, or the second one would find it current and
        // answer resultAlreadyUpdated instead of installing.
        fs::remove_all(root / "bin");
        fs::remove_all(root / "docs");
        const std::string md5 = Md5(big);
        ArchiveReception reception(root.string(), {});
        if (c.piece == 1) {
            // Byte by byte through the first block boundaries, then the rest at once.
            reception.Begin("bin\\big.bin", md5);
            // 70000 is past 65536, so the single bytes run across the first 64 KiB boundary. The
            // archive has to be longer than that, since the remaining length is taken by
            // subtraction.
            for (std::size_t at = 0; at < 70000; ++at) reception.Write(archive.data() + at, 1);
            reception.Write(archive.data() + 70000, archive.size() - 70000);
            reception.End();
        } else {
            // With the name unknown, Begin gets two empty strings, and the name and sum arrive
            // only with InstallFile. The outcome must be the same.
            Receive(reception, archive, c.piece, c.nameKnown ? "bin\\big.bin" : "",
                    c.nameKnown ? md5 : "");
        }
        EXPECT_EQ(reception.Size(), archive.size());
        std::string failure;
        EXPECT_EQ(InstallFile("bin\\big.bin", md5, reception, &failure), resultUpdated) << failure;
        // Compared inside EXPECT_TRUE so that a mismatch does not print three megabytes of binary
        // content.
        EXPECT_TRUE(Read(root / "bin/big.bin") == big);
        // The second entry is placed beside the target, below bin, and not below the installation
        // root, even when the name became known only after the staging.
        EXPECT_EQ(Read(root / "bin/docs/readme.txt"), "read me");
    }
    // The same archive again: the file in place is current, and nothing else is touched.
    std::ofstream(root / "bin/docs/readme.txt") << "edited";
    ArchiveReception again(root.string(), {});
    Receive(again, archive, 65536, "bin\\big.bin", Md5(big));
    EXPECT_EQ(InstallFile("bin\\big.bin", Md5(big), again), resultAlreadyUpdated);
    EXPECT_EQ(Read(root / "bin/docs/readme.txt"), "edited");
}

TEST_F(ArchiveReceptionTest, WhatIsNotInstalledLeavesNothingBehind) {
    const Bytes archive = ZipBuilder().File("a.dll", "new").Build();
    const std::string record = (temp / "record").string();
    {
        // Received and never installed: the staging goes with the reception, and the level made
        // for it too.
        ArchiveReception reception(root.string(), record);
        Receive(reception, archive, 5, "new\\level\\a.dll", Md5("new"));
    }
    {
        // Cut off in the middle.
        ArchiveReception reception(root.string(), record);
        reception.Begin("new\\a.dll", Md5("new"));
        // No End follows here, so the destructor alone has to finish with a half-received archive
        // and clear away its staging.
        reception.Write(archive.data(), archive.size() / 2);
    }
    {
        // Refused by the staged-file check.
        ArchiveReception reception(root.string(), record);
        Receive(reception, archive, 3, "a.dll", Md5("new"));
        // A check that answers false ends in resultAlreadyUpdated and not in an error, even though
        // a.dll does not exist. The failure pointer may be null.
        EXPECT_EQ(InstallFile("a.dll", Md5("new"), reception, nullptr,
                              [](const std::string&, const ArchiveEntries&) { return false; }),
                  resultAlreadyUpdated);
    }
    // Empty folders are listed as well, so this also proves that "new" and "new/level" were
    // removed again.
    EXPECT_EQ(Listing(root), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(record));
}

// The staging stops at a refused entry while most of the archive is still to come: the sender
// waiting for room in the pipe must be let go, and the rest dropped. Run in a child with a bound,
// so that a hang is this test's failure and not the runner's time-out.
TEST_F(ArchiveReceptionTest, AnEntryRefusedMidwayDoesNotHoldTheSender) {
    std::string half(32u << 20, '\0');
    for (std::size_t i = 0; i < half.size(); ++i) half[i] = static_cast<char>((i * 7919) >> 5);
    // The entries are stored uncompressed, so about 32 MiB really are still to be sent after the
    // refused "../evil". Compressed, the rest could be small enough to fit the pipe and hide a
    // blocked sender.
    const Bytes archive = ZipBuilder()
                              .File("a.dll", half, ZipBuilder::Method::Store)
                              .File("../evil", "x")
                              .File("b.dll", half, ZipBuilder::Method::Store)
                              .Build();
    std::ofstream(root / "a.dll") << "old";
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(done[0]);
        std::string report;
        {
            // The inner scope destroys the reception before the report is sent, so a hang in its
            // destructor is caught as well as one in Write, End or InstallFile.
            ArchiveReception reception(root.string(), {});
            Receive(reception, archive, 512 << 10, "a.dll", Md5(half));
            std::string failure;
            const int result = InstallFile("a.dll", Md5(half), reception, &failure);
            report = std::to_string(result) + " " + failure;
        }
        // The child leaves through _exit, so it runs neither the destructors of the fixture it
        // inherited nor the exit handlers, and the files stay for the parent to check.
        const bool sent =
            ::write(done[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(done[1]);
    // The parent has closed its own writing end, so poll also wakes when the child dies without a
    // report. The read then returns 0 and the assertion on got fails, instead of the full two
    // minutes passing.
    pollfd wait{done[0], POLLIN, 0};
    const int ready = ::poll(&wait, 1, 120'000);
    if (ready != 1) ::kill(child, SIGKILL);
    std::string report(4096, '\0');
    const ssize_t got = ready == 1 ? ::read(done[0], report.data(), report.size()) : 0;
    ::close(done[0]);
    // The child is reaped before the first assertion that can leave the test, so a failure does
    // not leave it behind. After a time-out it has already been killed, so this wait ends.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(ready, 1) << "the installation hung";
    ASSERT_GT(got, 0);
    report.resize(static_cast<std::size_t>(got));
    // The report is the numeric result, a space and the reason, as the child put it together.
    EXPECT_TRUE(report.starts_with(std::to_string(resultError) + " ")) << report;
    EXPECT_NE(report.find("evil"), std::string::npos) << report;
    EXPECT_EQ(Read(root / "a.dll"), "old");
    EXPECT_EQ(Listing(root), std::vector<std::string>{"a.dll"});
}

// The last bytes of a compressed archive may take long to stage after the answer has ended: the
// wait for them reports meanwhile, and tells how much of the target is staged. The staged file's
// flush here holds the stager until the wait has reported twice.
TEST_F(ArchiveReceptionTest, TheWaitForTheStagingReportsMeanwhile) {
    // A local class cannot have static data members, so the shared state lives in a static inside
    // Now. The flush replacement captures nothing and reaches the state through it.
    struct HeldFlush {
        static HeldFlush& Now() {
            static HeldFlush held;
            return held;
        }
        std::mutex lock;
        std::condition_variable changed;
        int reports = 0;
    };
    // The state outlives the test, so a repeated run in the same process would otherwise start
    // with the reports already counted.
    HeldFlush::Now().reports = 0;
    const ZipArchive::FileSystemCalls saved = ZipArchive::FileSystemCallsForTesting();
    // Restores the real calls however the test is left, including by a failed assertion. It is
    // declared before the reception and so destroyed after it, which keeps the replacement in
    // place until the reception has finished.
    struct Restore {
        ZipArchive::FileSystemCalls calls;
        ~Restore() { ZipArchive::FileSystemCallsForTesting() = calls; }
    } restore{saved};
    ZipArchive::FileSystemCallsForTesting().flush = [](int fd) {
        HeldFlush& held = HeldFlush::Now();
        {
            // Without reports the flush goes on after a while, and the test fails below.
            std::unique_lock<std::mutex> guard(held.lock);
            // The predicate is tested before waiting, so reports that came in before the flush are
            // not missed.
            held.changed.wait_for(guard, std::chrono::seconds(20),
                                  [&] { return held.reports >= 2; });
        }
        return ::fsync(fd);
    };

    const std::string contents(1u << 20, 'x');
    const Bytes archive = ZipBuilder().File("big.bin", contents).Build();
    ArchiveReception reception(root.string(), {});
    reception.Begin("big.bin", Md5(contents));
    reception.Write(archive.data(), archive.size());
    std::vector<std::uint64_t> staged;
    // The callback runs while End waits for the staging. Each call notes the progress and counts
    // one report; the second one lets the held flush go on, and so lets End return.
    reception.End([&] {
        // The optional may still be empty at this point, which is noted as 0 bytes.
        staged.push_back(reception.TargetBytesStaged().value_or(0));
        HeldFlush& held = HeldFlush::Now();
        {
            std::lock_guard<std::mutex> guard(held.lock);
            ++held.reports;
        }
        held.changed.notify_all();
    });
    // An assertion and not an expectation, because calling back on an empty vector below would be
    // undefined.
    ASSERT_GE(staged.size(), 2u);
    // The target is written whole before it is flushed.
    EXPECT_EQ(staged.back(), contents.size());
    // Progress is counted in extracted bytes, 1048576 here, and not in those of the much smaller
    // compressed archive. The figure stays available after End.
    EXPECT_EQ(reception.TargetBytesStaged(), std::optional<std::uint64_t>(contents.size()));
    EXPECT_EQ(InstallFile("big.bin", Md5(contents), reception), resultUpdated);
    EXPECT_EQ(Read(root / "big.bin"), contents);
}

TEST_F(ArchiveReceptionTest, FailedStagingIsTheInstallationsFailureUnlessTheOldFileIsCurrent) {
    std::ofstream(root / "a.dll") << "old";
    const Bytes notZip = {'n', 'o', 't', ' ', 'a', ' ', 'z', 'i', 'p'};
    {
        // End does not report the broken archive to the caller; the failure is kept and comes out
        // through InstallFile, with its reason.
        ArchiveReception reception(root.string(), {});
        Receive(reception, notZip, 2, "a.dll", Md5("new"));
        std::string failure;
        EXPECT_EQ(InstallFile("a.dll", Md5("new"), reception, &failure), resultError);
        EXPECT_NE(failure.find("not a zip archive"), std::string::npos) << failure;
    }
    {
        ArchiveReception reception(root.string(), {});
        // The same broken bytes, but now the sum is that of the file in place, so the staging
        // failure is dropped.
        Receive(reception, notZip, 2, "a.dll", Md5("old"));
        EXPECT_EQ(InstallFile("a.dll", Md5("old"), reception), resultAlreadyUpdated);
    }
    // A target missing from the archive, and one whose sum is not "MD5".
    const struct {
        Bytes archive;
        std::string failure;
    } refused[] = {
        {ZipBuilder().File("b.dll", "b").Build(), "does not hold a.dll"},
        {ZipBuilder().File("a.dll", "not new").Build(),
         "a.dll does not match its MD5: " + Md5("not new") + " instead of " + Md5("new")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.failure);
        ArchiveReception reception(root.string(), {});
        Receive(reception, c.archive, 2, "a.dll", Md5("new"));
        std::string failure;
        // The outcome matches that of an archive held whole: the same result and the same reasons
        // as in TargetMustBeInTheArchiveWithItsSum.
        EXPECT_EQ(InstallFile("a.dll", Md5("new"), reception, &failure), resultError);
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    }
    EXPECT_EQ(Read(root / "a.dll"), "old");
    // Checked once after all the receptions, so anything left by one of them would show up here.
    EXPECT_EQ(Listing(root), std::vector<std::string>{"a.dll"});
}
