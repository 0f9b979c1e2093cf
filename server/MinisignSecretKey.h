#pragma once

// Signing in the server: a minisign secret key read from the file `minisign -G -W` writes, and
// signature files that the minisign tool and the client verify alike. Ed25519 through OpenSSL, so
// the server needs no library of minisign's own.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "signing/Minisign.h"

// A secret key that cannot be used; the message says why.
class SecretKeyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A minisign secret key without a password. The file's second line is the base64 of
//
//     "Ed" | key derivation (two zero bytes: none) | "B2" | salt (32) | limits (2 x 8)
//          | key id (8) | Ed25519 secret key: seed (32) and public key (32) | checksum (32)
//
// the checksum being the 32-byte BLAKE2b of "Ed", the key id and the secret key. minisign 0.11
// leaves it zero in a key made with -G -W (it computes it only to encrypt); a key whose password
// was removed with -C -W keeps the one made with the password. Both are taken; any other
// checksum is a damaged key, and so is a secret key whose public half is not its seed's.
class MinisignSecretKey {
  public:
    // Reads the text of a secret-key file. Throws SecretKeyError.
    static MinisignSecretKey Parse(std::string_view text);
    // Reads the file at `path`; a SecretKeyError names it.
    static MinisignSecretKey ReadFile(const std::filesystem::path& path);

    MinisignSecretKey(MinisignSecretKey&&) noexcept;
    MinisignSecretKey& operator=(MinisignSecretKey&&) noexcept;
    ~MinisignSecretKey();

    // The id and the public key, as the public-key file holds them.
    const talvik::MinisignKey& PublicKey() const { return publicKey_; }

    // The text of a signature file over `message` as `minisign -S -t <trustedComment>` writes it:
    // prehashed ("ED", the BLAKE2b-512 of the message signed), the trusted comment and the global
    // signature over the signature and that comment. Throws std::invalid_argument for a comment
    // holding a line break, std::runtime_error when OpenSSL fails.
    std::string Sign(std::string_view message, std::string_view trustedComment) const;

  private:
    struct KeyFree {
        void operator()(void* key) const;
    };
    MinisignSecretKey() = default;
    std::string RawSign(std::string_view message) const;

    talvik::MinisignKey publicKey_;
    std::unique_ptr<void, KeyFree> key_;
};

// Standard base64 with padding, as minisign writes its lines.
std::string Base64(std::string_view bytes);
