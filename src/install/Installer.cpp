#include "install/Installer.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "install/Payload.h"
#include "install/ZipArchive.h"

std::map<resultUpdate, std::string> resultMessages;

void FillResultMessages() {
    if (!resultMessages.empty()) return;
    resultMessages = {
        {resultAlreadyUpdated, "Уже обновлено"},
        {resultUpdated, "Успешно обновлено"},
        {resultError, "Ошибка обновления"},
        {resultNoDirectory, "Ошибка обновления; директория не существует"},
    };
}

namespace {

std::vector<std::string_view> SplitNameApp(std::string_view nameApp) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t separator = nameApp.find_first_of("\\/");
        parts.push_back(nameApp.substr(0, separator));
        if (separator == std::string_view::npos) return parts;
        nameApp.remove_prefix(separator + 1);
    }
}

// nameApp comes from the server; it must name a place below the installation directory.
bool IsSafeNameApp(std::string_view nameApp, const std::vector<std::string_view>& parts) {
    if (nameApp.empty() || nameApp.front() == '\\' || nameApp.front() == '/') return false;
    if (nameApp.find('\0') != std::string_view::npos) return false;
    return std::none_of(parts.begin(), parts.end(), [](std::string_view p) { return p == ".."; });
}

}  // namespace

resultUpdate InstallFile(const structResponse& response, const std::string& directory) {
    try {
        const std::vector<std::string_view> parts = SplitNameApp(response.nameApp);
        if (!IsSafeNameApp(response.nameApp, parts)) return resultError;
        // With no directory the target would be a path from the root of the file system.
        if (directory.empty()) return resultNoDirectory;

        std::string relative = response.nameApp;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        if (FileMatchesMd5(response.MD5, directory + "/" + relative)) return resultAlreadyUpdated;

        std::error_code error;
        if (!std::filesystem::is_directory(directory, error)) return resultNoDirectory;

        std::string targetDirectory = directory;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            if (parts[i].empty()) continue;
            targetDirectory += '/';
            targetDirectory += parts[i];
            struct stat info {};
            if (::lstat(targetDirectory.c_str(), &info) == 0) {
                if (!S_ISDIR(info.st_mode)) return resultError;
            } else {
                // A level that cannot be created makes the extraction fail.
                ::mkdir(targetDirectory.c_str(), 0755);
            }
        }

        ZipArchive::ExtractAll(response.fileData.data(), response.fileData.size(), targetDirectory);
        return resultUpdated;
    } catch (...) {
        return resultError;
    }
}
