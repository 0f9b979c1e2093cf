#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvik {

// One minisign public key: the random key id that signatures name, and the Ed25519 key.
struct MinisignKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> publicKey{};

    // The id as minisign itself prints it, so our log shows what the maker saw at `minisign -G`.
    std::string IdText() const;
    // The key's line of a minisign .pub file: base64 of "Ed", the id and the Ed25519 key.
    std::string PublicKeyLine() const;

    bool operator==(const MinisignKey&) const = default;
};

// The eight id bytes read as a little-endian 64-bit number, in uppercase hexadecimal without
// leading zeros ("minisign public key 8D76825EF530771").
std::string MinisignKeyIdText(const std::array<std::uint8_t, 8>& id);

// Reads a trusted-keys file: minisign public-key lines (base64 of "Ed", key id, Ed25519 key),
// with "untrusted comment:" lines and blank lines anywhere. Every key that can be used is
// returned. `error` is empty when every other line was a key and at least one key was found;
// otherwise it says, in Russian, what could not be used. An empty result means there is nothing
// to verify with: the caller must refuse everything rather than fall back to not checking.
std::vector<MinisignKey> ReadTrustedKeys(std::string_view text, std::string& error);

enum class SignatureStatus { Valid, Missing, Malformed, UnknownKey, BadSignature };

struct SignatureCheck {
    SignatureStatus status = SignatureStatus::Missing;
    // The key the signature names (MinisignKeyIdText), once its line could be read.
    std::string keyId;
    // The signed comment, only when the signature is valid.
    std::string trustedComment;
    // Russian, for "Обновление отклонено: " + reason; empty when valid.
    std::string reason;

    bool ok() const { return status == SignatureStatus::Valid; }
};

// Verifies the text of a minisign signature file (as `minisign -Sm` writes it) over `message`:
// the signature by a key of `keys` whose id it names, over the BLAKE2b-512 of the message ("ED")
// or the message itself (legacy "Ed"), and the global signature over the signature and the
// trusted comment. An empty `signatureText` is a missing signature.
SignatureCheck VerifyMinisign(std::string_view message, std::string_view signatureText,
                              const std::vector<MinisignKey>& keys);

}  // namespace talvik
