// Arbitrary bytes as a minisign signature of a signed manifest, and as a trusted-keys file. The
// seeds are real signatures and key files, so mutations reach the verification itself.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "signing/Minisign.h"
#include "unit/signing/MinisignFixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::vector<talvik::MinisignKey> trusted = [] {
        std::string error;
        auto keys = talvik::ReadTrustedKeys(fixtures::kKeyAFile + fixtures::kKeyBFile, error);
        if (keys.size() != 2 || !error.empty()) std::abort();
        return keys;
    }();

    const talvik::SignatureCheck check = talvik::VerifyMinisign(fixtures::kManifest, text, trusted);
    if (check.ok() != check.reason.empty()) std::abort();
    if ((check.status == talvik::SignatureStatus::Missing) != text.empty()) std::abort();
    if (check.ok() && check.keyId != fixtures::kKeyAId && check.keyId != fixtures::kKeyBId) {
        std::abort();
    }
    if (!check.ok() && !check.trustedComment.empty()) std::abort();

    std::string error;
    const std::vector<talvik::MinisignKey> keys = talvik::ReadTrustedKeys(text, error);
    // No key and no word about it would let a caller take a broken file for a good one.
    if (keys.empty() && error.empty()) std::abort();
    for (const talvik::MinisignKey& key : keys) {
        const std::string id = key.IdText();
        if (id.empty() || id.size() > 16) std::abort();
    }
    // Whatever the keys, a signature by a key they do not hold is never valid.
    if (!keys.empty()) {
        const talvik::SignatureCheck withRead =
            talvik::VerifyMinisign(fixtures::kManifest, fixtures::kSignatureA, keys);
        bool holdsA = false;
        for (const talvik::MinisignKey& key : keys) holdsA |= key.IdText() == fixtures::kKeyAId;
        if (withRead.ok() && !holdsA) std::abort();
    }
    return 0;
}
