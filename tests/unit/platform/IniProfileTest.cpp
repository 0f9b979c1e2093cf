/*
 * Exercises an INI file reader and writer on real files: lookup rules, number parsing, edits that
 * leave the other bytes alone, ownership and permissions, and concurrent writers. A test usually
 * puts exact bytes into a file in its own temporary folder, goes through IniProfile, and then
 * compares the whole file or the value read back. Comparing whole files is what shows that
 * comments, spacing and line endings survive a write.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/IniProfile.h"
#include "support/RunAs.h"

using namespace talvik;

namespace fs = std::filesystem;

namespace {

// Gives each test a fresh folder and a path inside it. The file itself is not created, so a test
// that skips Put starts with an absent file.
class IniProfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so it needs a modifiable string
        // of its own.
        std::string templ = (fs::temp_directory_path() / "iniprofile-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        path_ = (dir_ / "test.ini").string();
    }
    void TearDown() override {
        // Some tests take the write permission from the folder; without it back, an owner other
        // than root could not remove the entries.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }

    // Binary mode and truncation make the file hold exactly these bytes, which the comparisons of
    // line endings rely on.
    void Put(const std::string& bytes) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string Get() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Counts whatever lies in the folder: 1 means the INI file alone, and a forgotten temporary
    // file would make it 2.
    size_t EntriesInDir() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }

    fs::path dir_;
    std::string path_;
};

// Comments, CRLF endings, other sections, odd spacing, a quoted value, a duplicated key and a
// second section of the same name.
const std::string kFixture =
    "; settings of the client\r\n"
    "[Other]\r\n"
    "port=1\r\n"
    "\r\n"
    "  [ main ]  \r\n"
    "; port=7\r\n"
    "  Port  =  8080  \r\n"
    "ip=\"quoted value\"\r\n"
    "path='single'\r\n"
    "half=\"open\r\n"
    "empty=\r\n"
    "port=9090\r\n"
    "\r\n"
    "[Tail]\r\n"
    "x=y\r\n"
    "[MAIN]\r\n"
    "late=1\r\n";

TEST_F(IniProfileTest, ReadsWithProfileSemantics) {
    Put(kFixture);
    const IniProfile ini(path_);
    const struct {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"Main", "port", "8080"},        // blanks trimmed; the first occurrence wins
        {"MAIN", "PORT", "8080"},        // names are case-insensitive
        {"main", "ip", "quoted value"},  // matching quotes dropped
        {"Main", "path", "single"},
        {"Main", "half", "\"open"},
        {"Main", "empty", ""},
        {"Other", "port", "1"},
        {"Tail", "x", "y"},
        {"Main", "late", "fallback"},  // only the first section of a name counts
        {"Main", "x", "fallback"},
        {"Main", "; port", "fallback"},  // a comment is no key
        {"Main", "missing", "fallback"},
        {"Nope", "port", "fallback"},
    };
    // The odd cases set the limits of the rules: a quote without its partner stays in the value,
    // and an empty value is returned as empty, not replaced by the fallback.
    for (const auto& c : cases) {
        EXPECT_EQ(ini.ReadString(c.section, c.key, "fallback"), c.expected)
            << c.section << "/" << c.key;
    }
    // A key with an empty value exists, which ReadString alone cannot show to a caller whose
    // fallback is empty too.
    EXPECT_TRUE(ini.KeyExists("main", "EMPTY"));
    EXPECT_FALSE(ini.KeyExists("Main", "late"));
}

TEST_F(IniProfileTest, AbsentFileGivesFallbacks) {
    const IniProfile ini(path_);
    EXPECT_EQ(ini.ReadString("Main", "ip", "fb"), "fb");
    EXPECT_EQ(ini.ReadInteger("Main", "port", 80), 80);
    EXPECT_TRUE(ini.ReadBool("Main", "autoStart", true));
    EXPECT_FALSE(ini.KeyExists("Main", "ip"));
    // A path that names a folder reads like an absent file: fallbacks and no exception.
    const IniProfile onDirectory(dir_.string());
    EXPECT_EQ(onDirectory.ReadString("Main", "ip", "fb"), "fb");
}

TEST_F(IniProfileTest, ReadIntegerAndBool) {
    // The whole value must be a number that fits an int, or the fallback is used. Hexadecimal is
    // accepted: 0x1F90 is 4096 + 3840 + 144 = 8080. "12 34", a bare "0x" and 2147483648, one above
    // the largest int, all give 80. As a boolean, a number is true unless it is 0, and a word such
    // as "true" is no number, so it gives the fallback.
    const struct {
        const char* value;
        int integer;   // fallback 80
        bool boolean;  // fallback true
    } cases[] = {
        {"8080", 8080, true}, {"0x1F90", 8080, true}, {"0X1f90", 8080, true},   {"abc", 80, true},
        {"true", 80, true},   {"", 80, true},         {"0", 0, false},          {"2", 2, true},
        {"-5", -5, true},     {"70000", 70000, true}, {"2147483648", 80, true}, {"0x", 80, true},
        {"12 34", 80, true},  {"\"42\"", 42, true},
    };
    for (const auto& c : cases) {
        Put("[Main]\nk=" + std::string(c.value) + "\n");
        const IniProfile ini(path_);
        EXPECT_EQ(ini.ReadInteger("Main", "k", 80), c.integer) << c.value;
        EXPECT_EQ(ini.ReadBool("Main", "k", true), c.boolean) << c.value;
    }
}

TEST_F(IniProfileTest, LongValuesAreCutTo2047Characters) {
    Put("[Main]\nk=" + std::string(3000, 'a') + "\n");
    EXPECT_EQ(IniProfile(path_).ReadString("Main", "k", ""), std::string(2047, 'a'));

    // Characters, not bytes: a two-byte letter at the limit stays whole.
    Put("[Main]\nk=" + std::string(2046, 'a') + "жж\n");
    // The stored value has 2048 characters in 2050 bytes. The cut leaves 2047 characters in 2048
    // bytes, so a limit counted in bytes would lose the remaining letter or split it.
    EXPECT_EQ(IniProfile(path_).ReadString("Main", "k", ""), std::string(2046, 'a') + "ж");

    // A value exactly at the limit comes back uncut.
    Put("[Main]\nk=" + std::string(2047, 'a') + "\n");
    EXPECT_EQ(IniProfile(path_).ReadString("Main", "k", "").size(), 2047u);
}

TEST_F(IniProfileTest, Utf8BomBeforeTheFirstSection) {
    // The three mark bytes must not count as part of the first line, or [Main] would not be
    // recognised as a section.
    Put("\xEF\xBB\xBF[Main]\nk=1\n");
    EXPECT_EQ(IniProfile(path_).ReadInteger("Main", "k", 0), 1);
}

TEST_F(IniProfileTest, ReplacingAKeyChangesOnlyItsLine) {
    Put(kFixture);
    IniProfile ini(path_);
    ini.WriteString("main", "PORT", "80");
    std::string expected = kFixture;
    // The 19 characters are the whole old line with its CRLF. The key's spelling and the blanks
    // before the value stay, the blanks after it go, and the later port=9090 is left alone because
    // the first occurrence is the one that is read.
    expected.replace(expected.find("  Port  =  8080  \r\n"), 19, "  Port  =  80\r\n");
    EXPECT_EQ(Get(), expected);
    // The object that wrote the value also reads the new one, so no stale copy is left in it.
    EXPECT_EQ(ini.ReadInteger("Main", "port", 0), 80);

    ini.WriteString("Main", "empty", "now set");
    expected.replace(expected.find("empty=\r\n"), 8, "empty=now set\r\n");
    EXPECT_EQ(Get(), expected);
    EXPECT_EQ(EntriesInDir(), 1u);  // no temporary file is left behind
}

TEST_F(IniProfileTest, AddingAKeyToAnExistingSection) {
    Put(kFixture);
    IniProfile(path_).WriteInteger("Main", "id_version", 12);
    std::string expected = kFixture;
    // After the section's last non-blank line, before the blank line that precedes [Tail].
    expected.insert(expected.find("port=9090\r\n") + 11, "id_version=12\r\n");
    EXPECT_EQ(Get(), expected);
}

TEST_F(IniProfileTest, AddingASectionAtTheEnd) {
    Put(kFixture);
    IniProfile(path_).WriteBool("Fresh", "flag", true);
    // The new section follows the last line directly, with no blank line between, takes over the
    // file's CRLF, and stores true as 1.
    EXPECT_EQ(Get(), kFixture + "[Fresh]\r\nflag=1\r\n");
}

TEST_F(IniProfileTest, LineEndingsAndMissingFinalLineEnd) {
    const struct {
        const char* before;
        const char* section;
        const char* after;
    } cases[] = {
        {"", "Main", "[Main]\nk=v\n"},  // a new file uses LF
        {"[Main]\na=1", "Main", "[Main]\na=1\nk=v\n"},
        {"[Main]\r\na=1", "Main", "[Main]\r\na=1\r\nk=v\r\n"},
        {"[Main]", "Main", "[Main]\nk=v\n"},
        {"x=1", "Main", "x=1\n[Main]\nk=v\n"},
        {"[A]\r\nx=1\r\n", "Main", "[A]\r\nx=1\r\n[Main]\r\nk=v\r\n"},
        {"[Main]\n\n[B]\n", "Main", "[Main]\nk=v\n\n[B]\n"},
        {"[Main]\n; c\n\n", "Main", "[Main]\n; c\nk=v\n\n"},
    };
    // A last line without an end gets one before anything is added, and new lines use the ending
    // the file already has. A key goes after the section's last non-blank line, which may be a
    // comment.
    for (const auto& c : cases) {
        // An empty "before" stands for no file at all, so the file left by the previous case is
        // removed.
        if (*c.before != '\0') {
            Put(c.before);
        } else {
            fs::remove(path_);
        }
        IniProfile(path_).WriteString(c.section, "k", "v");
        EXPECT_EQ(Get(), c.after) << c.before;
    }
}

TEST_F(IniProfileTest, ValuesKeepTheirTextButNotLineBreaks) {
    IniProfile ini(path_);
    ini.WriteString("Main", "path", "/opt/talvik/bin/");
    ini.WriteString("Main", "name", "Обновление");
    // A value is cut at its first line break. Written whole, this one would add a line that reads
    // as a separate id_version key.
    ini.WriteString("Main", "forged", "a\nid_version=99");
    EXPECT_EQ(Get(), "[Main]\npath=/opt/talvik/bin/\nname=Обновление\nforged=a\n");
    EXPECT_EQ(ini.ReadString("Main", "name", ""), "Обновление");
}

TEST_F(IniProfileTest, PermissionsArePreserved) {
    Put("[Main]\na=1\n");
    // 0640 is set explicitly so that the expected mode does not depend on the umask in force when
    // the file was created.
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    IniProfile(path_).WriteString("Main", "a", "2");
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Who writes, in which folder, a file of whom: the file keeps its owner, group and mode, and is
// replaced by a rename wherever that can keep them.
TEST_F(IniProfileTest, WriteKeepsOwnerGroupAndModeAndReplacesWhereItCan) {
    if (!CanSwitchUser()) GTEST_SKIP() << "needs root to own files as other users";
    // "replaced" tells whether a new file took the old one's place. In the first case the writer
    // cannot create a file in the folder, and in the second it could not give a new file back to
    // root, so both are rewritten in place. In the third the new file belongs to the writer
    // anyway, and in the fourth root can hand it to its owner.
    const struct {
        const char* what;
        mode_t folderMode;  // the folder belongs to root
        uid_t owner;
        gid_t group;
        mode_t fileMode;
        uid_t writer;
        bool replaced;
    } cases[] = {
        {"own file in a folder the writer may not write", 0555, kNobody, kNogroup, 0644, kNobody,
         false},
        {"another user's file, writable by the group", 0777, 0, kNogroup, 0660, kNobody, false},
        {"own file in a folder open to all", 0777, kNobody, kNogroup, 0600, kNobody, true},
        {"root writes another user's file", 0755, kNobody, kNogroup, 0640, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case may have left the folder with a restricted mode. The folder's own mode
        // for this case is set last, after the file is ready.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        Put("[Main]\na=1\nb=2\n");
        ASSERT_EQ(chown(path_.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(path_.c_str(), c.fileMode), 0);
        ASSERT_EQ(chmod(dir_.c_str(), c.folderMode), 0);
        // Held open, so a replaced file's inode number cannot come back for the new file.
        const int original = open(path_.c_str(), O_RDONLY);
        struct stat before {};
        ASSERT_EQ(fstat(original, &before), 0);

        // The two writes cover both kinds of edit, changing a value and adding a key; owner, group
        // and mode must survive one after the other.
        const bool written = RunAs(c.writer, c.writer == 0 ? 0 : kNogroup, [this] {
            IniProfile ini(path_);
            ini.WriteString("Main", "a", "10");
            ini.WriteInteger("Main", "id_version", 42);
            return true;
        });
        EXPECT_TRUE(written);
        if (!written) {
            // The descriptor is opened anew for each case, so this early way out has to close it
            // as well.
            close(original);
            continue;
        }
        EXPECT_EQ(Get(), "[Main]\na=10\nb=2\nid_version=42\n");
        struct stat after {};
        ASSERT_EQ(stat(path_.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, c.owner);
        EXPECT_EQ(after.st_gid, c.group);
        EXPECT_EQ(after.st_mode & 07777, c.fileMode);
        // A rename puts another inode under the path while a rewrite in place keeps the old one,
        // so comparing the numbers shows which way was taken.
        EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
        close(original);
        EXPECT_EQ(EntriesInDir(), 1u);
    }
}

// Without a right to the folder or the file nothing can be written.
TEST_F(IniProfileTest, FileNobodyMayWriteInAFolderNobodyMayWriteIsRefused) {
    if (!CanSwitchUser()) GTEST_SKIP() << "needs root to own files as other users";
    Put("[Main]\na=1\n");
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    // The write has to run as another user because root is not held back by permission bits. The
    // lambda returns true only for the expected exception with the expected message; a write that
    // succeeds returns false and fails the test.
    EXPECT_TRUE(RunAs(kNobody, kNogroup, [this] {
        try {
            IniProfile(path_).WriteString("Main", "a", "2");
        } catch (const EIniFileException& e) {
            return std::string(e.what()) == "Unable to write to " + path_;
        }
        return false;
    }));
    // The refused write must leave the old text whole, not a truncated file.
    EXPECT_EQ(Get(), "[Main]\na=1\n");
}

TEST_F(IniProfileTest, WritesThroughASymlink) {
    const std::string real = (dir_ / "real.ini").string();
    std::ofstream(real) << "[Main]\na=1\n";
    fs::create_symlink(real, path_);
    IniProfile(path_).WriteString("Main", "a", "2");
    // Renaming a new file onto the path would turn the link into a plain file and leave the real
    // one unchanged, so both the link and its target are checked.
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(IniProfile(real).ReadInteger("Main", "a", 0), 2);
}

TEST_F(IniProfileTest, RefusedWritesThrow) {
    // Two paths that cannot be written: one in a folder that does not exist, and one that is
    // itself a folder.
    for (const std::string& path :
         {(dir_ / "no" / "such" / "dir" / "test.ini").string(), dir_.string()}) {
        try {
            IniProfile(path).WriteString("Main", "k", "v");
            ADD_FAILURE() << "no exception for " << path;
        } catch (const EIniFileException& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
        }
    }
}

// Adding or changing a key means reading the file and writing it back, so two writers that
// overlapped could each drop the other's key. Each thread has its own IniProfile, which means the
// protection cannot rest on a lock held inside one object. The file does not exist at the start,
// so its creation is contested too.
TEST_F(IniProfileTest, ConcurrentWritersLoseNothing) {
    auto writer = [this](const char* key) {
        IniProfile ini(path_);
        for (int i = 0; i < 50; ++i) ini.WriteInteger("Main", key, i);
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    const IniProfile ini(path_);
    // Each thread ends by writing 49. The fallback -1 would mean the key was lost, and a smaller
    // number that an older text overwrote a newer one.
    EXPECT_EQ(ini.ReadInteger("Main", "a", -1), 49);
    EXPECT_EQ(ini.ReadInteger("Main", "b", -1), 49);
    EXPECT_EQ(EntriesInDir(), 1u);
}

}  // namespace
