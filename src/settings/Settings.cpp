/*
 * Finds the client's settings file and moves its keys between the INI text and
 * updateSettingStruct. The path starts beside the executable, or at the override, and is followed
 * through symbolic links at each call, so a changed link takes effect without a restart.
 * LoadSettings uses the caller's values as fallbacks and writes a first file through SaveSettings
 * when there is none. The installed version's number sits in the same section but has its own
 * reader and writer.
 */
#include "settings/Settings.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "platform/DateTimeText.h"
#include "platform/FormatSettings.h"
#include "platform/IniProfile.h"

namespace talvik {

namespace {

// Guards gPathOverride; readers copy the string while they hold it.
std::mutex gPathMutex;
std::string gPathOverride;

// The directory part of a path with its trailing separator.
std::string DirectoryOf(const std::string& path) {
    // "/opt/x/a.ini" gives "/opt/x/". A path without a slash gives the current directory, or "./"
    // when that cannot be read.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) return path.substr(0, slash + 1);
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    return ec ? "./" : cwd + "/";
}

}  // namespace

std::string ExecutableDirectory() {
    std::error_code ec;
    // The kernel's link to the running binary, so the result depends neither on the current
    // directory nor on how the program was started.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return DirectoryOf("");
    return DirectoryOf(exe.string());
}

std::string SettingFileBesideProgram() {
    {
        std::lock_guard lock(gPathMutex);
        if (!gPathOverride.empty()) return gPathOverride;
    }
    return ExecutableDirectory() + kSettingFileName;
}

std::string SettingFilePath() {
    namespace fs = std::filesystem;
    fs::path path = SettingFileBesideProgram();
    // A chain of links, as the kernel would follow it; a dangling one still names where the
    // settings are to be written.
    for (int links = 0; links < 40; ++links) {
        std::error_code error;
        // False for a plain file and for a missing one alike, so a dangling link ends the walk at
        // its target. The bound on the loop ends a cycle of links.
        if (!fs::is_symlink(path, error)) break;
        const fs::path target = fs::read_symlink(path, error);
        if (error) break;
        // A relative target counts from the link's own directory: /opt/a/s.ini leading to
        // ../b/s.ini gives /opt/b/s.ini. An absolute target replaces the whole path.
        path = (path.parent_path() / target).lexically_normal();
    }
    return path.string();
}

// Without a link the walk returns the path unchanged, so the two strings differ only when a link
// was followed.
bool SettingsLeadElsewhere() { return SettingFilePath() != SettingFileBesideProgram(); }

void SetSettingFilePathForTesting(std::string path) {
    std::lock_guard lock(gPathMutex);
    gPathOverride = std::move(path);
}

void LoadSettings(updateSettingStruct& settings) {
    const std::string path = SettingFilePath();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // Only the directory is chosen here; the other settings go into the new file with the
        // values the caller passed in.
        settings.pathUpdating = SettingsLeadElsewhere() ? kPackagedInstallPath : DirectoryOf(path);
        SaveSettings(settings, path);
        return;
    }
    const IniProfile ini(path);
    settings.ip = ini.ReadString(kSettingSection, "ip", settings.ip);
    settings.port = ini.ReadInteger(kSettingSection, "port", settings.port);
    settings.pathUpdating = ini.ReadString(kSettingSection, "pathUpdating", settings.pathUpdating);
    settings.useUpdatePeriod =
        ini.ReadBool(kSettingSection, "useUpdatePeriod", settings.useUpdatePeriod);
    settings.typeUpdate = ini.ReadInteger(kSettingSection, "typeUpdate", settings.typeUpdate);
    settings.WhenUpdate = ini.ReadInteger(kSettingSection, "WhenUpdate", settings.WhenUpdate);
    settings.autoStart = ini.ReadBool(kSettingSection, "autoStart", settings.autoStart);
    // Any negative number stands for the default; the window never writes this key.
    settings.reserveMiB =
        std::max(ini.ReadInteger(kSettingSection, "reserveMiB", settings.reserveMiB), -1);
    // Parsed into a local first, so a time that does not convert leaves the record's own in place
    // instead of throwing. SaveSettings writes with the same format settings; the two must stay
    // paired.
    TDateTime time = 0;
    if (TryStrToTime(ini.ReadString(kSettingSection, "WhenUpdateTime", ""), time,
                     UserFormatSettings())) {
        settings.WhenUpdateTime = time;
    }
}

// reserveMiB is deliberately not among the keys written, as it is set by hand.
void SaveSettings(const updateSettingStruct& settings, const std::string& path) {
    IniProfile ini(path);
    ini.WriteString(kSettingSection, "ip", settings.ip);
    ini.WriteInteger(kSettingSection, "port", settings.port);
    ini.WriteString(kSettingSection, "pathUpdating", settings.pathUpdating);
    ini.WriteBool(kSettingSection, "useUpdatePeriod", settings.useUpdatePeriod);
    ini.WriteInteger(kSettingSection, "typeUpdate", settings.typeUpdate);
    ini.WriteInteger(kSettingSection, "WhenUpdate", settings.WhenUpdate);
    ini.WriteBool(kSettingSection, "autoStart", settings.autoStart);
    ini.WriteString(kSettingSection, "WhenUpdateTime",
                    TimeToStr(settings.WhenUpdateTime, UserFormatSettings()));
}

std::int32_t ReadIdVersion(const std::string& path) {
    return IniProfile(path).ReadInteger(kSettingSection, "id_version", -1);
}

void WriteIdVersion(const std::string& path, std::int32_t value) {
    IniProfile(path).WriteInteger(kSettingSection, "id_version", value);
}

}  // namespace talvik
