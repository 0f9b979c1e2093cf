#include "RepositoryManifests.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "RootMetadata.h"
#include "protocol/JsonWriter.h"
#include "protocol/Protocol.h"
#include "signing/Minisign.h"

namespace fs = std::filesystem;
namespace protocol = talvik::protocol;
using talvik::IsValidUtf8;

namespace {

const char kRewrite[] = "; write it again with --write-manifests and sign it with minisign";
// Format 1 listed only an update's own files; no client takes it any more.
constexpr std::string_view kFormat1Header = "talvik-manifest 1\n";

// What `listed` says that the files do not: the first name, in byte order, whose line differs.
std::string FirstDifference(const talvik::Manifest& listed, const talvik::Manifest& actual) {
    std::map<std::string_view, const talvik::ManifestFile*> lines;
    for (const talvik::ManifestFile& file : listed.files) lines[file.nameApp] = &file;
    std::map<std::string_view, const talvik::ManifestFile*> files;
    for (const talvik::ManifestFile& file : actual.files) files[file.nameApp] = &file;

    std::vector<std::string_view> names;
    for (const auto& [name, line] : lines) names.push_back(name);
    for (const auto& [name, file] : files) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const std::string_view name : names) {
        const auto line = lines.find(name);
        const auto file = files.find(name);
        if (file == files.end()) {
            return "lists " + std::string(name) + ", which no update up to " +
                   std::to_string(actual.version) + " holds";
        }
        if (line == lines.end()) return "does not list " + std::string(name);
        if (line->second->size != file->second->size) {
            return "gives " + std::string(name) + " " + std::to_string(line->second->size) +
                   " bytes, the file has " + std::to_string(file->second->size);
        }
        if (line->second->sha256 != file->second->sha256) {
            return "gives another SHA-256 of " + std::string(name);
        }
        if (line->second->changed != file->second->changed) {
            return "gives " + std::string(name) + " as changed in " +
                   std::to_string(line->second->changed) + ", the newest update holding it is " +
                   std::to_string(file->second->changed);
        }
    }
    return "differs from the files";
}

void WriteAtomically(const fs::path& path, const std::string& text) {
    fs::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) throw RepositoryError(temporary.string() + ": cannot be written");
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        fs::remove(temporary, error);
        throw RepositoryError(path.string() + ": cannot be written");
    }
}

// The text as a POSIX shell reads it back: quoted unless every character is safe bare.
std::string ShellWord(const std::string& text) {
    const bool bare = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
    });
    if (bare) return text;
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

void VersionManifests::Add(const Update& update) {
    for (const RepositoryFile& file : update.files) {
        Line line{&file, {}};
        line.file.nameApp = file.relativePath;
        std::replace(line.file.nameApp.begin(), line.file.nameApp.end(), '/',
                     protocol::kPathSeparator);
        line.file.changed = update.number;
        std::string name = line.file.nameApp;
        lines_.insert_or_assign(std::move(name), std::move(line));
    }
    version_ = update.number;
}

talvik::Manifest VersionManifests::Manifest() {
    talvik::Manifest manifest;
    manifest.version = version_;
    manifest.files.reserve(lines_.size());
    for (auto& [name, line] : lines_) {
        if (line.file.sha256.empty()) {
            std::error_code error;
            line.file.size = fs::file_size(line.source->source, error);
            line.file.sha256 = talvik::Sha256OfFile(line.source->source.string());
            if (error || line.file.sha256.empty()) {
                line.file.sha256.clear();
                throw RepositoryError(line.source->source.string() + ": cannot be read");
            }
        }
        manifest.files.push_back(line.file);
    }
    return manifest;
}

std::vector<fs::path> SignatureFiles(const fs::path& folder,
                                     const std::function<void(const std::string&)>& warn) {
    std::vector<fs::path> paths;
    std::error_code error;
    if (fs::exists(fs::symlink_status(folder / kSignatureFileName, error))) {
        paths.push_back(folder / kSignatureFileName);
    }
    std::map<std::int32_t, fs::path> numbered;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view kPrefix = "manifest.";
        constexpr std::string_view kSuffix = ".minisig";
        if (name == kSignatureFileName || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
            continue;
        }
        const std::string k =
            name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
        std::int32_t number = 0;
        const auto [end, failed] = std::from_chars(k.data(), k.data() + k.size(), number);
        if (k.empty() || k[0] < '1' || k[0] > '9' || failed != std::errc{} ||
            end != k.data() + k.size()) {
            if (warn) {
                warn("ignored: " + it->path().string() +
                     ": signatures are named manifest.minisig and manifest.K.minisig, K a number "
                     "from 1");
            }
            continue;
        }
        numbered[number] = it->path();
    }
    if (error) throw RepositoryError(folder.string() + ": " + error.message());
    for (auto& [number, path] : numbered) paths.push_back(std::move(path));
    return paths;
}

void ReadManifest(const fs::path& folder, Update& update, VersionManifests& expected,
                  const std::function<void(const std::string&)>& warn) {
    const fs::path manifestPath = folder / kManifestFileName;
    const std::optional<std::string> manifest = ReadRepositoryFile(manifestPath);
    const std::vector<fs::path> signaturePaths = SignatureFiles(folder, warn);
    if (!manifest) {
        for (const fs::path& path : signaturePaths) {
            if (warn) warn("ignored: " + path.string() + ": no manifest beside it");
        }
        return;
    }

    const std::string where = manifestPath.string() + ": ";
    if (manifest->starts_with(kFormat1Header)) {
        throw RepositoryError(where +
                              "format 1, which lists only the update's own files and which "
                              "clients refuse: they take format 2, the whole product at its "
                              "version" +
                              kRewrite);
    }
    std::string problem;
    const std::optional<talvik::Manifest> listed = talvik::ParseManifest(*manifest, problem);
    if (!listed) throw RepositoryError(where + "not a manifest (" + problem + ")" + kRewrite);
    if (listed->version != update.number) {
        throw RepositoryError(where + "the manifest of version " + std::to_string(listed->version) +
                              ", not of update " + std::to_string(update.number) + kRewrite);
    }
    const talvik::Manifest actual = expected.Manifest();
    if (*listed != actual) {
        throw RepositoryError(where + "stale: it " + FirstDifference(*listed, actual) + kRewrite);
    }
    update.manifest = *manifest;

    if (signaturePaths.empty()) {
        if (warn) warn("not signed: " + manifestPath.string() + ": served without it");
        return;
    }
    for (const fs::path& signaturePath : signaturePaths) {
        std::optional<std::string> signature = ReadRepositoryFile(signaturePath);
        if (!signature) throw RepositoryError(signaturePath.string() + ": cannot be read");
        // No key here to verify with, but a signature that cannot even be read, or that the JSON
        // text of an answer would change, is refused by every client that checks.
        const talvik::SignatureCheck check = talvik::VerifyMinisign(*manifest, *signature, {});
        if (check.status != talvik::SignatureStatus::UnknownKey) {
            throw RepositoryError(signaturePath.string() + ": not a minisign signature (" +
                                  check.reason + ")");
        }
        if (!IsValidUtf8(*signature)) {
            throw RepositoryError(signaturePath.string() +
                                  ": not UTF-8, so an answer cannot carry it unchanged");
        }
        update.manifestSignatures.push_back(std::move(*signature));
    }
}

void RequireSigned(const Repository& repository, const fs::path& root) {
    for (const Update& update : repository.Updates()) {
        if (update.IsSigned()) continue;
        const fs::path folder = root / std::to_string(update.number);
        throw RepositoryError(
            (folder / (update.manifest.empty() ? kManifestFileName : kSignatureFileName)).string() +
            ": missing, and --require-signed serves signed updates only");
    }
}

void CheckReleaseSignatures(const Repository& repository, const fs::path& root,
                            const RootMetadata& newest, bool require,
                            const std::function<void(const std::string&)>& warn) {
    const std::vector<talvik::MinisignKey> keys = newest.KeysOf(kReleaseRole);
    for (const Update& update : repository.Updates()) {
        if (!update.IsSigned()) continue;
        const int count = CountSigners(update.manifest, update.manifestSignatures, keys);
        if (count >= newest.thresholdRelease) continue;
        const std::string line =
            (root / std::to_string(update.number) / kManifestFileName).string() + ": signed by " +
            std::to_string(count) + " release key(s) of root " + std::to_string(newest.version) +
            ", which asks for " + std::to_string(newest.thresholdRelease) +
            "; stations in root mode refuse update " + std::to_string(update.number);
        if (require) throw RepositoryError(line + ", and --require-signed serves none of that");
        if (warn) warn(line);
    }
}

std::vector<WrittenManifest> WriteManifests(const Repository& repository, const fs::path& root) {
    std::vector<WrittenManifest> written;
    VersionManifests versions;
    for (const Update& update : repository.Updates()) {
        const fs::path folder = root / std::to_string(update.number);
        WrittenManifest result;
        result.number = update.number;
        result.path = folder / kManifestFileName;
        versions.Add(update);
        std::string text;
        try {
            text = talvik::WriteManifest(versions.Manifest());
        } catch (const std::invalid_argument& e) {
            throw RepositoryError(result.path.string() + ": cannot be written: " + e.what());
        }
        const std::vector<fs::path> signatures = SignatureFiles(folder, {});
        result.changed = ReadRepositoryFile(result.path) != text;
        if (result.changed) {
            WriteAtomically(result.path, text);
            for (const fs::path& signature : signatures) {
                std::error_code error;
                if (!fs::remove(signature, error) || error) {
                    throw RepositoryError(signature.string() + ": cannot be removed");
                }
                result.removedSignatures.push_back(signature);
            }
        }
        result.isSigned = !signatures.empty() && !result.changed;
        written.push_back(std::move(result));
    }
    return written;
}

std::string SignCommand(const fs::path& path, std::int32_t number) {
    return "minisign -Sm " + ShellWord(path.string()) + " -t " +
           ShellWord("talvik update " + std::to_string(number));
}
