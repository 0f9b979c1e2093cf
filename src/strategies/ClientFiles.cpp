/*
 * Builds the set of paths that belong to the running client and answers whether a given path is
 * one of them. OfThisClient gathers mapped binaries, trust files and state files, resolves them
 * and sorts them; Holds resolves its argument the same way and looks it up, first among the files,
 * then inside the folders.
 */
#include "strategies/ClientFiles.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "audit/Backup.h"
#include "audit/Journal.h"
#include "audit/StationLock.h"
#include "audit/StationTrust.h"
#include "install/Installer.h"
#include "install/RealPath.h"
#include "install/RunCommit.h"
#include "settings/Settings.h"
#include "signing/UpdateSignature.h"

namespace talvik {

namespace {

namespace fs = std::filesystem;

// Every file the process has mapped: the executable and each library it was linked or loaded
// with, wherever the dynamic loader found them.
std::vector<std::string> MappedFiles() {
    std::vector<std::string> files;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // The fields before the path contain no slash, so the first one starts it: "… r-xp … 123
        // /usr/lib/libx.so" yields "/usr/lib/libx.so". Anonymous mappings and names like [heap]
        // have none and are skipped.
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        // The kernel adds this suffix once the mapped file is unlinked, so the text is no longer a
        // real path.
        if (path.ends_with(" (deleted)")) continue;
        files.push_back(std::move(path));
    }
    return files;
}

}  // namespace

std::vector<std::string> StatePathsBeside(const std::string& settingsFile) {
    return {settingsFile,
            JournalBeside(settingsFile),
            BackupDirectoryBeside(settingsFile),
            CommitRecordBeside(settingsFile),
            TemporaryRecordBeside(settingsFile),
            LockFileBeside(settingsFile),
            KeptRootsBeside(settingsFile),
            KeptTimestampBeside(settingsFile)};
}

ClientFiles ClientFiles::OfThisClient(const std::string& settingsFile) {
    ClientFiles client;
    std::vector<std::string> files = MappedFiles();
    for (const char* name : {kTrustedKeysFileName, kTrustedRootFileName}) {
        files.push_back((fs::path(SettingFileBesideProgram()).parent_path() / name).string());
    }
    files.push_back(SettingFileBesideProgram());
    for (std::string& path : StatePathsBeside(settingsFile)) files.push_back(std::move(path));
    for (const std::string& file : files) client.files_.push_back(ResolvedAsFarAsItExists(file));
    client.folders_.push_back(ResolvedAsFarAsItExists(BackupDirectoryBeside(settingsFile)));
    client.folders_.push_back(ResolvedAsFarAsItExists(SystemTrustDirectory()));
    // Holds uses binary_search, which needs this order; duplicates, such as a library mapped in
    // several segments, do no harm.
    std::sort(client.files_.begin(), client.files_.end());
    return client;
}

bool ClientFiles::Holds(const std::string& path) const {
    const std::string resolved = ResolvedAsFarAsItExists(path);
    if (std::binary_search(files_.begin(), files_.end(), resolved)) return true;
    // Folder matches cover names not listed one by one, such as individual backups.
    return std::any_of(folders_.begin(), folders_.end(),
                       [&](const std::string& folder) { return IsWithin(resolved, folder); });
}

}  // namespace talvik
