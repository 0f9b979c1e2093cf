#include "strategies/ClientFiles.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "audit/Backup.h"
#include "audit/Journal.h"
#include "audit/StationLock.h"
#include "install/Installer.h"
#include "install/RealPath.h"
#include "install/RunCommit.h"
#include "settings/Settings.h"
#include "signing/UpdateSignature.h"

namespace talvik {

namespace {

namespace fs = std::filesystem;

// Links followed and "." and ".." gone where the path exists, the rest taken as written.
std::string Resolved(const std::string& path) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    return error ? fs::path(path).lexically_normal().string() : resolved.string();
}

// Every file the process has mapped: the executable and each library it was linked or loaded
// with, wherever the dynamic loader found them.
std::vector<std::string> MappedFiles() {
    std::vector<std::string> files;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        if (path.ends_with(" (deleted)")) continue;
        files.push_back(std::move(path));
    }
    return files;
}

}  // namespace

ClientFiles ClientFiles::OfThisClient(const std::string& settingsFile) {
    ClientFiles client;
    std::vector<std::string> files = MappedFiles();
    files.push_back(ExecutableDirectory() + kTrustedKeysFileName);
    files.push_back(
        (fs::path(SettingFileBesideProgram()).parent_path() / kTrustedKeysFileName).string());
    files.push_back(SettingFileBesideProgram());
    files.push_back(settingsFile);
    files.push_back(JournalBeside(settingsFile));
    files.push_back(TemporaryRecordBeside(settingsFile));
    files.push_back(CommitRecordBeside(settingsFile));
    files.push_back(LockFileBeside(settingsFile));
    for (const std::string& file : files) client.files_.push_back(Resolved(file));
    client.folders_.push_back(Resolved(BackupDirectoryBeside(settingsFile)));
    client.folders_.push_back(Resolved(SystemTrustDirectory()));
    std::sort(client.files_.begin(), client.files_.end());
    return client;
}

bool ClientFiles::Holds(const std::string& path) const {
    const std::string resolved = Resolved(path);
    if (std::binary_search(files_.begin(), files_.end(), resolved)) return true;
    return std::any_of(folders_.begin(), folders_.end(),
                       [&](const std::string& folder) { return IsWithin(resolved, folder); });
}

}  // namespace talvik
