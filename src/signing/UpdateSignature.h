#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signing/Manifest.h"
#include "signing/Minisign.h"

namespace talvik {

inline constexpr const char* kTrustedKeysFileName = "trustedUpdateKeys.pub";
// The root of the maker's keys the station was installed with; where it exists, it alone decides
// what is trusted and the keys file is not read.
inline constexpr const char* kTrustedRootFileName = "trustedUpdateRoot";

// The maker's public keys as the client found them beside its settings file.
struct TrustedKeys {
    // No file: updates are taken as they come, as before signing existed.
    bool present = false;
    // Empty with `present` when the file could not be used in full: then nothing is accepted.
    std::vector<MinisignKey> keys;
    // Why the file cannot be used; empty when every line of it was read.
    std::string error;
};

// The station's trust anchor: /etc/talvik/trustedUpdateKeys.pub, where only root writes, whenever
// that name exists in any form; otherwise the file beside the executable's settings, as a client
// built by hand keeps it. A file beside the executable can neither add to the first nor remove it.
std::string TrustedKeysPath();
// The same for the root: /etc/talvik/trustedUpdateRoot whenever /etc/talvik holds either name in
// any form, so that a root beside the executable cannot set aside the station's keys either.
std::string TrustedRootPath();
// /etc/talvik, or what a test stands in for it.
std::string SystemTrustDirectory();
// Tests stand another folder in for /etc/talvik; an empty one restores it.
void SetSystemTrustDirectoryForTesting(std::string directory);

// Reads `path`. A name that exists in any form (a dangling link, a folder, a file nobody may read)
// means the maker's keys were installed there, so checking is required and nothing is accepted
// until the file is usable. A file with any line that is not a usable key is refused whole: a key
// the maker shipped and we cannot read may be the one the next update is signed with, and taking
// the rest would hide that until then.
TrustedKeys ReadTrustedKeysFile(const std::string& path);

// An update's manifest whose signature by a trusted key was verified.
struct VerifiedManifest {
    Manifest manifest;
    std::string keyId;
};

// Verifies the signature over `manifestText` and reads it. Without keys (a file that holds none)
// everything is refused. On refusal `reason` says, in Russian, why.
std::optional<VerifiedManifest> VerifyManifest(std::string_view manifestText,
                                               std::string_view signatureText,
                                               const TrustedKeys& trusted, std::string& reason);

// Reads a manifest whose signatures by `keyIds` were verified; refused, with `reason`, when it is
// not a manifest.
std::optional<VerifiedManifest> ReadSignedManifest(std::string_view manifestText,
                                                   std::string keyIds, std::string& reason);

}  // namespace talvik
