#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A repository folder that cannot be served as it stands; the message names the file and what is
// wrong with it.
class RepositoryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Date and time of an update as its meta file gives them (no time zone: the client reads them
// as its local time).
struct UpdateDate {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct RepositoryFile {
    // Relative to the update's files/ folder, levels separated by "/".
    std::string relativePath;
    std::filesystem::path source;
};

struct Update {
    std::int32_t number = 0;
    UpdateDate date;
    std::string description;
    // Sorted by relativePath, byte by byte: file k of the update is files[k - 1].
    std::vector<RepositoryFile> files;
    // The texts of <number>/manifest and of its minisign signatures: <number>/manifest.minisig
    // first, then <number>/manifest.<k>.minisig by k; empty when absent. Answers carry the
    // manifest only with a signature.
    std::string manifest;
    std::vector<std::string> manifestSignatures;

    bool IsSigned() const { return !manifest.empty() && !manifestSignatures.empty(); }
};

// One file of a version or of a range of versions: the newest update of it that counts.
struct VersionFile {
    const Update* update;
    const RepositoryFile* file;
};

// The updates of a repository folder, read once. Layout:
//
//     <repo>/<number>/meta            date=YYYY-MM-DD HH:MM:SS, description=<text>
//     <repo>/<number>/files/<path>    the files of that update
//     <repo>/<number>/manifest        optional: the list of those files that the maker signs
//     <repo>/<number>/manifest.minisig   optional: its minisign signature
//     <repo>/<number>/manifest.<k>.minisig   optional: more signatures, one per key, k from 1
//
// Entries whose name is not a decimal number above 0 without leading zeros (and within 32 bits)
// are ignored. Reading refuses anything the client could not install as it is meant: a file name
// that is not UTF-8 or holds "^" or "\" (the client takes both as directory separators), an entry
// that is not a regular file or directory (a symbolic link could reach outside the repository),
// a file of 2 GiB or more (the server holds each archive in memory as hexadecimal text).
class Repository {
  public:
    enum class Manifests {
        // Read and check against the files: a manifest that does not list them as they are
        // stops the scan, since every client that checks signatures would refuse the update.
        Check,
        // Not read at all: the files are about to get manifests written anew.
        Ignore,
    };

    // Throws RepositoryError. `warn` receives a line for each entry that is ignored and for each
    // manifest that is not served.
    static Repository Scan(const std::filesystem::path& root,
                           const std::function<void(const std::string&)>& warn = {},
                           Manifests manifests = Manifests::Check);

    // Ascending by number.
    const std::vector<Update>& Updates() const { return *updates_; }
    const Update* Find(std::int32_t number) const;
    const Update* Latest() const;

    // Every file of the updates numbered above `after` up to `upTo`, each once, in the version of
    // the highest such update that holds it; sorted by path. Kept once made, since the client asks
    // for the same list once per file it fetches.
    std::shared_ptr<const std::vector<VersionFile>> FilesOfRange(std::int64_t after,
                                                                 std::int64_t upTo) const;

  private:
    struct RangeCache {
        std::mutex lock;
        // Keyed by positions in the list of updates, not by the numbers a client sends, so the
        // cache holds at most one list per pair of updates whatever clients ask.
        std::map<std::pair<std::size_t, std::size_t>,
                 std::shared_ptr<const std::vector<VersionFile>>>
            lists;
    };

    // Behind pointers so that a Repository can move while VersionFile pointers stay valid.
    std::shared_ptr<const std::vector<Update>> updates_ = std::make_shared<std::vector<Update>>();
    std::shared_ptr<RangeCache> ranges_ = std::make_shared<RangeCache>();
};

// Reads the text of a meta file. Lines "key=value"; blank lines and lines starting with "#" are
// skipped; CR LF line ends and a UTF-8 byte order mark are accepted. Keys: "date" (required,
// YYYY-MM-DD HH:MM:SS) and "description" (optional; "\n" in it is a line break, "\\" a
// backslash, any other backslash stays as it is). Throws RepositoryError naming `origin`.
void ParseMeta(std::string_view text, const std::string& origin, Update& update);

// The text of the repository's file `path`; nullopt when there is no such entry. Anything but a
// regular file is refused, as for the files of an update. Throws RepositoryError.
std::optional<std::string> ReadRepositoryFile(const std::filesystem::path& path);

// The text of `date` under a strftime pattern.
std::string FormatUpdateDate(const UpdateDate& date, const std::string& pattern);
