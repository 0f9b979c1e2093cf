// Arbitrary bytes as the settings file: loading it, reading the installed version, and recording a
// new one, which must then read back as written.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ScratchDirectory.h"
#include "platform/FormatSettings.h"
#include "settings/Settings.h"

using namespace talvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        SetUserFormatSettings(FormatSettings::Russian());
        return (ScratchDirectory("settings") / kSettingFileName).string();
    }();
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    SetSettingFilePathForTesting(path);

    updateSettingStruct settings;
    LoadSettings(settings);
    const std::int32_t installed = ReadIdVersion(path);

    const std::int32_t next = installed == 41 ? 42 : 41;
    WriteIdVersion(path, next);
    if (ReadIdVersion(path) != next) std::abort();

    // Recording the version changes nothing else that the client reads.
    updateSettingStruct again;
    LoadSettings(again);
    if (!(again == settings)) std::abort();
    return 0;
}
