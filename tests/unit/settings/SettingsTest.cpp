/*
 * Checks how the settings file is found, created, loaded, saved and stamped with id_version, using
 * real files. SetUp gives each fixture test a new directory and points a process-wide path
 * override at a file in it. LoadSettings finds its file through that override, while SaveSettings,
 * ReadIdVersion and WriteIdVersion are handed a path. Many expected values are a default
 * updateSettingStruct with a few fields changed, whereas the tests on file bytes spell the
 * defaults out. The override has to be cleared after each test, or the next one would inherit it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/DateTime.h"
#include "platform/FormatSettings.h"
#include "platform/IniProfile.h"
#include "settings/Settings.h"
#include "support/RunAs.h"

using namespace talvik;

namespace fs = std::filesystem;

namespace {

// No settings file exists when a test body starts; it appears through Put or through the code
// under test.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetUserFormatSettings(FormatSettings::Russian());
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and templ
        // holds the real directory name only after the call.
        std::string templ = (fs::temp_directory_path() / "settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        path_ = (dir_ / kSettingFileName).string();
        SetSettingFilePathForTesting(path_);
    }
    void TearDown() override {
        SetSettingFilePathForTesting("");
        // One test takes the write permission off dir_, and without it remove_all could not delete
        // the entries inside. The add option leaves the other bits alone.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }

    // Replaces the whole file. Binary mode keeps LF and CR LF as given, and the stream closes on
    // return, so the next reader sees the full content.
    void Put(const std::string& bytes) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // Returns the raw bytes, line ends included. A file that cannot be opened gives an empty
    // string, the same as an empty file.
    std::string Get() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir_;
    std::string path_;
};

// Each case is a file with a single key under [Main]. Numbers may be hexadecimal with either case
// of prefix: 0x1F90 is 4096 + 3840 + 144 = 8080. Port values are not range checked, so 0 and 70000
// load as they are. A time is a fraction of a day: 7:30 is 7.5 / 24 = 0.3125. An empty ip is a
// real value, while an empty port or time leaves the default.
TEST_F(SettingsTest, KeyValuesAndWhatTheyLoadAs) {
    using Change = std::function<void(updateSettingStruct&)>;
    const struct {
        const char* line;
        // Turns a default struct into the expected result. One that does nothing means the line
        // must leave the defaults as they are.
        Change change;
    } cases[] = {
        {"port=abc", [](auto&) {}},
        {"port=0x1F90", [](auto& s) { s.port = 8080; }},
        {"port=0X1f90", [](auto& s) { s.port = 8080; }},
        {"port=0", [](auto& s) { s.port = 0; }},
        {"port=70000", [](auto& s) { s.port = 70000; }},
        {"port=", [](auto&) {}},
        {"autoStart=true", [](auto&) {}},
        {"autoStart=2", [](auto& s) { s.autoStart = true; }},
        {"autoStart=0", [](auto& s) { s.autoStart = false; }},
        {"useUpdatePeriod=0", [](auto& s) { s.useUpdatePeriod = false; }},
        {"WhenUpdateTime=7:30", [](auto& s) { s.WhenUpdateTime = 7.5 / 24; }},
        {"WhenUpdateTime=07:30:15", [](auto& s) { s.WhenUpdateTime = EncodeTime(7, 30, 15); }},
        {"WhenUpdateTime=25:00", [](auto&) {}},
        {"WhenUpdateTime=", [](auto&) {}},
        {"WhenUpdateTime=14.12.2017 7:30", [](auto&) {}},
        {"typeUpdate=5", [](auto& s) { s.typeUpdate = 5; }},
        {"WhenUpdate=3", [](auto& s) { s.WhenUpdate = 3; }},
        {"WhenUpdate=-1", [](auto& s) { s.WhenUpdate = -1; }},
        {"ip=", [](auto& s) { s.ip = ""; }},
        {"ip=updates.example.test", [](auto& s) { s.ip = "updates.example.test"; }},
        {"pathUpdating=/srv/talvik/", [](auto& s) { s.pathUpdating = "/srv/talvik/"; }},
        {"id_version=5", [](auto&) {}},
        {"reserveMiB=512", [](auto& s) { s.reserveMiB = 512; }},
        {"reserveMiB=0", [](auto& s) { s.reserveMiB = 0; }},
        // Any negative number, or no number, is the default reserve.
        {"reserveMiB=-7", [](auto&) {}},
        {"reserveMiB=half", [](auto&) {}},
    };
    for (const auto& c : cases) {
        Put(std::string("[Main]\r\n") + c.line + "\r\n");
        updateSettingStruct loaded;
        LoadSettings(loaded);
        updateSettingStruct expected;
        c.change(expected);
        EXPECT_EQ(loaded, expected) << c.line;
        // Compares the time as an exact double on its own, so the check does not rest on how
        // operator== treats that field.
        EXPECT_EQ(loaded.WhenUpdateTime, expected.WhenUpdateTime) << c.line;
    }
}

// With no file, LoadSettings writes one and returns what it wrote. The value of pathUpdating is
// then the folder of the settings file with a closing slash, not the struct's default. Neither
// reserveMiB nor id_version is among the keys written.
TEST_F(SettingsTest, MissingFileIsCreatedWithTheEightKeys) {
    updateSettingStruct settings;
    LoadSettings(settings);
    const std::string directory = dir_.string() + "/";
    updateSettingStruct expected;
    expected.pathUpdating = directory;
    EXPECT_EQ(settings, expected);
    EXPECT_EQ(Get(),
              "[Main]\n"
              "ip=update.talvik-scada.ru\n"
              "port=80\n"
              "pathUpdating=" +
                  directory +
                  "\n"
                  "useUpdatePeriod=1\n"
                  "typeUpdate=1\n"
                  "WhenUpdate=0\n"
                  "autoStart=1\n"
                  "WhenUpdateTime=15:00:00\n");
    EXPECT_EQ(ReadIdVersion(path_), -1);
    // The settings file must be the only entry, so no temporary file may stay behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
}

TEST_F(SettingsTest, ExistingFileIsReadNotRewritten) {
    const std::string bytes = "[Main]\r\nport=8080\r\n";
    Put(bytes);
    updateSettingStruct settings;
    LoadSettings(settings);
    updateSettingStruct expected;
    expected.port = 8080;
    EXPECT_EQ(settings, expected);
    // A key absent from an existing file keeps the struct's default, unlike the test above, where
    // the file had to be created.
    EXPECT_EQ(settings.pathUpdating, "/opt/talvik/bin");
    // Seven of the eight keys are missing here, and loading still must not add them.
    EXPECT_EQ(Get(), bytes);
}

TEST_F(SettingsTest, FileThatCannotBeCreatedThrows) {
    // The parent folder does not exist, so creating the file fails. The error has to reach the
    // caller instead of defaults being returned silently.
    const std::string path = (dir_ / "missing" / kSettingFileName).string();
    SetSettingFilePathForTesting(path);
    updateSettingStruct settings;
    try {
        LoadSettings(settings);
        FAIL() << "no exception";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
    }
}

// All eight saved keys get values other than their defaults, so a key lost by either SaveSettings
// or LoadSettings comes back as its default and fails the comparison.
TEST_F(SettingsTest, SaveThenLoadRoundTrips) {
    updateSettingStruct saved;
    saved.ip = "updates.example.test";
    saved.pathUpdating = "/srv/talvik/";
    saved.port = 8080;
    saved.WhenUpdate = 7;
    saved.typeUpdate = 0;
    saved.useUpdatePeriod = false;
    saved.autoStart = false;
    saved.WhenUpdateTime = EncodeTime(7, 30, 0);
    Put("");
    SaveSettings(saved, path_);
    // The search text ends in a bare LF, so this also shows that a file that was empty gets LF
    // line ends, not CR LF.
    EXPECT_NE(Get().find("WhenUpdateTime=07:30:00\n"), std::string::npos);
    updateSettingStruct loaded;
    LoadSettings(loaded);
    EXPECT_EQ(loaded, saved);
}

TEST_F(SettingsTest, SaveKeepsIdVersionAndOtherLines) {
    Put("; kept\r\n[Main]\r\nid_version=7\r\nip=old.example.test\r\nextra=x\r\n");
    updateSettingStruct settings;
    SaveSettings(settings, path_);
    // The ip line is replaced where it stands, id_version and the unknown key stay, and the absent
    // keys follow at the end of the section. New lines take the CR LF ends the file already uses.
    EXPECT_EQ(Get(),
              "; kept\r\n[Main]\r\nid_version=7\r\nip=update.talvik-scada.ru\r\nextra=x\r\n"
              "port=80\r\n"
              "pathUpdating=/opt/talvik/bin\r\n"
              "useUpdatePeriod=1\r\n"
              "typeUpdate=1\r\n"
              "WhenUpdate=0\r\n"
              "autoStart=1\r\n"
              "WhenUpdateTime=15:00:00\r\n");
    EXPECT_EQ(ReadIdVersion(path_), 7);
}

// An operator may write the settings file but not the installation folder that holds it.
TEST_F(SettingsTest, FileWritableInAFolderThatIsNotTakesIdVersionAndSave) {
    Put("[Main]\r\nip=old.example.test\r\n");
    // Root passes every permission check, so the writer is another user where that can be.
    const uid_t writer = CanSwitchUser() ? kNobody : ::geteuid();
    const gid_t group = CanSwitchUser() ? kNogroup : ::getegid();
    ASSERT_EQ(chown(path_.c_str(), writer, group), 0);
    // Without write permission on the folder no file can be created or renamed in it, so both
    // writers have to change the existing file itself. This comes after Put, which needs to create
    // that file.
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    updateSettingStruct saved;
    saved.ip = "updates.example.test";
    saved.port = 8080;
    ASSERT_TRUE(RunAs(writer, group, [this, &saved] {
        WriteIdVersion(path_, 42);
        SaveSettings(saved, path_);
        return true;
    }));
    // SaveSettings ran after WriteIdVersion, so this also shows that saving kept the number.
    EXPECT_EQ(ReadIdVersion(path_), 42);
    updateSettingStruct loaded;
    LoadSettings(loaded);
    EXPECT_EQ(loaded, saved);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
}

// A packaged client's program folder holds a link into the state folder: the settings are read
// and written there, and the link stays a link.
TEST_F(SettingsTest, ALinkBesideTheProgramLeadsToTheStateFolder) {
    const fs::path program = dir_ / "program";
    const fs::path state = dir_ / "state";
    fs::create_directories(program);
    fs::create_directories(state);
    // A relative target is resolved from the folder holding the link, so it means
    // program/../state. The target does not exist yet, and SettingFilePath must still resolve the
    // link.
    fs::create_symlink("../state/" + std::string(kSettingFileName), program / kSettingFileName);
    SetSettingFilePathForTesting((program / kSettingFileName).string());
    const std::string real = (state / kSettingFileName).string();
    EXPECT_EQ(SettingFilePath(), real);
    EXPECT_TRUE(SettingsLeadElsewhere());

    updateSettingStruct settings;
    LoadSettings(settings);
    // The file is created in the state folder, yet pathUpdating is the packaged install path and
    // not the folder of the file.
    EXPECT_EQ(settings.pathUpdating, kPackagedInstallPath);
    WriteIdVersion(SettingFilePath(), 42);
    settings.port = 8080;
    SaveSettings(settings, SettingFilePath());
    // Renaming a new file over the link would have turned it into a plain file.
    EXPECT_TRUE(fs::is_symlink(program / kSettingFileName));
    EXPECT_EQ(ReadIdVersion((program / kSettingFileName).string()), 42);
    EXPECT_EQ(IniProfile(real).ReadInteger(kSettingSection, "port", 0), 8080);

    SetSettingFilePathForTesting(path_);
    EXPECT_FALSE(SettingsLeadElsewhere());
}

// The result is -1 when the file, the key or a valid number is missing, and when the key stands in
// another section. Hexadecimal is read here too: 0x10 gives 16.
TEST_F(SettingsTest, IdVersion) {
    EXPECT_EQ(ReadIdVersion(path_), -1);  // no file
    const struct {
        const char* file;
        int expected;
    } cases[] = {
        {"[Main]\nport=80\n", -1},        {"[Main]\nid_version=12\n", 12},
        {"[Main]\nid_version=abc\n", -1}, {"[Main]\nid_version=0x10\n", 16},
        {"[Other]\nid_version=12\n", -1},
    };
    for (const auto& c : cases) {
        Put(c.file);
        EXPECT_EQ(ReadIdVersion(path_), c.expected) << c.file;
    }
}

// The key is matched without regard to case or to the blanks around it, and its spelling and
// indentation survive the write.
TEST_F(SettingsTest, WriteIdVersionTouchesOnlyItsLine) {
    const std::string before =
        "[Main]\r\nip=update.talvik-scada.ru\r\n  ID_VERSION = 3\r\nport=80\r\n\r\n[X]\r\na=b\r\n";
    Put(before);
    WriteIdVersion(path_, 42);
    std::string expected = before;
    // Only the digit 3 is replaced, so the expected line reads "  ID_VERSION = 42" with its CR LF
    // intact.
    expected.replace(expected.find("3\r\n"), 1, "42");
    EXPECT_EQ(Get(), expected);
    EXPECT_EQ(ReadIdVersion(path_), 42);

    Put("[Main]\r\nport=80\r\n\r\n[X]\r\na=b\r\n");
    WriteIdVersion(path_, 5);
    // A new key goes after the last filled line of [Main], before the blank line that separates
    // the next section.
    EXPECT_EQ(Get(), "[Main]\r\nport=80\r\nid_version=5\r\n\r\n[X]\r\na=b\r\n");

    const std::string unwritable = (dir_ / "missing" / kSettingFileName).string();
    EXPECT_THROW(WriteIdVersion(unwritable, 1), EIniFileException);
}

TEST(SettingFilePath, BesideTheExecutable) {
    SetSettingFilePathForTesting("");
    const std::string dir = ExecutableDirectory();
    // Calling front() or back() on an empty string is undefined, so the test has to stop here if
    // the directory is empty.
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    EXPECT_EQ(dir.back(), '/');
    // On Linux /proc/self/exe links to the running program, which gives an independent answer. The
    // slash is added because parent_path() leaves it off.
    EXPECT_EQ(fs::canonical("/proc/self/exe").parent_path().string() + "/", dir);
    EXPECT_EQ(SettingFilePath(), dir + kSettingFileName);
    SetSettingFilePathForTesting("/tmp/elsewhere.ini");
    EXPECT_EQ(SettingFilePath(), "/tmp/elsewhere.ini");
    SetSettingFilePathForTesting("");
    EXPECT_EQ(SettingFilePath(), dir + kSettingFileName);
}

}  // namespace
