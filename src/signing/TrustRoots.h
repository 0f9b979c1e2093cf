#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signing/Minisign.h"
#include "signing/UpdateSignature.h"

namespace talvik {

// Seconds since 1970-01-01T00:00:00Z.
using UnixTime = std::int64_t;

// How far the station's clock may be off either way before a timestamp counts as expired or as
// issued in the future.
inline constexpr UnixTime kClockTolerance = 10 * 60;

// "YYYY-MM-DDTHH:MM:SSZ", exactly that spelling of a real moment (years 0001 to 9999); nothing
// for anything else.
std::optional<UnixTime> ParseUtcTime(std::string_view text);
// The same spelling of `time`; the time must lie in those years.
std::string UtcTimeText(UnixTime time);

// The three roles of the maker's keys: root keys sign roots, release keys sign manifests, and
// timestamp keys (one of them online on the server) sign the freshness of the server's answers.
enum class KeyRole { Release, Root, Timestamp };

struct RootKey {
    KeyRole role = KeyRole::Root;
    MinisignKey key;
};

// The maker's keys and how many of each role must sign. Its text is what root keys sign:
//
//   talvik-root 1
//   product talvik
//   version <n>                       1 or more; each root after the first is one more
//   expires <YYYY-MM-DDTHH:MM:SSZ>
//   threshold root <t>                at least 1, at most the number of keys of that role
//   threshold release <t>
//   threshold timestamp <t>
//   key <role> <public key>           the base64 line of a minisign .pub file, one line per key
//                                     and role, sorted byte by byte as whole lines
//
// UTF-8, every line ended by LF, nothing else: one text per root.
struct RootMetadata {
    std::int32_t version = 1;
    UnixTime expires = 0;
    int rootThreshold = 1;
    int releaseThreshold = 1;
    int timestampThreshold = 1;
    std::vector<RootKey> keys;

    // The keys of one role, in the order of their lines.
    std::vector<MinisignKey> KeysOf(KeyRole role) const;
    int Threshold(KeyRole role) const;
};

// Reads a root text and refuses anything that is not exactly the format above, or a threshold of
// 0 or above the keys of its role, or one key id for two different keys: `error` then says, in
// Russian, which line and why.
std::optional<RootMetadata> ParseRoot(std::string_view text, std::string& error);
// The root's one text. Throws std::invalid_argument for a root that has none (a version below 1,
// a threshold out of range, a key line twice, a time outside the years 0001 to 9999).
std::string WriteRoot(const RootMetadata& root);

// What the server's online key vouches for: the newest version and its manifest, and for how
// long that statement holds. Its text is what timestamp keys sign:
//
//   talvik-timestamp 1
//   product talvik
//   latest <N>
//   manifest <sha256 of the bytes of manifest N, 64 lowercase hexadecimal digits>
//   issued <YYYY-MM-DDTHH:MM:SSZ>
//   expires <YYYY-MM-DDTHH:MM:SSZ>
//
// UTF-8, every line ended by LF, nothing else.
struct Timestamp {
    std::int32_t latest = 0;
    std::string manifestSha256;
    UnixTime issued = 0;
    UnixTime expires = 0;
};

std::optional<Timestamp> ParseTimestamp(std::string_view text, std::string& error);
std::string WriteTimestamp(const Timestamp& timestamp);

// The distinct keys of `keys` that signed `message` among `signatures`: a key counts once however
// many of its signatures there are. `problem` keeps why the first signature that did not count
// was refused.
struct SignatureCount {
    std::vector<std::string> keyIds;
    std::string problem;
};
SignatureCount CountSignatures(std::string_view message, const std::vector<std::string>& signatures,
                               const std::vector<MinisignKey>& keys);

// "<n> из <t>" with the first refusal's reason after it, for "… не подписан порогом …: ".
std::string ShortOfThreshold(const SignatureCount& count, int threshold);

// A root as the server sends it, with the signatures of its root keys.
struct SignedRoot {
    std::string text;
    std::vector<std::string> signatures;
};

struct VerifiedRoot {
    RootMetadata metadata;
    SignedRoot signedRoot;
};

// Follows `offered` from `held`: entries of `held`'s version or below are passed over, each one
// after must be the next version and be signed by a threshold of the root keys of the root before
// it and by a threshold of its own root keys. Returns the roots that verified, in order (none
// when nothing newer was offered); nothing, with `error` in Russian, when one does not.
std::optional<std::vector<VerifiedRoot>> ExtendRootChain(const RootMetadata& held,
                                                         const std::vector<SignedRoot>& offered,
                                                         std::string& error);

// Why `root` may no longer be used at `now`, or empty while it may.
std::string RootExpiry(const RootMetadata& root, UnixTime now);

// Verifies a timestamp under the newest root: signed by a threshold of its timestamp keys, not
// expired and not issued in the future (kClockTolerance either way), and neither issued before
// `last` nor naming a lower version than it. `reason` then begins with "метка свежести ".
std::optional<Timestamp> VerifyTimestamp(std::string_view text,
                                         const std::vector<std::string>& signatures,
                                         const RootMetadata& root,
                                         const std::optional<Timestamp>& last, UnixTime now,
                                         std::string& reason);

// Verifies a manifest signed by a threshold of the root's release keys and reads it. The
// verified manifest's keyId lists the keys that signed, joined with ", ".
std::optional<VerifiedManifest> VerifyReleaseManifest(std::string_view manifestText,
                                                      const std::vector<std::string>& signatures,
                                                      const RootMetadata& root,
                                                      std::string& reason);

}  // namespace talvik
