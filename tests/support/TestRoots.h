#pragma once

// Roots and timestamps of the maker's keys for tests, made from TestSigner keys and written by
// the client's own writers, so a test states which keys hold which role and signs with them.

#include <string>
#include <vector>

#include "signing/Minisign.h"
#include "signing/TrustRoots.h"
#include "support/TestSigner.h"

namespace talvik {

inline MinisignKey KeyOf(const TestSigner& signer) {
    std::string error;
    const std::vector<MinisignKey> keys = ReadTrustedKeys(signer.PublicKeyLine(), error);
    if (keys.size() != 1) throw std::runtime_error("KeyOf: " + error);
    return keys.front();
}

// Which signers hold which role, and how many of each must sign.
struct RootRoles {
    std::vector<const TestSigner*> root;
    std::vector<const TestSigner*> release;
    std::vector<const TestSigner*> timestamp;
    int rootThreshold = 1;
    int releaseThreshold = 1;
    int timestampThreshold = 1;
};

inline RootMetadata MakeRoot(std::int32_t version, UnixTime expires, const RootRoles& roles) {
    RootMetadata root;
    root.version = version;
    root.expires = expires;
    root.rootThreshold = roles.rootThreshold;
    root.releaseThreshold = roles.releaseThreshold;
    root.timestampThreshold = roles.timestampThreshold;
    for (const TestSigner* signer : roles.root)
        root.keys.push_back({KeyRole::Root, KeyOf(*signer)});
    for (const TestSigner* signer : roles.release) {
        root.keys.push_back({KeyRole::Release, KeyOf(*signer)});
    }
    for (const TestSigner* signer : roles.timestamp) {
        root.keys.push_back({KeyRole::Timestamp, KeyOf(*signer)});
    }
    return root;
}

// `text` signed by each of `signers`, in that order.
inline std::vector<std::string> SignedBy(const std::string& text,
                                         const std::vector<const TestSigner*>& signers) {
    std::vector<std::string> signatures;
    for (const TestSigner* signer : signers) signatures.push_back(signer->Sign(text));
    return signatures;
}

}  // namespace talvik
