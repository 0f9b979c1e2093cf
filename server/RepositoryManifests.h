#pragma once

// The signed side of a repository: each update's manifest (the list of the product's files at
// that version that the maker signs, see signing/Manifest.h) and minisign's signature of it, kept
// beside its meta file. The server only checks that a manifest still lists the files as they are
// and passes both on; the secret key never comes near it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Repository.h"
#include "RootMetadata.h"
#include "signing/Manifest.h"

inline constexpr char kManifestFileName[] = "manifest";
inline constexpr char kSignatureFileName[] = "manifest.minisig";

// The manifests of a repository's versions as its files stand, made one version after another in
// ascending order. The manifest of update N lists every file of the product at N: each path of
// the updates up to N, with the content of the newest of them that holds it and that update's
// number as `changed`, the "nameApp" a file answer sends as its name. A file is read only when a
// manifest that lists it is asked for, and once however many versions list it, so a repository
// without manifests is never read whole at start.
class VersionManifests {
  public:
    // Lays the files of `update`, which follows every update added before it, over theirs.
    void Add(const Update& update);
    // The manifest of the update added last. Throws RepositoryError when a file cannot be read.
    talvik::Manifest Manifest();

  private:
    struct Line {
        const RepositoryFile* source = nullptr;
        // Its sha256 is empty until the file has been read.
        talvik::ManifestFile file;
    };
    std::map<std::string, Line> lines_;
    std::int32_t version_ = 0;
};

// The signature files of the manifest in `folder`: manifest.minisig first, then
// manifest.<k>.minisig by k (a number from 1; `warn` hears of other names of that shape, which
// are ignored).
std::vector<std::filesystem::path> SignatureFiles(
    const std::filesystem::path& folder, const std::function<void(const std::string&)>& warn);

// Reads the manifest and its signatures in the update's `folder` into `update`. Throws
// RepositoryError naming the file when the manifest is not exactly `expected` (the one
// VersionManifests gives for the update), or when a signature is no minisign signature that
// could reach a client intact. `warn` hears of a manifest without a signature and of signatures
// without a manifest: neither is served.
void ReadManifest(const std::filesystem::path& folder, Update& update, VersionManifests& expected,
                  const std::function<void(const std::string&)>& warn);

// Throws RepositoryError naming the first file missing for an update to be signed.
void RequireSigned(const Repository& repository, const std::filesystem::path& root);

// Counts the release keys of `newest` (the newest root) that signed each signed update's
// manifest: stations in root mode refuse an update signed by fewer than its threshold. `warn`
// hears of each such update; with `require` the first throws RepositoryError instead.
void CheckReleaseSignatures(const Repository& repository, const std::filesystem::path& root,
                            const RootMetadata& newest, bool require,
                            const std::function<void(const std::string&)>& warn);

struct WrittenManifest {
    std::int32_t number = 0;
    std::filesystem::path path;
    // The file did not exist or held another text.
    bool changed = false;
    // The signatures of the earlier text, removed since they no longer sign what is there.
    std::vector<std::filesystem::path> removedSignatures;
    // The manifest kept its text and a signature file is beside it; whether the signatures are
    // good only the holders of the public keys can tell.
    bool isSigned = false;
};

// Writes the manifest of every update of `repository`, read from `root`; the same files always
// give the same bytes. A manifest that already holds its text is left as it is, with its
// signature. Throws RepositoryError.
std::vector<WrittenManifest> WriteManifests(const Repository& repository,
                                            const std::filesystem::path& root);

// The shell command that signs the manifest at `path` with minisign's default secret key, the
// trusted comment naming the update.
std::string SignCommand(const std::filesystem::path& path, std::int32_t number);
