/*
 * Extracts archives built in memory into a scratch directory and then looks at the disk: contents,
 * modes, leftover temporaries and what lies outside the target. Refusals are checked as
 * all-or-nothing, so an archive with one bad entry must leave the files of its good entries as
 * they were. Further tests cover the record of temporaries that lets a later clean-up remove them,
 * and the order in which files are created, flushed and renamed. That order is observed by
 * swapping the archive code's table of system calls, which is shared state and has to be put back
 * after use.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "TempDirectory.h"
#include "install/ZipArchive.h"
#include "support/ZipBomb.h"
#include "support/ZipBuilder.h"

using namespace talvik;

namespace fs = std::filesystem;

namespace {

// Keeps the permission, set-id and sticky bits and drops the file type: 0100664 gives 0664. A path
// that cannot be read gives 0, which matches none of the modes expected here. stat follows links,
// so for a link this is the mode of its target.
mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// With no limits given, the defaults of ZipLimits apply. The archive is passed as pointer and
// size, so the bytes have to outlive the call, which a temporary from Build() does.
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
    // Declared first because the initialisers of root and outside use it, and members are
    // initialised in declaration order. Both are only paths until SetUp creates the directories.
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
    // An entry whose name ends in a slash becomes a directory even with no file below it, whereas
    // bin/x has no entry of its own and is made on the way to b.dll.
    EXPECT_TRUE(fs::is_directory(root / "docs"));
    EXPECT_EQ(ReadFile(root / "a.txt"), "A");
    EXPECT_EQ(ReadFile(root / "bin/x/b.dll"), big);
    EXPECT_EQ(ReadFile(root / "Документы/файл.txt"), "кириллица");
    // The entry was named with a backslash, which has to act as a separator and not end up inside
    // a file name.
    EXPECT_EQ(ReadFile(root / "win/style.txt"), "W");
    EXPECT_EQ(ReadFile(root / "empty.txt"), "");
    // The next operator of the station's group must be able to replace it.
    EXPECT_EQ(ModeOf(root / "a.txt"), 0664u);
    EXPECT_EQ(TemporariesBelow(temp.path()), std::vector<std::string>{});
}

TEST_F(ZipArchiveTest, ReplacesAnExistingFileKeepingItsMode) {
    // 0750 differs from the 0664 that a new file gets, so finding it afterwards shows that the
    // mode came from the replaced file.
    ASSERT_EQ(::chmod((root / "old.txt").c_str(), 0750), 0);
    Extract(ZipBuilder().File("old.txt", "new contents").Build(), root);
    EXPECT_EQ(ReadFile(root / "old.txt"), "new contents");
    EXPECT_EQ(ModeOf(root / "old.txt"), 0750u);
    EXPECT_EQ(TemporariesBelow(temp.path()), std::vector<std::string>{});
}

TEST_F(ZipArchiveTest, DirectoryItselfMayBeASymbolicLink) {
    // A link given as the target directory is followed, in contrast to links met below it, which
    // RefusedArchivesChangeNothing expects to be refused.
    fs::create_directory_symlink(root, temp / "current");
    Extract(ZipBuilder().File("sub/a.txt", "A").Build(), temp / "current");
    EXPECT_EQ(ReadFile(root / "sub/a.txt"), "A");
}

// One archive that has to be refused. Both functions run after the case's directories exist;
// archive gets the outside path because some entries must spell it out in full. prepare is
// optional, and an empty one is skipped.
struct RefusedCase {
    const char* name;
    std::function<Bytes(const fs::path& outside)> archive;
    std::function<void(const fs::path& root, const fs::path& outside)> prepare = {};
};

// Takes the archive by value so that a freshly built one can be patched and handed on in one
// expression. index counts entries from 0 in the order they were added.
Bytes WithUnixMode(Bytes zip, std::size_t index, std::uint32_t mode) {
    ZipBuilder::SetUnixMode(zip, index, mode);
    return zip;
}

// Flips the lowest bit of the first byte of the payload, so 'P' (0x50) becomes 'Q' (0x51) while
// the checksum stored beside it still belongs to the old data. The payload has to be stored
// uncompressed, or the search does not find it and throws.
Bytes WithDamagedPayload(Bytes zip, std::string_view payload) {
    const auto at = std::search(zip.begin(), zip.end(), payload.begin(), payload.end());
    if (at == zip.end()) throw std::runtime_error("payload not found");
    *at ^= 1;
    return zip;
}

// Runs each case in directories of its own, so nothing one archive leaves can affect the next.
// Many archives start with a valid old.txt: if files were put in place one by one, it would
// already be replaced when the bad entry is reached.
TEST(ZipArchive, RefusedArchivesChangeNothing) {
    using M = ZipBuilder::Method;
    // The names are refused by where they lead, not by how they look at the start:
    // a/../../outside/x begins harmlessly and still climbs out. The two link cases differ in who
    // made the link, the archive itself or an earlier state of the disk.
    const RefusedCase cases[] = {
        {"not a zip",
         [](auto&) {
             return Bytes{'h', 'e', 'l', 'l', 'o'};
         }},
        {"no data", [](auto&) { return Bytes{}; }},
        {"truncated",
         [](auto&) {
             Bytes zip = ZipBuilder().File("old.txt", std::string(5000, 'n')).Build();
             // Half of the file is gone, and with it the list of entries, which a zip keeps at its
             // end.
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
             // If the link were created first, link/x would be written as outside/x, which is
             // checked for below.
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
             // The link points at a file that exists, so writing through it would change the text
             // of victim instead of failing.
             fs::create_symlink(out / "victim", root / "victim");
         }},
        {"destination is a directory",
         [](auto&) { return ZipBuilder().File("old.txt", "new").File("dir", "x").Build(); },
         [](const fs::path& root, const fs::path&) { fs::create_directory(root / "dir"); }},
        {"file then an entry below it",
         [](auto&) {
             // f would have to be a file and a directory at once. The clash lies within the
             // archive, so looking at the disk beforehand does not reveal it.
             return ZipBuilder().File("old.txt", "new").File("f", "x").File("f/g", "y").Build();
         }},
        {"entry named like a temporary file",
         [](auto&) {
             // Such a name is refused below a subdirectory as well. An installed file called this
             // way could not be told from a leftover temporary by its prefix.
             return ZipBuilder()
                 .File("old.txt", "new")
                 .File(std::string("sub/") + kTempFilePrefix + "x", "x")
                 .Build();
         }},
        {"block device",
         [](auto&) {
             // Index 1 is p, the second entry, so the device comes after a valid old.txt.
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
        // Runs after victim is written, so that a link made here has a real target.
        if (c.prepare) c.prepare(root, out);

        // Built outside EXPECT_THROW, so that an error in building the archive is not taken for a
        // refusal.
        const Bytes zip = c.archive(out);
        EXPECT_THROW(Extract(zip, root), EZipError);

        EXPECT_EQ(ReadFile(root / "old.txt"), "old contents");
        EXPECT_EQ(ReadFile(out / "victim"), "victim");
        EXPECT_FALSE(fs::exists(out / "x"));
        EXPECT_FALSE(fs::exists(out / "abs"));
        // Searches the parent of both directories, so a temporary dropped outside the target is
        // found too.
        EXPECT_EQ(TemporariesBelow(temp.path()), std::vector<std::string>{});
    }
}

// Pins both limits to the byte, with the limit itself still allowed. The entries unpack to 10 and
// 8 bytes, 18 together.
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
    // The first number limits one entry, the second the sum. {9, 100} fails because 10 > 9, and
    // {100, 17} because 18 > 17, although each entry alone is far below 100.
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
            // b.txt is within the entry limit of 9, yet it must not appear: the refusal concerns
            // the whole archive.
            EXPECT_FALSE(fs::exists(temp / "b.txt"));
        }
        EXPECT_EQ(TemporariesBelow(temp.path()), std::vector<std::string>{});
    }
}

// Full installations hold thousands of directories; extraction must not keep one open per level.
TEST_F(ZipArchiveTest, ManyDirectoriesWithFewDescriptors) {
    // 40 entries with two new directories each make 80 directories, more than twice the 32
    // descriptors allowed below, so holding each one open until the end would run out.
    ZipBuilder builder;
    for (int i = 0; i < 40; ++i) {
        builder.File("d" + std::to_string(i) + "/e/f.txt", std::to_string(i));
    }
    const Bytes zip = builder.Build();

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // Lowers only the soft limit. The hard limit stays, which is what lets an unprivileged process
    // raise the soft one again afterwards.
    tight.rlim_cur = 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // EXPECT and not ASSERT: a failure must not leave the test before the limit is restored, or
    // later tests would run with 32 descriptors.
    EXPECT_NO_THROW(Extract(zip, root));
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(ReadFile(root / "d39/e/f.txt"), "39");
}

// The target directory has to exist already. Directories are created below it, but a mistyped
// target is reported and not silently made.
TEST_F(ZipArchiveTest, MissingDirectoryIsAnError) {
    EXPECT_THROW(Extract(ZipBuilder().File("a", "a").Build(), temp / "missing"), EZipError);
    EXPECT_FALSE(fs::exists(temp / "missing"));
}

// A stale temporary of our naming, as an extraction killed midway leaves it.
std::string TemporaryName(char fill) {
    // Prefix plus a suffix of exactly the expected length, all of one letter, so that each test
    // file gets a distinct name that still passes for one of ours.
    return kTempFilePrefix + std::string(kTempFileSuffixLength, fill);
}

// Returns only lines that end in a newline: "a\nb" gives just "a". A name written without its
// newline is therefore missing from the result and fails the comparison with the staged files.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// A forked process stages beside its parent (a rollback from the command line beside the window's
// installation, say); a name both draw would let one take the other's temporary for its own.
TEST(ZipArchive, TemporaryNamesDoNotRepeatAcrossFork) {
    // Drawn before the fork so that whatever state the names come from is already set up and gets
    // copied into the child. Without this draw each process might start afresh and the test would
    // prove less.
    const std::string before = NewTemporaryName();
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through the pipe and its exit code and leaves by _exit, so it neither runs
    // the remaining tests nor flushes output buffers inherited from the parent.
    if (child == 0) {
        const std::string name = NewTemporaryName();
        const bool written =
            ::write(pipe[1], name.data(), name.size()) == static_cast<ssize_t>(name.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe[1]);
    // The first draw after the fork on this side, as the child's is on the other. Equal copied
    // state with nothing to tell the processes apart would make the two names the same.
    const std::string mine = NewTemporaryName();
    // One byte more than expected, so a longer name from the child shows up as a wrong length
    // instead of being cut to fit. The parent has closed its write end, so a child that writes
    // nothing gives end of file here and not a hang.
    std::string theirs(mine.size() + 1, '\0');
    const ssize_t got = ::read(pipe[0], theirs.data(), theirs.size());
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(mine.size()));
    theirs.resize(static_cast<std::size_t>(got));
    EXPECT_NE(theirs, mine);
    EXPECT_NE(before, mine);
    EXPECT_EQ(mine.size(), std::string_view(kTempFilePrefix).size() + kTempFileSuffixLength);
}

// Compares the record with the temporaries really on disk at the last moment before the commit,
// then checks that success and refusal both leave the record as it was before.
TEST_F(ZipArchiveTest, RecordNamesEveryTemporaryWhileItExists) {
    const fs::path record = temp / "record";
    const Bytes good = ZipBuilder().File("old.txt", "new").File("sub/b.txt", "b").Build();
    const Bytes bad = ZipBuilder().File("old.txt", "new").File("../x", "x").Build();
    // Lines of an earlier extraction that the clean-up has not reached stay as they are.
    for (const std::string& before : {std::string(), std::string("earlier line\n")}) {
        SCOPED_TRACE("record before: " + before);
        if (!before.empty()) WriteFile(record, before);
        ExtractOptions options;
        options.temporaryRecord = record;
        std::vector<std::string> recorded;
        std::vector<std::string> staged;
        // Called once the files are staged and before they are renamed, the moment at which a kill
        // would leave them all behind. Returning true lets the commit go on.
        options.mayCommit = [&] {
            recorded = Lines(ReadFile(record));
            staged = TemporariesBelow(root);
            return true;
        };
        EXPECT_TRUE(ZipArchive::ExtractAll(good.data(), good.size(), root, options));
        if (!before.empty()) {
            // front() on an empty vector is undefined, so the test has to stop here if nothing was
            // recorded.
            ASSERT_FALSE(recorded.empty());
            EXPECT_EQ(recorded.front(), "earlier line");
            recorded.erase(recorded.begin());
        }
        // Directory iteration has no fixed order, so both lists are sorted before they are
        // compared.
        std::sort(recorded.begin(), recorded.end());
        std::sort(staged.begin(), staged.end());
        EXPECT_EQ(recorded, staged);
        // Both files of the archive must be there; otherwise two empty lists would count as equal.
        ASSERT_EQ(staged.size(), 2u);
        EXPECT_EQ(TemporariesBelow(root), std::vector<std::string>{});
        const auto expectRecordAsBefore = [&] {
            if (before.empty()) {
                EXPECT_FALSE(fs::exists(record));
            } else {
                EXPECT_EQ(ReadFile(record), before);
            }
        };
        expectRecordAsBefore();

        // Cleared because the refused archive needs no snapshot. Its first entry is valid, so the
        // check covers a record that may already have been written to when ../x is met.
        options.mayCommit = {};
        EXPECT_THROW(ZipArchive::ExtractAll(bad.data(), bad.size(), root, options), EZipError);
        expectRecordAsBefore();
    }
}

// Feeds the clean-up a record that mixes genuine temporaries with lines that must not lead to a
// removal. The record is only text, so a line counts when its path really lies in the directory
// and its name has our form.
TEST_F(ZipArchiveTest, RecordedTemporariesAndNothingElseAreRemoved) {
    const fs::path record = temp / "record";
    fs::create_directories(root / "sub/deeper");
    fs::create_directory_symlink(outside, root / "linked");
    const std::string a = TemporaryName('a');
    // text is what the record says and file is what exists on disk. They differ where a path takes
    // a detour, so that the check looks at the file which a careless removal would hit.
    struct Line {
        const char* name;
        std::string text;
        std::string file;  // created before, relative to the test's directory
        bool removed;
    };
    // The letters keep the files apart: c and d both lie in outside, but one is named through the
    // link and the other through "..". Dots alone are no reason to refuse, since sub/../sub/./
    // stays inside. The garbage line gives its length of 4 because it contains a zero byte, which
    // would otherwise end the string.
    const Line lines[] = {
        {"recorded", (root / a).string(), "install/" + a, true},
        {"recorded deeper down", (root / "sub/deeper" / a).string(), "install/sub/deeper/" + a,
         true},
        {"by a path with dots", (root / "sub/../sub/./" / TemporaryName('b')).string(),
         "install/sub/" + TemporaryName('b'), true},
        {"outside the directory", (outside / a).string(), "outside/" + a, false},
        {"outside through a link", (root / "linked" / TemporaryName('c')).string(),
         "outside/" + TemporaryName('c'), false},
        {"out by dots", (root / ".." / "outside" / TemporaryName('d')).string(),
         "outside/" + TemporaryName('d'), false},
        {"not our naming", (root / "old.txt").string(), "install/old.txt", false},
        {"our prefix, name too short", (root / (std::string(kTempFilePrefix) + "abc")).string(),
         "install/" + std::string(kTempFilePrefix) + "abc", false},
        {"our prefix, not a letter", (root / (TemporaryName('e') + "/")).string(),
         "install/" + TemporaryName('e'), false},
        {"relative path", "install/" + TemporaryName('f'), "install/" + TemporaryName('f'), false},
        {"binary garbage", std::string("\x01\xff\0/", 4) + TemporaryName('g'),
         "install/" + TemporaryName('g'), false},
    };
    std::string text;
    for (const Line& line : lines) {
        WriteFile(temp / line.file, "x");
        text += line.text + "\n";
    }
    // Neither a directory nor a link named like a temporary is one.
    fs::create_directory(root / TemporaryName('h'));
    // Points at an existing file outside, so following the link instead of leaving it alone would
    // show up as the loss of that file.
    fs::create_symlink(outside / a, root / TemporaryName('i'));
    text += (root / TemporaryName('h')).string() + "\n" + (root / TemporaryName('i')).string();
    // Not recorded: nothing searches for it.
    WriteFile(root / "sub/deeper" / TemporaryName('z'), "x");
    WriteFile(record, text);

    ZipArchive::RemoveRecordedTemporaries(record, root);

    for (const Line& line : lines) {
        EXPECT_EQ(fs::exists(temp / line.file), !line.removed) << line.name;
    }
    EXPECT_TRUE(fs::is_directory(root / TemporaryName('h')));
    EXPECT_TRUE(fs::is_symlink(root / TemporaryName('i')));
    EXPECT_TRUE(fs::exists(outside / a));
    EXPECT_TRUE(fs::exists(root / "sub/deeper" / TemporaryName('z')));
    // The record goes although some of its lines were passed over; keeping it would bring the same
    // lines up again on each clean-up.
    EXPECT_FALSE(fs::exists(record));
}

// An interrupted clean-up has to keep the whole record, so that a later run can start over from
// the first line.
TEST_F(ZipArchiveTest, RemovalOfRecordedTemporariesStopsWhenAsked) {
    const fs::path record = temp / "record";
    std::string text;
    for (const char fill : {'a', 'b', 'c'}) {
        WriteFile(root / TemporaryName(fill), "x");
        text += (root / TemporaryName(fill)).string() + "\n";
    }
    WriteFile(record, text);
    for (const int allowed : {0, 2}) {
        SCOPED_TRACE("lines allowed: " + std::to_string(allowed));
        int asked = 0;
        // The callback is asked before each line, and true means stop. With 0 allowed the first
        // question already stops it; with 2 the answers are false, false, true, so a and b go and
        // c stays.
        ZipArchive::RemoveRecordedTemporaries(record, root, [&] { return asked++ >= allowed; });
        EXPECT_EQ(ReadFile(record), text);
        EXPECT_EQ(fs::exists(root / TemporaryName('a')), allowed < 1);
        EXPECT_EQ(fs::exists(root / TemporaryName('b')), allowed < 2);
        EXPECT_TRUE(fs::exists(root / TemporaryName('c')));
    }
    // The record still names a and b, which the earlier round removed. A missing file must not
    // keep the run from reaching c or from deleting the record.
    ZipArchive::RemoveRecordedTemporaries(record, root, [] { return false; });
    EXPECT_FALSE(fs::exists(root / TemporaryName('c')));
    EXPECT_FALSE(fs::exists(record));
}

// Watches the calls by which an extraction creates, flushes and renames its files.
class WatchedFileSystem {
  public:
    struct Call {
        std::string kind;  // "create", "flush", "rename"
        std::string path;
        std::string to = "";  // of a rename
    };

    // Saves the current table before replacing it, and the destructor puts it back. The list of
    // calls is shared by all watchers and cleared here, so use one at a time.
    WatchedFileSystem() : saved_(ZipArchive::FileSystemCallsForTesting()) {
        Calls().clear();
        ZipArchive::FileSystemCallsForTesting() = {
            [](int directory, const char* path, int flags, mode_t mode) {
                // Noted before the call is made, so a failed attempt is listed too. The flags are
                // not looked at: each open through this table counts as "create".
                Calls().push_back({"create", PathAt(directory, path)});
                return ::openat(directory, path, flags, mode);
            },
            [](int fd) {
                // Files and directories are both flushed through this call; the path tells them
                // apart.
                Calls().push_back({"flush", PathOf(fd)});
                return ::fsync(fd);
            },
            [](int fromDirectory, const char* from, int toDirectory, const char* to) {
                Calls().push_back({"rename", PathAt(fromDirectory, from), PathAt(toDirectory, to)});
                return ::renameat(fromDirectory, from, toDirectory, to);
            },
            ::fstatvfs,
        };
    }
    WatchedFileSystem(const WatchedFileSystem&) = delete;
    WatchedFileSystem& operator=(const WatchedFileSystem&) = delete;
    ~WatchedFileSystem() { ZipArchive::FileSystemCallsForTesting() = saved_; }

    static std::vector<Call>& Calls() {
        static std::vector<Call> calls;
        return calls;
    }
    std::size_t Count(const std::string& kind) const {
        return std::count_if(Calls().begin(), Calls().end(),
                             [&](const Call& c) { return c.kind == kind; });
    }

  private:
    // Linux shows each open descriptor as a link to its file. The path it gives has links
    // resolved, and it can be read only while the descriptor is open.
    static std::string PathOf(int fd) {
        return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
    }
    // directory has to be a real descriptor. AT_FDCWD has no entry under /proc/self/fd, and
    // read_symlink would throw.
    static std::string PathAt(int directory, const char* path) {
        return PathOf(directory) + "/" + path;
    }

    ZipArchive::FileSystemCalls saved_;
};

// A crash right after the commit must find every new file whole and in its place: each staged
// file reaches the disk before its rename, and the directory holding the new name after it.
TEST_F(ZipArchiveTest, StagedFilesAreFlushedBeforeTheirRenameAndTheirDirectoriesAfter) {
    // The paths seen by the watcher have their links resolved, so expected paths must start from
    // the resolved directory too, or they differ wherever the temporary directory is reached
    // through a link.
    const fs::path real = fs::canonical(temp.path());
    fs::create_directories(real / "install/lib64");
    WriteFile(real / "install/lib64/lib.so.1", "old");
    ExtractOptions options;
    // The entry lib.so is written to targetFile instead of to a file of its own name, so its
    // staging and flushing have to happen in lib64 and not in the root.
    options.target = "lib.so";
    options.targetFile = real / "install/lib64/lib.so.1";
    const Bytes zip = ZipBuilder()
                          .File("old.txt", "new")
                          .File("lib.so", "linked")
                          .File("sub/deeper/b.txt", "b")
                          .Build();
    WatchedFileSystem watched;
    ASSERT_TRUE(ZipArchive::ExtractAll(zip.data(), zip.size(), root, options));
    EXPECT_EQ(ReadFile(real / "install/lib64/lib.so.1"), "linked");

    const std::vector<WatchedFileSystem::Call> calls = WatchedFileSystem::Calls();
    // Position of the first matching call, or -1 if there is none. The comparisons below rely on
    // both: -1 fails every "greater than" check.
    const auto at = [&](const std::string& kind, const std::string& path) {
        const auto it = std::find_if(calls.begin(), calls.end(), [&](const auto& c) {
            return c.kind == kind && c.path == path;
        });
        return it == calls.end() ? -1 : static_cast<int>(it - calls.begin());
    };
    std::vector<std::string> renamed;
    for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
        if (calls[i].kind != "rename") continue;
        const std::string& staged = calls[i].path;
        const std::string& final = calls[i].to;
        renamed.push_back(final);
        SCOPED_TRACE(final);
        // Staged beside its destination, so the rename stays within one directory and replaces the
        // old file in a single step.
        EXPECT_EQ(fs::path(staged).parent_path(), fs::path(final).parent_path());
        const int created = at("create", staged);
        const int flushed = at("flush", staged);
        EXPECT_GE(created, 0);
        EXPECT_GT(flushed, created);
        EXPECT_LT(flushed, i);
        // As the first flush of the directory is found, a flush that came before the rename fails
        // the check even if another follows.
        const int directoryFlushed = at("flush", fs::path(final).parent_path().string());
        EXPECT_GT(directoryFlushed, i);
    }
    // Renames follow the order of the archive. The list also guards the loop above, which would
    // pass without a single check if there were no renames.
    EXPECT_EQ(renamed, (std::vector<std::string>{(real / "install/old.txt").string(),
                                                 (real / "install/lib64/lib.so.1").string(),
                                                 (real / "install/sub/deeper/b.txt").string()}));
    // A new level is a name in its parent, which is flushed as well.
    EXPECT_GE(at("flush", (real / "install/sub").string()), 0);
}

// A compression bomb must cost no disk at all: the sizes its headers declare are refused before a
// single file is created.
TEST_F(ZipArchiveTest, DeclaredSizesOverTheLimitAreRefusedBeforeAnythingIsWritten) {
    // Each entry alone is within the limits; together they are not.
    const Bytes bomb = ZipBomb::Build(3, 32);
    // Both limits are 64 MiB. Three entries of 32 MiB declare 96 MiB, the 100663296 bytes named in
    // the message, so it is the sum that has to be checked in advance.
    const ZipLimits limits{std::uint64_t{64} << 20, std::uint64_t{64} << 20};
    WatchedFileSystem watched;
    try {
        Extract(bomb, root, limits);
        ADD_FAILURE() << "the bomb was extracted";
    } catch (const EZipError& e) {
        EXPECT_TRUE(
            std::string(e.what()).starts_with("archive contents too large: 100663296 "
                                              "bytes declared"))
            << e.what();
    }
    // An empty directory alone would not prove this, as a temporary could have been created and
    // removed again.
    EXPECT_EQ(watched.Count("create"), 0u);
    EXPECT_EQ(watched.Count("flush"), 0u);
    // The one entry is old.txt from SetUp.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

}  // namespace
