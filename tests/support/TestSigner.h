#pragma once

// A minisign signer for tests: makes a key pair and signs with it through OpenSSL, writing
// exactly the texts the minisign tool writes (its public-key file and its signature file), so a
// test signs what it needs at test time instead of carrying fixtures made with the tool.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TestSigner {
  public:
    enum class Algorithm {
        Prehashed,  // "ED": the BLAKE2b-512 of the message is signed; what `minisign -S` makes
        Legacy,     // "Ed": the message itself; what `minisign -S -l` makes
    };

    // A fresh key with a random id.
    TestSigner() : TestSigner(RandomId()) {}

    // A fresh key under a chosen id: a signer that claims another signer's id makes the
    // signature of a key that is not the trusted one it names.
    explicit TestSigner(const std::array<std::uint8_t, 8>& id) : id_(id) {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY* key = nullptr;
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
            EVP_PKEY_keygen(context.get(), &key) != 1) {
            throw std::runtime_error("TestSigner: Ed25519 key generation failed");
        }
        key_.reset(key);
        std::size_t size = publicKey_.size();
        if (EVP_PKEY_get_raw_public_key(key_.get(), publicKey_.data(), &size) != 1 ||
            size != publicKey_.size()) {
            throw std::runtime_error("TestSigner: no raw public key");
        }
    }

    const std::array<std::uint8_t, 8>& id() const { return id_; }

    // The id as minisign prints it: the eight bytes as a little-endian number, uppercase
    // hexadecimal without leading zeros.
    std::string IdText() const {
        std::uint64_t number = 0;
        for (std::size_t i = id_.size(); i-- > 0;) number = (number << 8) | id_[i];
        char text[17];
        std::snprintf(text, sizeof text, "%" PRIX64, number);
        return text;
    }

    // The key's line of a public-key file: base64 of "Ed", the id and the Ed25519 key.
    std::string PublicKeyLine() const {
        std::string bytes = "Ed";
        bytes.append(reinterpret_cast<const char*>(id_.data()), id_.size());
        bytes.append(reinterpret_cast<const char*>(publicKey_.data()), publicKey_.size());
        return Base64(bytes);
    }

    // The Ed25519 secret key as minisign keeps it: the 32-byte seed, then the public key.
    std::string SecretKey() const {
        std::string seed(32, '\0');
        std::size_t size = seed.size();
        if (EVP_PKEY_get_raw_private_key(key_.get(), reinterpret_cast<unsigned char*>(seed.data()),
                                         &size) != 1 ||
            size != seed.size()) {
            throw std::runtime_error("TestSigner: no raw private key");
        }
        return seed +
               std::string(reinterpret_cast<const char*>(publicKey_.data()), publicKey_.size());
    }

    // The public-key file as `minisign -G` writes it.
    std::string PublicKeyFile() const {
        return "untrusted comment: minisign public key " + IdText() + "\n" + PublicKeyLine() + "\n";
    }

    // The signature file of `message` as `minisign -Sm` writes it: the signature line, the
    // trusted comment, and the global signature over the signature and that comment.
    std::string Sign(std::string_view message, std::string_view trustedComment = "talvik test",
                     Algorithm algorithm = Algorithm::Prehashed) const {
        std::string signed_;
        if (algorithm == Algorithm::Prehashed) {
            std::array<unsigned char, 64> hash{};
            unsigned int hashSize = 0;
            if (EVP_Digest(message.data(), message.size(), hash.data(), &hashSize, EVP_blake2b512(),
                           nullptr) != 1 ||
                hashSize != hash.size()) {
                throw std::runtime_error("TestSigner: BLAKE2b-512 failed");
            }
            signed_.assign(reinterpret_cast<const char*>(hash.data()), hash.size());
        } else {
            signed_ = message;
        }
        const std::string signature = RawSign(signed_);
        std::string line = algorithm == Algorithm::Prehashed ? "ED" : "Ed";
        line.append(reinterpret_cast<const char*>(id_.data()), id_.size());
        line += signature;
        const std::string global = RawSign(signature + std::string(trustedComment));
        return "untrusted comment: signature from minisign secret key\n" + Base64(line) +
               "\ntrusted comment: " + std::string(trustedComment) + "\n" + Base64(global) + "\n";
    }

    // Signs the file at `path` and saves the signature beside it as minisign does
    // (`<path>.minisig`).
    void SignFile(const std::filesystem::path& path,
                  std::string_view trustedComment = "talvik test",
                  Algorithm algorithm = Algorithm::Prehashed) const {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("TestSigner: cannot read " + path.string());
        const std::string message{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
        const std::string signature = Sign(message, trustedComment, algorithm);
        std::ofstream out(path.string() + ".minisig", std::ios::binary | std::ios::trunc);
        out << signature;
        out.close();
        if (!out)
            throw std::runtime_error("TestSigner: cannot write " + path.string() + ".minisig");
    }

  private:
    static std::array<std::uint8_t, 8> RandomId() {
        std::array<std::uint8_t, 8> id{};
        if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
            throw std::runtime_error("TestSigner: no random bytes");
        }
        return id;
    }

    static std::string Base64(std::string_view bytes) {
        std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                           reinterpret_cast<const unsigned char*>(bytes.data()),
                                           static_cast<int>(bytes.size()));
        text.resize(static_cast<std::size_t>(length));
        return text;
    }

    // Ed25519 takes the message whole: no digest of OpenSSL's own in between.
    std::string RawSign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
        std::string signature(64, '\0');
        std::size_t size = signature.size();
        if (!context ||
            EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                           reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1 ||
            size != signature.size()) {
            throw std::runtime_error("TestSigner: Ed25519 signing failed");
        }
        return signature;
    }

    std::array<std::uint8_t, 8> id_;
    std::array<std::uint8_t, 32> publicKey_{};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};
