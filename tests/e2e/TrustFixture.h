#pragma once

// Keys, roots and root folders for the tests of the server's roots and timestamps, made with the
// tests' own signer so that each test signs what it needs when it runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Blake2b.h"
#include "MinisignSecretKey.h"
#include "RootMetadata.h"
#include "ServerSupport.h"
#include "support/TestSigner.h"

namespace talvik {

namespace e2e {

enum class KeyChecksum {
    Computed,  // what a key whose password was removed with `minisign -C -W` holds
    Zero,      // what `minisign -G -W` leaves
    Wrong,
};

// The fields of a minisign secret key without a password, to be written as a key file.
struct SecretKeyParts {
    std::string algorithm = "Ed";
    std::string kdf = std::string("\0\0", 2);  // "Sc": scrypt, for a key with a password
    std::string checksumAlgorithm = "B2";
    std::string id;
    std::string secret;  // seed, then public key
    KeyChecksum checksum = KeyChecksum::Computed;
};

inline SecretKeyParts PartsOf(const TestSigner& signer) {
    SecretKeyParts parts;
    parts.id.assign(reinterpret_cast<const char*>(signer.id().data()), signer.id().size());
    parts.secret = signer.SecretKey();
    return parts;
}

// The secret-key file as minisign writes it.
inline std::string SecretKeyFile(const SecretKeyParts& parts) {
    std::string sum(32, '\0');
    if (parts.checksum != KeyChecksum::Zero) {
        const std::vector<std::uint8_t> digest = Blake2b("Ed" + parts.id + parts.secret, 32);
        sum.assign(digest.begin(), digest.end());
        if (parts.checksum == KeyChecksum::Wrong) sum[7] = static_cast<char>(sum[7] ^ 1);
    }
    const std::string bytes = parts.algorithm + parts.kdf + parts.checksumAlgorithm +
                              std::string(32 + 16, '\0') + parts.id + parts.secret + sum;
    return "untrusted comment: minisign encrypted secret key\n" + Base64(bytes) + "\n";
}

inline std::string SecretKeyFile(const TestSigner& signer,
                                 KeyChecksum checksum = KeyChecksum::Computed) {
    SecretKeyParts parts = PartsOf(signer);
    parts.checksum = checksum;
    return SecretKeyFile(parts);
}

inline std::chrono::sys_seconds Utc(std::string_view text) {
    const auto time = ParseUtc(text);
    if (!time) throw std::invalid_argument("not a time: " + std::string(text));
    return *time;
}

struct RootPlan {
    std::vector<const TestSigner*> root, release, timestamp;
    int thresholdRoot = 1;
    int thresholdRelease = 1;
    int thresholdTimestamp = 1;
    std::chrono::sys_seconds expires = Utc("2099-12-31T23:59:59Z");
};

inline RootMetadata MakeRoot(std::int32_t version, const RootPlan& plan) {
    RootMetadata root;
    root.version = version;
    root.expires = plan.expires;
    root.thresholdRoot = plan.thresholdRoot;
    root.thresholdRelease = plan.thresholdRelease;
    root.thresholdTimestamp = plan.thresholdTimestamp;
    const auto add = [&](const char* role, const std::vector<const TestSigner*>& signers) {
        for (const TestSigner* signer : signers) {
            root.keys.push_back(
                {role, signer->PublicKeyLine(), *ReadPublicKeyLine(signer->PublicKeyLine())});
        }
    };
    add(kRootRole, plan.root);
    add(kReleaseRole, plan.release);
    add(kTimestampRole, plan.timestamp);
    return root;
}

// Writes `text` as <folder>/<version>.root and one signature file per signer, numbered from 1.
inline void WriteSignedRoot(const std::filesystem::path& folder, std::int32_t version,
                            const std::string& text,
                            const std::vector<const TestSigner*>& signers) {
    const std::string name = std::to_string(version) + ".root";
    WriteFile(folder / name, text);
    for (std::size_t k = 0; k < signers.size(); ++k) {
        WriteFile(folder / (name + "." + std::to_string(k + 1) + ".minisig"),
                  signers[k]->Sign(text, "talvik root " + std::to_string(version)));
    }
}

}  // namespace e2e

}  // namespace talvik
