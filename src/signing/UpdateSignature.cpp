/*
 * Chooses where the station's trust anchor lives, loads the maker's keys from it and checks an
 * update's manifest against them. The two path functions prefer the system directory, held in a
 * mutex-guarded global, over the folder of the program's settings file. Keys read from the chosen
 * path go into VerifyManifest, which passes the text on to ReadSignedManifest only once a
 * signature has matched.
 */
#include "signing/UpdateSignature.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "settings/Settings.h"

namespace talvik {

namespace {

std::mutex gTrustDirectoryMutex;
std::string gTrustDirectory = "/etc/talvik";

}  // namespace

// Returns a copy made under the lock, so a later change of the directory cannot touch a string the
// caller holds.
std::string SystemTrustDirectory() {
    std::lock_guard lock(gTrustDirectoryMutex);
    return gTrustDirectory;
}

std::string TrustedKeysPath() {
    const std::string system = SystemTrustDirectory() + "/" + kTrustedKeysFileName;
    struct stat info {};
    // lstat does not follow links, so a dangling link counts as present. Any failure other than
    // ENOENT, such as EACCES, also keeps the system path instead of falling back.
    if (::lstat(system.c_str(), &info) == 0 || errno != ENOENT) return system;
    return (std::filesystem::path(SettingFileBesideProgram()).parent_path() / kTrustedKeysFileName)
        .string();
}

std::string TrustedRootPath() {
    const std::string directory = SystemTrustDirectory();
    const std::string system = directory + "/" + kTrustedRootFileName;
    const std::string keys = directory + "/" + kTrustedKeysFileName;
    struct stat info {};
    if (::lstat(system.c_str(), &info) == 0 || errno != ENOENT) return system;
    // With only the keys file installed in the system directory, this still returns the system
    // root path, although nothing exists there.
    if (::lstat(keys.c_str(), &info) == 0 || errno != ENOENT) return system;
    return (std::filesystem::path(SettingFileBesideProgram()).parent_path() / kTrustedRootFileName)
        .string();
}

void SetSystemTrustDirectoryForTesting(std::string directory) {
    std::lock_guard lock(gTrustDirectoryMutex);
    gTrustDirectory = directory.empty() ? "/etc/talvik" : std::move(directory);
}

TrustedKeys ReadTrustedKeysFile(const std::string& path) {
    TrustedKeys trusted;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return trusted;
    // Set before the checks below, so each early return leaves `present` true with no keys, which
    // VerifyManifest refuses.
    trusted.present = true;
    // stat follows links, so a link to a regular file passes while a dangling one or a folder is
    // refused.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        trusted.error = "файл доверенных ключей не файл: " + path;
        return trusted;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        trusted.error = "файл доверенных ключей не читается: " + path;
        return trusted;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        trusted.error = "файл доверенных ключей не читается: " + path;
        return trusted;
    }
    std::string problems;
    // Held in a local until `problems` proves empty, so a partly read list never reaches the
    // caller.
    std::vector<MinisignKey> keys = ReadTrustedKeys(text, problems);
    if (!problems.empty()) {
        trusted.error = "файл доверенных ключей непригоден: " + problems;
        return trusted;
    }
    trusted.keys = std::move(keys);
    return trusted;
}

std::optional<VerifiedManifest> VerifyManifest(std::string_view manifestText,
                                               std::string_view signatureText,
                                               const TrustedKeys& trusted, std::string& reason) {
    if (trusted.keys.empty()) {
        reason = trusted.error.empty() ? "нет доверенных ключей" : trusted.error;
        return std::nullopt;
    }
    const SignatureCheck check = VerifyMinisign(manifestText, signatureText, trusted.keys);
    if (!check.ok()) {
        reason = check.reason;
        return std::nullopt;
    }
    return ReadSignedManifest(manifestText, check.keyId, reason);
}

std::optional<VerifiedManifest> ReadSignedManifest(std::string_view manifestText,
                                                   std::string keyIds, std::string& reason) {
    std::string error;
    std::optional<Manifest> manifest = ParseManifest(manifestText, error);
    if (!manifest) {
        reason = "манифест не читается: " + error;
        return std::nullopt;
    }
    return VerifiedManifest{std::move(*manifest), std::move(keyIds)};
}

}  // namespace talvik
