#pragma once

// The maker's root metadata: which keys sign roots, release manifests and timestamps, and how
// many of them must. Root 1 is installed on the stations; the server serves every later root
// with its signatures, so a station can follow the chain from the root it holds to the newest.
//
//     talvik-root 1
//     product talvik
//     version <n>
//     expires <YYYY-MM-DDTHH:MM:SSZ>
//     threshold root <t>
//     threshold release <t>
//     threshold timestamp <t>
//     key <role> <the base64 line of a minisign public-key file>
//
// UTF-8 without a byte order mark, every line ended by LF and no CR, numbers in decimal without
// sign or leading zeros, times in UTC. One `key` line per key and role (a key may hold several
// roles), sorted in byte order of the whole line, so there is one text for each root.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signing/Minisign.h"

inline constexpr char kRootRole[] = "root";
inline constexpr char kReleaseRole[] = "release";
inline constexpr char kTimestampRole[] = "timestamp";

struct RootKey {
    std::string role;
    // The key's line of its public-key file, as the root text holds it.
    std::string line;
    talvik::MinisignKey key;
};

struct RootMetadata {
    std::int32_t version = 0;
    std::chrono::sys_seconds expires{};
    int thresholdRoot = 0;
    int thresholdRelease = 0;
    int thresholdTimestamp = 0;
    // In any order; the text has them sorted.
    std::vector<RootKey> keys;

    std::vector<talvik::MinisignKey> KeysOf(std::string_view role) const;
    // 0 for a role that is none of the three.
    int ThresholdOf(std::string_view role) const;
};

// The key of a public-key line (the base64 of "Ed", id and key); nullopt when it is none.
std::optional<talvik::MinisignKey> ReadPublicKeyLine(std::string_view line);

// The root's text. Throws std::invalid_argument, with why, for a root that has none: a version
// below 1, a role that is none of the three, a key line twice, two keys under one id, a threshold
// below 1 or above the number of keys of its role.
std::string WriteRoot(const RootMetadata& root);

// Reads a root text and refuses every other spelling; `problem` then says which line and why.
std::optional<RootMetadata> ParseRoot(std::string_view text, std::string& problem);

// YYYY-MM-DDTHH:MM:SSZ.
std::string FormatUtc(std::chrono::sys_seconds time);
std::optional<std::chrono::sys_seconds> ParseUtc(std::string_view text);

// How many distinct keys of `keys` made a valid signature of `message` among `signatures`: a key
// that signed twice counts once.
int CountSigners(std::string_view message, const std::vector<std::string>& signatures,
                 const std::vector<talvik::MinisignKey>& keys);

// A root as the server serves it: its text and its signature files' texts, as they are on disk.
struct ServedRoot {
    std::int32_t version = 0;
    std::filesystem::path path;
    std::string text;
    std::vector<std::string> signatures;
    RootMetadata metadata;
};

// The roots of a root folder, read and checked once at start. Layout:
//
//     <dir>/<n>.root               the root of version n, from 1 without a gap
//     <dir>/<n>.root.<k>.minisig   one minisign signature of it per key, k a number from 1
//
// Every root from 2 on must be signed by a threshold of the root keys of the root before it and
// a threshold of its own, or no station in root mode takes it or any root after it: such a folder
// is refused, as is a gap, a file that cannot be read, a root that is not of the format or names
// another version than its file, and a signature file that is no minisign signature.
class RootChain {
  public:
    // Throws RepositoryError. `warn` hears of entries ignored and of a newest root that has
    // expired at `now`.
    static RootChain Read(
        const std::filesystem::path& directory,
        const std::function<void(const std::string&)>& warn = {},
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    // From version 1 up.
    const std::vector<ServedRoot>& Roots() const { return roots_; }
    const ServedRoot& Newest() const { return roots_.back(); }

  private:
    std::vector<ServedRoot> roots_;
};
