#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signing/Manifest.h"
#include "signing/Minisign.h"

namespace talvik {

inline constexpr const char* kTrustedKeysFileName = "trustedUpdateKeys.pub";

// The maker's public keys as the client found them beside its settings file.
struct TrustedKeys {
    // No file: updates are taken as they come, as before signing existed.
    bool present = false;
    // Empty with `present` when the file could not be used in full: then nothing is accepted.
    std::vector<MinisignKey> keys;
    // Why the file cannot be used; empty when every line of it was read.
    std::string error;
};

// Reads `path`. A file with any line that is not a usable key is refused whole: a key the maker
// shipped and we cannot read may be the one the next update is signed with, and taking the rest
// would hide that until then.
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

}  // namespace talvik
