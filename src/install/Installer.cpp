#include "install/Installer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "install/FileMd5.h"
#include "install/RealPath.h"
#include "install/ZipArchive.h"

namespace talvik {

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

// Why an installation is refused before any archive is opened.
class InstallRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::vector<std::string_view> SplitNameApp(std::string_view nameApp) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t separator = nameApp.find_first_of("\\/");
        parts.push_back(nameApp.substr(0, separator));
        if (separator == std::string_view::npos) return parts;
        nameApp.remove_prefix(separator + 1);
    }
}

// nameApp comes from the server; it must name a file below the installation directory.
void RefuseUnsafeNameApp(std::string_view nameApp, const std::vector<std::string_view>& parts) {
    if (nameApp.empty()) throw InstallRefused("empty nameApp");
    if (nameApp.front() == '\\' || nameApp.front() == '/' ||
        nameApp.find('\0') != std::string_view::npos ||
        std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p == ".."; })) {
        throw InstallRefused("nameApp outside the installation directory: " + std::string(nameApp));
    }
    if (parts.back().empty()) {
        throw InstallRefused("nameApp names no file: " + std::string(nameApp));
    }
}

std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Where the target of nameApp really lies once symbolic links are followed.
struct Target {
    std::string directory;                   // real path of nameApp's folder levels
    std::vector<std::string> missingLevels;  // levels to create first, top down
    std::string ownPath;                     // the target's path in `directory`
    std::string file;                        // the file it leads to: ownPath unless a link
};

// Follows a chain of links from the target's own path. A link that points at nothing yet leads to
// where the file is to be: an update brings the file the link stands for.
std::string FollowFileLinks(const std::string& ownPath, const std::string& realRoot) {
    constexpr int kMostLinks = 40;  // the kernel's own bound
    std::string path = ownPath;
    for (int links = 0;; ++links) {
        struct stat info {};
        const bool exists = ::lstat(path.c_str(), &info) == 0;
        if (!exists && errno != ENOENT) throw InstallRefused(ErrnoText("cannot examine", path));
        if (!exists || !S_ISLNK(info.st_mode)) break;
        if (links == kMostLinks) throw InstallRefused("too many symbolic links: " + ownPath);
        std::error_code error;
        const std::string next = std::filesystem::read_symlink(path, error).string();
        if (error) throw InstallRefused("cannot read the symbolic link " + path);
        path = next.starts_with('/') ? next : path.substr(0, path.rfind('/') + 1) + next;
    }
    if (path == ownPath) return path;

    const std::size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    const std::optional<std::string> parent =
        RealPath(path.substr(0, std::max<std::size_t>(slash, 1)));
    if (name.empty() || name == "." || name == ".." || !parent) {
        throw InstallRefused("symbolic link leads to no file: " + ownPath);
    }
    std::string file = *parent == "/" ? "/" + name : *parent + "/" + name;
    if (!IsWithin(file, realRoot) || file == realRoot) {
        throw InstallRefused("symbolic link leads outside the installation directory: " + ownPath);
    }
    return file;
}

Target Resolve(const std::string& realRoot, const std::vector<std::string_view>& parts) {
    Target target;
    std::string running = realRoot;
    bool missing = false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].empty()) continue;
        std::string next = running + "/" + std::string(parts[i]);
        struct stat info {};
        if (missing) {
            target.missingLevels.push_back(next);
        } else if (::lstat(next.c_str(), &info) != 0) {
            if (errno != ENOENT) throw InstallRefused(ErrnoText("cannot examine", next));
            missing = true;
            target.missingLevels.push_back(next);
        } else if (S_ISLNK(info.st_mode)) {
            const std::optional<std::string> real = RealPath(next);
            if (!real) throw InstallRefused("symbolic link leads to no directory: " + next);
            if (!IsWithin(*real, realRoot)) {
                throw InstallRefused("symbolic link leads outside the installation directory: " +
                                     next);
            }
            if (::stat(real->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                throw InstallRefused("not a directory: " + next);
            }
            next = *real;
        } else if (!S_ISDIR(info.st_mode)) {
            throw InstallRefused("not a directory: " + next);
        }
        running = std::move(next);
    }
    target.directory = running;
    target.ownPath = running + "/" + std::string(parts.back());
    target.file = missing ? target.ownPath : FollowFileLinks(target.ownPath, realRoot);
    return target;
}

// "MD5" as the sum of the staged target is checked against, or empty when it is no sum.
std::string SumToCheck(const std::string& md5) {
    if (md5.size() != 32) return {};
    std::string sum;
    for (const char c : md5) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        sum += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return sum;
}

// Creates the missing levels of nameApp and extracts the archive into its folder. `mayCommit`
// is asked before anything is replaced.
resultUpdate ExtractInto(std::span<const std::uint8_t> archive, const std::string& md5,
                         const Target& target, std::string_view name,
                         const std::string& temporaryRecord, const std::function<bool()>& mayCommit,
                         const StagedCheck& checkStaged) {
    // A level that cannot be created makes the extraction fail.
    for (const std::string& level : target.missingLevels) ::mkdir(level.c_str(), 0755);
    ExtractOptions options;
    options.target = name;
    options.targetMd5 = SumToCheck(md5);
    if (target.file != target.ownPath) options.targetFile = target.file;
    options.mayCommit = mayCommit;
    if (checkStaged) {
        options.checkStaged = [&checkStaged](const std::filesystem::path& staged,
                                             std::size_t regularFiles) {
            return checkStaged(staged.string(), regularFiles);
        };
    }
    options.temporaryRecord = temporaryRecord;
    const bool committed =
        ZipArchive::ExtractAll(archive.data(), archive.size(), target.directory, options);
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

resultUpdate Install(const std::string& nameApp, const std::string& md5,
                     std::span<const std::uint8_t> archive, const std::string& directory,
                     const std::string& temporaryRecord, const StagedCheck& checkStaged,
                     std::string& failure) {
    try {
        const std::vector<std::string_view> parts = SplitNameApp(nameApp);
        RefuseUnsafeNameApp(nameApp, parts);
        // With no directory the target would be a path from the root of the file system.
        if (directory.empty()) return resultNoDirectory;

        const std::optional<std::string> realRoot = RealPath(directory);
        struct stat info {};
        if (!realRoot || ::stat(realRoot->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            // The sum is compared first, but no file can match below a missing directory.
            return resultNoDirectory;
        }
        const Target target = Resolve(*realRoot, parts);

        const std::shared_future<bool> oldIsCurrent = CompareBeside(md5, target.file);
        if (!oldIsCurrent.valid()) {
            if (FileMatchesMd5(md5, target.file)) return resultAlreadyUpdated;
            return ExtractInto(archive, md5, target, parts.back(), temporaryRecord, {},
                               checkStaged);
        }
        resultUpdate result = resultError;
        try {
            result = ExtractInto(
                archive, md5, target, parts.back(), temporaryRecord,
                [&] { return !oldIsCurrent.get(); }, checkStaged);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // A current old file means the archive was never needed, whatever became of it.
        return oldIsCurrent.get() ? resultAlreadyUpdated : result;
    } catch (const std::exception& e) {
        failure = e.what();
        return resultError;
    } catch (...) {
        failure = "unknown error";
        return resultError;
    }
}

}  // namespace

resultUpdate InstallFile(const std::string& nameApp, const std::string& md5,
                         std::span<const std::uint8_t> archive, const std::string& directory,
                         const std::string& temporaryRecord, std::string* failure,
                         const StagedCheck& checkStaged) {
    std::string reason;
    const resultUpdate result =
        Install(nameApp, md5, archive, directory, temporaryRecord, checkStaged, reason);
    if (failure != nullptr) *failure = result == resultError ? reason : std::string();
    return result;
}

std::string TemporaryRecordBeside(const std::string& settingsFile) {
    return settingsFile + ".temporaries";
}

}  // namespace talvik
