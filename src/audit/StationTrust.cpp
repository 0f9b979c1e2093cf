/*
 * Works out which maker's keys or roots a station goes by, and writes back what it has since
 * accepted. StationTrustRoot starts from the installed root, extends it with the kept roots and
 * adds the last timestamp; when it reports no root present, its caller turns to
 * StationTrustedKeys. Both report a refusal the same way: `present` set together with a non-empty
 * `error`, so a caller has to look at both. KeepRoots and KeepTimestamp update the caller's
 * StationRoot and replace the files beside the settings that the next StationTrustRoot reads.
 */
#include "audit/StationTrust.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include "audit/Journal.h"
#include "audit/Rollback.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "protocol/JsonAnswer.h"
#include "protocol/JsonWriter.h"
#include "protocol/Protocol.h"

namespace talvik {

namespace {

// Far more than any chain of roots a maker signs in the life of a plant.
constexpr std::size_t kMostStateBytes = std::size_t{16} << 20;

// Absent means ENOENT and nothing else: a path that cannot be examined, say for want of
// permission, counts as there, so the reading that follows fails with an error instead of the file
// being passed over. lstat also makes a dangling symbolic link count as there.
bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// The whole regular file at `path`, or nothing with `error` saying why, naming it as `what`.
std::optional<std::string> ReadStateFile(const std::string& path, const std::string& what,
                                         std::string& error) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
        error = what + " не читается: " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        error = what + " не файл: " + path;
        return std::nullopt;
    }
    std::string text;
    // One byte more than the limit is asked for, to tell a file that just fits from one that was
    // cut: 16777216 bytes pass, 16777217 are refused.
    if (!ReadAll(fd.get(), text, kMostStateBytes + 1) || text.size() > kMostStateBytes) {
        error = what + " не читается: " + path;
        return std::nullopt;
    }
    return text;
}

// Writes the form that ReadRootsText reads back, so the two must change together. A root's text
// goes in as a quoted string and not as nested JSON, because the signatures belong to that exact
// text and not to a re-formatted equal of it.
std::string RootsText(const std::vector<VerifiedRoot>& roots) {
    std::string text = "{" + JsonWriter::Quoted(protocol::kRoots) + ":[";
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const SignedRoot& root = roots[i].signedRoot;
        text += (i == 0 ? "{" : ",{") + JsonWriter::Quoted(protocol::kRoot) + ":" +
                JsonWriter::Quoted(root.text) + "," + JsonWriter::Quoted(protocol::kSignatures) +
                ":[";
        for (std::size_t k = 0; k < root.signatures.size(); ++k) {
            text += (k == 0 ? "" : ",") + JsonWriter::Quoted(root.signatures[k]);
        }
        text += "]}";
    }
    return text + "]}\n";
}

// The roots the file holds, as the server sent them; nothing when it is not such a file.
std::optional<std::vector<SignedRoot>> ReadRootsText(const std::string& text) {
    JsonAnswer parsed;
    // This checks the form alone; the signatures are verified later by ExtendRootChain. One
    // malformed element rejects the whole file, since a chain with a link left out could not be
    // followed. An empty array is well formed and gives an empty list, which is not the same as
    // nothing.
    if (!parsed.Parse(text) || !parsed.Root()->IsObject()) return std::nullopt;
    const JsonValue* roots = parsed.Root()->Get(protocol::kRoots);
    if (roots == nullptr || !roots->IsArray()) return std::nullopt;
    std::vector<SignedRoot> read;
    for (const JsonValue& element : roots->Elements()) {
        const JsonValue* root = element.Get(protocol::kRoot);
        const JsonValue* signatures = element.Get(protocol::kSignatures);
        if (root == nullptr || !root->IsString() || signatures == nullptr ||
            !signatures->IsArray()) {
            return std::nullopt;
        }
        SignedRoot entry{std::string(root->Text()), {}};
        for (const JsonValue& signature : signatures->Elements()) {
            if (!signature.IsString()) return std::nullopt;
            entry.signatures.emplace_back(signature.Text());
        }
        read.push_back(std::move(entry));
    }
    return read;
}

}  // namespace

TrustedKeys StationTrustedKeys(const std::string& settingsFile) {
    TrustedKeys trusted;
    try {
        trusted = ReadTrustedKeysFile(TrustedKeysPath());
    } catch (const std::exception& e) {
        // A file we could not even look at may still hold the maker's keys: refuse, never skip.
        trusted = {};
        trusted.present = true;
        trusted.error = std::string("файл доверенных ключей не читается: ") + e.what();
        return trusted;
    }
    // A file that was found decides by itself, even when it carries an error. The journal is asked
    // only when there is no file.
    if (trusted.present) return trusted;
    try {
        if (ReadVersionHistory(JournalBeside(settingsFile)).signedInstallations) {
            trusted.present = true;
            trusted.error = "файл доверенных ключей исчез после подписанных установок";
        }
    } catch (const JournalError& e) {
        // An unreadable journal cannot rule out earlier signed installations, so it refuses just
        // as a journal that shows them does.
        trusted.present = true;
        trusted.error =
            std::string("нет файла доверенных ключей, а журнал не читается: ") + e.what();
    }
    return trusted;
}

// The folder comes from the settings file: "/srv/a/settings.xml" gives "/srv/a/updateRoots.json".
// A bare file name has an empty parent, and the result is then relative to the working directory.
std::string KeptRootsBeside(const std::string& settingsFile) {
    return (std::filesystem::path(settingsFile).parent_path() / kKeptRootsFileName).string();
}

std::string KeptTimestampBeside(const std::string& settingsFile) {
    return (std::filesystem::path(settingsFile).parent_path() / kKeptTimestampFileName).string();
}

StationRoot StationTrustRoot(const std::string& settingsFile) {
    StationRoot station;
    try {
        const std::string anchorPath = TrustedRootPath();
        const std::string keptPath = KeptRootsBeside(settingsFile);
        if (!Exists(anchorPath)) {
            // Roots the station took are no less trusted for a file that went: refuse rather
            // than fall back to the keys file or to no checks at all.
            bool rotated = Exists(keptPath);
            if (!rotated) {
                try {
                    // -1 stands for a journal that names no root; another value shows that roots
                    // were taken here even if the kept file went as well.
                    rotated = ReadVersionHistory(JournalBeside(settingsFile)).newestRoot != -1;
                } catch (const JournalError&) {
                    // The keys' reading of the journal refuses then.
                }
            }
            if (rotated) {
                station.present = true;
                station.error = "файл корня доверия исчез после смены корней";
            }
            // With no trace of an earlier root `present` stays false, which sends the caller to
            // the trusted keys file.
            return station;
        }
        // Set before the first read, so that each early return below is a refusal and cannot pass
        // for a station without a root.
        station.present = true;
        std::string error;
        const std::optional<std::string> anchorText =
            ReadStateFile(anchorPath, "файл корня доверия", error);
        if (!anchorText) {
            station.error = error;
            return station;
        }
        std::optional<RootMetadata> anchor = ParseRoot(*anchorText, error);
        if (!anchor) {
            station.error = "файл корня доверия непригоден: " + error;
            return station;
        }
        // The installed root is where the chain begins, so it has to be in `newest` before
        // ExtendRootChain is called with it.
        station.newest = std::move(*anchor);

        if (Exists(keptPath)) {
            const std::optional<std::string> keptText =
                ReadStateFile(keptPath, "проверенные корни", error);
            if (!keptText) {
                station.error = error;
                return station;
            }
            const std::optional<std::vector<SignedRoot>> kept = ReadRootsText(*keptText);
            if (!kept) {
                station.error = "проверенные корни непригодны: " + keptPath + " не в их формате";
                return station;
            }
            // Verified again from the installed root: the state folder is writable by the
            // operators' group, and a root is the one thing a write there must not give.
            std::optional<std::vector<VerifiedRoot>> chain =
                ExtendRootChain(station.newest, *kept, error);
            if (!chain) {
                station.error = "проверенные корни непригодны: " + error;
                return station;
            }
            // The newest root is copied out before the chain is moved away on the next line; the
            // other order would read a moved-from vector. An empty chain leaves the installed root
            // as the newest.
            if (!chain->empty()) station.newest = chain->back().metadata;
            station.kept = std::move(*chain);
        }

        const std::string timestampPath = KeptTimestampBeside(settingsFile);
        // No file is a normal state: `lastTimestamp` stays empty and there is no error.
        if (Exists(timestampPath)) {
            const std::optional<std::string> text =
                ReadStateFile(timestampPath, "принятая метка свежести", error);
            if (!text) {
                station.error = error;
                return station;
            }
            station.lastTimestamp = ParseTimestamp(*text, error);
            if (!station.lastTimestamp) {
                station.error = "принятая метка свежести непригодна: " + error;
                return station;
            }
        }
    } catch (const std::exception& e) {
        // Whatever was filled in before the exception stays in `station`, so `error` has to be
        // looked at before `newest` or `kept`.
        station.present = true;
        station.error = std::string("корень доверия не читается: ") + e.what();
    }
    return station;
}

// `verified` must already be checked as following station.newest in order; nothing here checks it
// again. With roots 2 and 3 kept and 4 passed in, the file is rewritten with 2, 3 and 4, and 4
// becomes the newest.
bool KeepRoots(const std::string& settingsFile, StationRoot& station,
               std::vector<VerifiedRoot> verified, std::string& error) {
    // Nothing new leaves the file untouched. Past this line `kept` has at least one element, which
    // back() below relies on.
    if (verified.empty()) return true;
    // The whole chain from the installed root, so that it can be verified again from there.
    std::vector<VerifiedRoot> kept = station.kept;
    for (VerifiedRoot& root : verified) kept.push_back(std::move(root));
    // Memory is changed before the file is written, so a failed write still leaves this process on
    // the new roots.
    station.newest = kept.back().metadata;
    station.kept = std::move(kept);
    const std::string path = KeptRootsBeside(settingsFile);
    if (!ReplaceFileWhole(path, RootsText(station.kept), 0660)) {
        error = "не записан " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// `timestamp` must be what `text` parses to: the first serves this process, the second is parsed
// again by the next StationTrustRoot. Whether it may replace the previous one is for the caller to
// settle beforehand, as no comparison is made here.
bool KeepTimestamp(const std::string& settingsFile, StationRoot& station, const std::string& text,
                   const Timestamp& timestamp, std::string& error) {
    station.lastTimestamp = timestamp;
    const std::string path = KeptTimestampBeside(settingsFile);
    if (!ReplaceFileWhole(path, text, 0660)) {
        error = "не записан " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace talvik
