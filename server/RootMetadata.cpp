/*
 * Reads, checks and writes root metadata: a versioned text that names minisign keys by role, with
 * a threshold for each role and an expiry time. ParseRoot and WriteRoot are two directions of one
 * strict format, and both call Problem for the rules that span several lines. RootChain::Read
 * loads a folder of numbered roots with their signatures, parses each in ascending order and uses
 * CountSigners to confirm that it is signed by enough root keys of its predecessor and of its own.
 * The first broken rule throws, so a chain is returned complete or not at all.
 */
#include "RootMetadata.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

#include "Repository.h"
#include "protocol/JsonWriter.h"

namespace fs = std::filesystem;
using talvik::MinisignKey;

namespace {

// Written by WriteRoot and compared byte for byte by ParseRoot, so a change here makes existing
// root files unreadable.
constexpr std::string_view kHeader = "talvik-root 1";
constexpr std::string_view kProductLine = "product talvik";
// A role added here also needs a branch in ThresholdOf; without one its threshold is 0 and Problem
// refuses every root.
constexpr std::string_view kRoles[] = {kReleaseRole, kRootRole, kTimestampRole};

bool IsRole(std::string_view role) {
    return std::find(std::begin(kRoles), std::end(kRoles), role) != std::end(kRoles);
}

// Canonical decimal from 1 up within 32 bits.
std::optional<std::int32_t> ParsePositive(std::string_view text) {
    // Demanding a first digit from 1 to 9 rules out "0", "-5", "+5" and "007". Each number thus
    // has one spelling, so a file named 01.root cannot stand beside 1.root as the same version.
    if (text.empty() || text[0] < '1' || text[0] > '9') return std::nullopt;
    std::int32_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars stops at the first character that is no digit, so comparing end rejects "12x";
    // "2147483648" fails through the error code.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return number;
}

std::string KeyLineText(const RootKey& key) { return "key " + key.role + " " + key.line; }

// Empty when the root has a text; otherwise why not.
std::string Problem(const RootMetadata& root) {
    if (root.version < 1) return "version " + std::to_string(root.version) + " is below 1";
    std::map<std::string, MinisignKey> byId;
    std::set<std::string> lines;
    for (const RootKey& key : root.keys) {
        if (!IsRole(key.role)) return "\"" + key.role + "\" is no role";
        // A RootKey holds its key twice, as text and decoded. WriteRoot writes the text while
        // signatures are checked with the decoded key, so the two must agree.
        const std::optional<MinisignKey> read = ReadPublicKeyLine(key.line);
        if (!read || read->id != key.key.id || read->publicKey != key.key.publicKey) {
            return "the key line of " + key.key.IdText() + " is not its public key";
        }
        // The line includes the role, so one key may serve in several roles but appear only once
        // in each.
        if (!lines.insert(KeyLineText(key)).second) {
            return "key " + key.key.IdText() + " twice as " + key.role;
        }
        // emplace leaves an earlier entry in place and returns it, which shows a different key
        // under the same id, even in another role. CountSigners counts ids, so two such keys would
        // count as one signer.
        const auto [known, added] = byId.emplace(key.key.IdText(), key.key);
        if (!added && known->second.publicKey != key.key.publicKey) {
            return "two keys under the id " + key.key.IdText();
        }
    }
    for (const std::string_view role : kRoles) {
        const int threshold = root.ThresholdOf(role);
        const std::size_t keys = root.KeysOf(role).size();
        // With 2 root keys a threshold of 1 or 2 passes, while 0 and 3 are refused. Every role
        // therefore needs at least one key.
        if (threshold < 1 || static_cast<std::size_t>(threshold) > keys) {
            return "threshold " + std::string(role) + " " + std::to_string(threshold) + ", with " +
                   std::to_string(keys) + " " + std::string(role) +
                   " key(s): it must be from 1 to their number";
        }
    }
    return {};
}

std::string ReadWhole(const fs::path& path) {
    if (std::optional<std::string> text = ReadRepositoryFile(path)) return std::move(*text);
    throw RepositoryError(path.string() + ": not a regular file");
}

}  // namespace

std::vector<MinisignKey> RootMetadata::KeysOf(std::string_view role) const {
    std::vector<MinisignKey> keys;
    // The local list hides the member of the same name, hence this->keys.
    for (const RootKey& key : this->keys) {
        if (key.role == role) keys.push_back(key.key);
    }
    return keys;
}

int RootMetadata::ThresholdOf(std::string_view role) const {
    if (role == kRootRole) return thresholdRoot;
    if (role == kReleaseRole) return thresholdRelease;
    if (role == kTimestampRole) return thresholdTimestamp;
    // An unknown role gets 0, which is below any threshold Problem accepts.
    return 0;
}

std::optional<MinisignKey> ReadPublicKeyLine(std::string_view line) {
    // The trusted-keys reader takes comments and blanks around keys; a root's line is the key
    // alone.
    if (line.empty() ||
        line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789+/=") != std::string_view::npos) {
        return std::nullopt;
    }
    std::string error;
    const std::vector<MinisignKey> keys = talvik::ReadTrustedKeys(line, error);
    // A line counts only when the reader finds exactly one key and reports no error.
    if (keys.size() != 1 || !error.empty()) return std::nullopt;
    return keys[0];
}

// Writes the shape ParseUtc reads, for years of four digits; zero seconds give
// 1970-01-01T00:00:00Z. gmtime_r fills the local tm, so concurrent calls share no buffer.
std::string FormatUtc(std::chrono::sys_seconds time) {
    const std::time_t seconds = static_cast<std::time_t>(time.time_since_epoch().count());
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::optional<std::chrono::sys_seconds> ParseUtc(std::string_view text) {
    // Here d stands for any digit and every other character for itself. Checking the whole shape
    // first lets number() below subtract '0' without further tests.
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != kShape.size()) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t count) {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const std::chrono::year_month_day day{std::chrono::year(number(0, 4)),
                                          std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                          std::chrono::day(static_cast<unsigned>(number(8, 2)))};
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // ok() knows the lengths of months and leap years: 2024-02-29 passes, 2023-02-29 does not. A
    // leap second written as 60 is refused.
    if (!day.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return std::chrono::sys_days(day) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

// Gives the same bytes for the same root in whatever order its keys are held, so that signatures
// made over the text stay valid when it is written again. A root that Problem rejects throws
// std::invalid_argument.
std::string WriteRoot(const RootMetadata& root) {
    if (const std::string problem = Problem(root); !problem.empty()) {
        throw std::invalid_argument(problem);
    }
    std::vector<std::string> keyLines;
    for (const RootKey& key : root.keys) keyLines.push_back(KeyLineText(key));
    // ParseRoot requires this order. Sorting whole lines also groups the roles: release, then
    // root, then timestamp.
    std::sort(keyLines.begin(), keyLines.end());
    std::string text = std::string(kHeader) + "\n" + std::string(kProductLine) + "\n";
    text += "version " + std::to_string(root.version) + "\n";
    text += "expires " + FormatUtc(root.expires) + "\n";
    text += "threshold root " + std::to_string(root.thresholdRoot) + "\n";
    text += "threshold release " + std::to_string(root.thresholdRelease) + "\n";
    text += "threshold timestamp " + std::to_string(root.thresholdTimestamp) + "\n";
    for (const std::string& line : keyLines) text += line + "\n";
    return text;
}

// Returns nothing on failure and puts the reason in problem; on success problem is left untouched.
std::optional<RootMetadata> ParseRoot(std::string_view text, std::string& problem) {
    if (!talvik::IsValidUtf8(text)) {
        problem = "not UTF-8";
        return std::nullopt;
    }
    if (text.find('\r') != std::string_view::npos) {
        problem = "a CR: lines end with LF alone";
        return std::nullopt;
    }
    // The line loop below relies on this check. Without a final LF, find would return npos, end +
    // 1 would wrap to 0, and the loop would never shorten the rest.
    if (text.empty() || text.back() != '\n') {
        problem = "the last line does not end with LF";
        return std::nullopt;
    }
    std::vector<std::string_view> lines;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    const auto fail = [&](std::size_t index, const std::string& why) {
        problem = "line " + std::to_string(index + 1) + ": " + why;
        return std::nullopt;
    };
    constexpr std::size_t kKeysFrom = 7;
    // Checked before the number of lines, so that a file of another kind is told it has the wrong
    // header, not that it is too short.
    if (lines[0] != kHeader) return fail(0, "not \"" + std::string(kHeader) + "\"");
    if (lines.size() <= kKeysFrom) {
        problem = "too short: seven lines and at least one key line";
        return std::nullopt;
    }
    if (lines[1] != kProductLine) return fail(1, "not \"" + std::string(kProductLine) + "\"");

    RootMetadata root;
    const auto numbered = [&](std::size_t index, std::string_view prefix, auto& value) -> bool {
        if (!lines[index].starts_with(prefix)) return false;
        const std::optional<std::int32_t> number =
            ParsePositive(lines[index].substr(prefix.size()));
        if (!number) return false;
        value = *number;
        return true;
    };
    if (!numbered(2, "version ", root.version)) {
        return fail(2, "not \"version <n>\" with a number from 1");
    }
    if (!lines[3].starts_with("expires ")) return fail(3, "not \"expires <time>\"");
    // 8 is the length of "expires " with its blank.
    const std::optional<std::chrono::sys_seconds> expires = ParseUtc(lines[3].substr(8));
    if (!expires) return fail(3, "the time is not a valid YYYY-MM-DDTHH:MM:SSZ");
    root.expires = *expires;
    if (!numbered(4, "threshold root ", root.thresholdRoot)) {
        return fail(4, "not \"threshold root <t>\" with a number from 1");
    }
    if (!numbered(5, "threshold release ", root.thresholdRelease)) {
        return fail(5, "not \"threshold release <t>\" with a number from 1");
    }
    if (!numbered(6, "threshold timestamp ", root.thresholdTimestamp)) {
        return fail(6, "not \"threshold timestamp <t>\" with a number from 1");
    }
    for (std::size_t i = kKeysFrom; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (!line.starts_with("key ")) return fail(i, "not \"key <role> <public key>\"");
        // The search starts after "key ", so the role runs from position 4 to the next blank and
        // the rest is the key. A doubled blank leaves either an empty role or a key that starts
        // with a blank, and both are refused below.
        const std::size_t blank = line.find(' ', 4);
        if (blank == std::string_view::npos) return fail(i, "not \"key <role> <public key>\"");
        RootKey key;
        key.role = std::string(line.substr(4, blank - 4));
        key.line = std::string(line.substr(blank + 1));
        if (!IsRole(key.role)) {
            return fail(i, "\"" + key.role + "\" is none of the roles root, release, timestamp");
        }
        const std::optional<MinisignKey> read = ReadPublicKeyLine(key.line);
        if (!read) return fail(i, "not the line of a minisign public key");
        key.key = *read;
        // The strict comparison refuses duplicates as well as wrong order, so a given set of keys
        // has only one accepted arrangement.
        if (i > kKeysFrom && !(lines[i - 1] < line)) {
            return fail(i, line == lines[i - 1]
                               ? std::string("the same as the line before")
                               : std::string("key lines go in byte order of the whole line"));
        }
        root.keys.push_back(std::move(key));
    }
    // Thresholds against the number of keys, and ids shared by different keys, can be judged only
    // once all lines are read.
    if (const std::string why = Problem(root); !why.empty()) {
        problem = why;
        return std::nullopt;
    }
    return root;
}

// Counts distinct keys, not signatures: signatures by A, A and B against the keys A, B and C give
// 2. A signature by a key outside the list, or one that fails, adds nothing.
int CountSigners(std::string_view message, const std::vector<std::string>& signatures,
                 const std::vector<MinisignKey>& keys) {
    std::set<std::string> signers;
    for (const std::string& signature : signatures) {
        const talvik::SignatureCheck check = talvik::VerifyMinisign(message, signature, keys);
        if (check.ok()) signers.insert(check.keyId);
    }
    return static_cast<int>(signers.size());
}

// Works in passes: sort the file names by version, check for gaps, then read and verify each root.
// Unrecognised names only cause a warning, but a fault in a root or in one of its signatures
// throws RepositoryError.
RootChain RootChain::Read(const fs::path& directory,
                          const std::function<void(const std::string&)>& warn,
                          std::chrono::system_clock::time_point now) {
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        throw RepositoryError(directory.string() + ": no such directory");
    }
    std::map<std::int32_t, fs::path> rootFiles;
    // Keyed by version, then by signature number. Directory order is unspecified; the maps make
    // the order numeric, with signature 2 before signature 10.
    std::map<std::int32_t, std::map<std::int32_t, fs::path>> signatureFiles;
    fs::directory_iterator it(directory, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.')) continue;
        // Splits at the first dot: "12.root.3.minisig" gives version 12 and the rest
        // ".root.3.minisig", from which 3 is taken below.
        const std::size_t dot = name.find('.');
        const std::optional<std::int32_t> version =
            dot == std::string::npos ? std::nullopt
                                     : ParsePositive(std::string_view(name).substr(0, dot));
        const std::string_view rest =
            std::string_view(name).substr(dot == std::string::npos ? name.size() : dot);
        if (version && rest == ".root") {
            rootFiles[*version] = it->path();
            continue;
        }
        constexpr std::string_view kSignaturePrefix = ".root.";
        constexpr std::string_view kSignatureSuffix = ".minisig";
        // The length test keeps prefix and suffix from overlapping. ".root.minisig" has 13
        // characters and matches both by sharing a dot, but they need 14 between them, and the
        // subtraction below would wrap around.
        if (version && rest.size() > kSignaturePrefix.size() + kSignatureSuffix.size() &&
            rest.starts_with(kSignaturePrefix) && rest.ends_with(kSignatureSuffix)) {
            const std::string_view k =
                rest.substr(kSignaturePrefix.size(),
                            rest.size() - kSignaturePrefix.size() - kSignatureSuffix.size());
            if (const std::optional<std::int32_t> number = ParsePositive(k)) {
                signatureFiles[*version][*number] = it->path();
                continue;
            }
        }
        if (warn) {
            warn("ignored: " + it->path().string() +
                 ": a root folder holds N.root and N.root.K.minisig, N and K numbers from 1");
        }
    }
    // An iteration error ends the loop early, so it must be reported before the maps are judged;
    // otherwise a folder read in part could look like one with missing roots.
    if (error) throw RepositoryError(directory.string() + ": " + error.message());
    if (rootFiles.empty()) {
        throw RepositoryError((directory / "1.root").string() +
                              ": missing: the root folder holds no root");
    }
    const std::int32_t newest = rootFiles.rbegin()->first;
    // With only 1.root and 3.root present, this throws naming 2.root.
    for (std::int32_t version = 1; version <= newest; ++version) {
        if (rootFiles.count(version) == 0) {
            throw RepositoryError((directory / (std::to_string(version) + ".root")).string() +
                                  ": missing, though " + rootFiles.rbegin()->second.string() +
                                  " is there: roots go from 1 without a gap");
        }
    }
    for (const auto& [version, files] : signatureFiles) {
        // Versions up to the newest all have a root by now, so only signatures numbered above it
        // can be strays.
        if (version <= newest || !warn) continue;
        for (const auto& [k, path] : files) {
            warn("ignored: " + path.string() + ": no root " + std::to_string(version) +
                 " beside it");
        }
    }

    RootChain chain;
    // The map yields versions in ascending order, so the last root in the chain is always the
    // direct predecessor of the one being read.
    for (const auto& [version, path] : rootFiles) {
        ServedRoot root;
        root.version = version;
        root.path = path;
        root.text = ReadWhole(path);
        std::string problem;
        const std::optional<RootMetadata> metadata = ParseRoot(root.text, problem);
        if (!metadata) throw RepositoryError(path.string() + ": not a root (" + problem + ")");
        // Name and content must agree; together with the check for gaps this puts version n at
        // index n - 1 of the chain.
        if (metadata->version != version) {
            throw RepositoryError(path.string() + ": holds version " +
                                  std::to_string(metadata->version) + ", not " +
                                  std::to_string(version));
        }
        root.metadata = *metadata;
        // The lookup creates an empty list for a root without signature files; root 1 is accepted
        // that way.
        for (const auto& [k, signaturePath] : signatureFiles[version]) {
            std::string signature = ReadWhole(signaturePath);
            // Checked against no keys at all, a well-formed signature can only end as UnknownKey,
            // so any other status means a malformed file. Whose signature it is gets decided by
            // CountSigners below.
            const talvik::SignatureCheck check = talvik::VerifyMinisign(root.text, signature, {});
            if (check.status != talvik::SignatureStatus::UnknownKey) {
                throw RepositoryError(signaturePath.string() + ": not a minisign signature (" +
                                      check.reason + ")");
            }
            if (!talvik::IsValidUtf8(signature)) {
                throw RepositoryError(signaturePath.string() +
                                      ": not UTF-8, so an answer cannot carry it unchanged");
            }
            root.signatures.push_back(std::move(signature));
        }
        if (!chain.roots_.empty()) {
            // A station takes root n only when enough keys of the root it holds vouch for it,
            // and enough of its own, so that it can vouch for the next.
            const RootMetadata& before = chain.roots_.back().metadata;
            const RootMetadata& own = root.metadata;
            // Both passes must succeed. If root 1 asks for 2 root keys and root 2 for 1, then root
            // 2 needs signatures by two of root 1's keys and by one of its own; a key listed in
            // both roots counts in both passes.
            for (const RootMetadata* signers : {&before, &own}) {
                const int count =
                    CountSigners(root.text, root.signatures, signers->KeysOf(kRootRole));
                if (count < signers->thresholdRoot) {
                    throw RepositoryError(path.string() + ": signed by " + std::to_string(count) +
                                          " root key(s) of root " +
                                          std::to_string(signers->version) + ", which asks for " +
                                          std::to_string(signers->thresholdRoot) +
                                          "; stations would refuse it and every root after it");
                }
            }
        }
        chain.roots_.push_back(std::move(root));
    }
    const ServedRoot& last = chain.roots_.back();
    // Only the newest root's expiry matters here, and a root that expires exactly now counts as
    // expired. This is a warning, not an error, so the chain is still returned.
    if (last.metadata.expires <= now && warn) {
        warn(last.path.string() + ": the newest root expired at " +
             FormatUtc(last.metadata.expires) +
             "; stations in root mode refuse every answer until a newer root is served");
    }
    return chain;
}
