#include "install/Installer.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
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

// Creates the levels of nameApp below `directory` and extracts the archive there. `mayCommit`
// is asked before anything is replaced.
resultUpdate ExtractInto(const structResponse& response, const std::string& directory,
                         const std::vector<std::string_view>& parts,
                         const std::function<bool()>& mayCommit) {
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
    const bool committed = ZipArchive::ExtractAll(
        response.fileData.data(), response.fileData.size(), targetDirectory, {}, mayCommit);
    return committed ? resultUpdated : resultAlreadyUpdated;
}

// Reading a large old file for its sum takes as long as a good part of the extraction, so it
// runs beside it; an invalid future means the caller compares first.
std::shared_future<bool> CompareBeside(const std::string& md5, const std::string& path) {
    constexpr off_t kLargeFile = 4 << 20;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < kLargeFile) {
        return {};
    }
    try {
        return std::async(std::launch::async, FileMatchesMd5, md5, path).share();
    } catch (const std::system_error&) {
        return {};  // no thread to be had
    }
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
        const std::string target = directory + "/" + relative;

        const std::shared_future<bool> oldIsCurrent = CompareBeside(response.MD5, target);
        if (!oldIsCurrent.valid()) {
            if (FileMatchesMd5(response.MD5, target)) return resultAlreadyUpdated;
            return ExtractInto(response, directory, parts, {});
        }
        resultUpdate result = resultError;
        try {
            result = ExtractInto(response, directory, parts, [&] { return !oldIsCurrent.get(); });
        } catch (...) {
        }
        // A current old file means the archive was never needed, whatever became of it.
        return oldIsCurrent.get() ? resultAlreadyUpdated : result;
    } catch (...) {
        return resultError;
    }
}
