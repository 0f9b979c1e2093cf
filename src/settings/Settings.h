#pragma once

#include <cstdint>
#include <string>

#include "platform/DateTime.h"

namespace talvik {

inline constexpr const char* kSettingFileName = "settingUpdateClient.ini";
inline constexpr const char* kSettingSection = "Main";
inline constexpr const char* kDefaultServerHost = "update.talvik-scada.ru";
inline constexpr const char* kDefaultInstallPath = "/opt/talvik/bin";

// The settings; each member is named after its INI key.
struct updateSettingStruct {
    std::string ip = kDefaultServerHost;
    std::string pathUpdating = kDefaultInstallPath;
    std::int32_t port = 80;
    std::int32_t WhenUpdate = 0;
    std::int32_t typeUpdate = 1;
    bool useUpdatePeriod = true;
    bool autoStart = true;
    TDateTime WhenUpdateTime = 0.625;  // 15:00
    // The free space, in MiB, that a run requiring signatures leaves on the installation's file
    // system; -1: 5 % of its size or 256 MiB, whichever is smaller. Set in the INI by hand.
    std::int32_t reserveMiB = -1;

    bool operator==(const updateSettingStruct&) const = default;
};

// Where a packaged client installs when its settings name no directory: the SCADA installation,
// never the client's own folder.
inline constexpr const char* kPackagedInstallPath = "/opt/talvik/scada/";

// The directory of the running executable with the trailing separator.
std::string ExecutableDirectory();
// settingUpdateClient.ini as found beside the executable, formed anew at every call. A packaged
// client's program folder is root's alone; there the name is a symbolic link into the state
// folder that every operator of the group can write.
std::string SettingFileBesideProgram();
// The settings file the client reads and writes: SettingFileBesideProgram() with its symbolic
// links followed, so that the journal, the backups and the records, which lie beside it, lie in
// the state folder too.
std::string SettingFilePath();
// Whether the settings beside the executable lead elsewhere: the packaged layout.
bool SettingsLeadElsewhere();
// Tests point the settings file elsewhere; an empty path restores the real one.
void SetSettingFilePathForTesting(std::string path);

// Reads the eight keys and reserveMiB with the record's values as fallbacks; creates the file when
// missing.
// Throws EIniFileException when the file must be created and cannot be.
void LoadSettings(updateSettingStruct& settings);
// Writes the eight settings keys in their order; never touches id_version.
void SaveSettings(const updateSettingStruct& settings, const std::string& path);
// id_version, or -1 when absent or not an integer.
std::int32_t ReadIdVersion(const std::string& path);
// Writes id_version only. Throws EIniFileException when the file cannot be written.
void WriteIdVersion(const std::string& path, std::int32_t value);

}  // namespace talvik
