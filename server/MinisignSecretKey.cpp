/*
 * Loads a minisign secret key that has no password and signs messages with it in minisign's text
 * format. ReadFile hands the file's text to Parse, which decodes the key line, checks its tags,
 * checksum and public half, and only then returns a key. Sign hashes the message, signs the digest
 * through RawSign, then signs that signature together with the trusted comment. The raw key bytes
 * live in a SecretBytes while they are checked; afterwards only the OpenSSL key, the public half
 * and the id remain in the object.
 */
#include "MinisignSecretKey.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "Blake2b.h"

namespace {

constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kSaltBytes = 32;
constexpr std::size_t kLimitBytes = 8;
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSecretKeyBytes = kSeedBytes + kPublicKeyBytes;
constexpr std::size_t kChecksumBytes = 32;

// Each offset follows from the sizes before it: derivation tag at 2, checksum tag at 4, key id at
// 54, secret key at 62, checksum at 126, 158 bytes in all. Changing one size moves everything
// behind it.
constexpr std::size_t kKdfAt = kAlgorithmBytes;
constexpr std::size_t kChecksumAlgorithmAt = kKdfAt + kAlgorithmBytes;
constexpr std::size_t kKeyIdAt =
    kChecksumAlgorithmAt + kAlgorithmBytes + kSaltBytes + 2 * kLimitBytes;
constexpr std::size_t kSecretKeyAt = kKeyIdAt + kKeyIdBytes;
constexpr std::size_t kChecksumAt = kSecretKeyAt + kSecretKeyBytes;
constexpr std::size_t kKeyLineBytes = kChecksumAt + kChecksumBytes;
// What a public-key file's key line holds: algorithm, id, key.
constexpr std::size_t kPublicKeyLineBytes = kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes;

constexpr std::string_view kSignatureAlgorithm("Ed", 2);
// Differs from the tag above only in case. Parse expects "Ed" in the key file, while Sign writes
// "ED" because it signs a digest of the message.
constexpr std::string_view kPrehashedAlgorithm("ED", 2);
constexpr std::string_view kChecksumAlgorithm("B2", 2);
// The explicit length is needed: a view made from the bare literal would stop at the first zero
// byte and be empty.
constexpr std::string_view kNoKeyDerivation("\0\0", 2);
constexpr std::string_view kScrypt("Sc", 2);

// The bytes of a secret, wiped when they go.
class SecretBytes {
  public:
    explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // A copy would be a second buffer of key bytes. Declaring these also leaves the class without
    // a move.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // A plain memset on memory about to be freed may be dropped by the compiler; OPENSSL_cleanse
    // is not.
    ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    // Bounds are not checked; Parse compares the length with kKeyLineBytes before it makes the
    // object. The view is valid only while the object lives.
    std::string_view View(std::size_t at, std::size_t count) const {
        return {reinterpret_cast<const char*>(bytes_.data()) + at, count};
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

// Strict standard base64 (length a multiple of 4, padding only at the end); nullopt otherwise.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock itself tolerates whitespace around the text, so strictness has to come from
    // here.
    if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                               "=") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // The first '=' must belong to the padding. "QQ==" has it at 2, which is 4 - 2, and passes;
    // "Q===" has it at 1 and is refused. Without any '=' find returns npos, which is never
    // smaller.
    if (text.find('=') < text.size() - padding) return std::nullopt;
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    const int length =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (length < 0 || static_cast<std::size_t>(length) != bytes.size()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return std::nullopt;
    }
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" decodes to three bytes, of which one is
    // kept.
    bytes.resize(bytes.size() - padding);
    return bytes;
}

std::string Reason(std::string_view why) {
    return "not a usable minisign secret key: " + std::string(why);
}

}  // namespace

std::string Base64(std::string_view bytes) {
    // The extra byte is for the terminator EVP_EncodeBlock writes, and resize cuts it off again.
    // For 74 bytes that is 101 allocated and 100 kept.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The key is held through an untyped pointer, so the deleter restores the type. EVP_PKEY_free
// accepts null.
void MinisignSecretKey::KeyFree::operator()(void* key) const {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key));
}

MinisignSecretKey::MinisignSecretKey(MinisignSecretKey&&) noexcept = default;
MinisignSecretKey& MinisignSecretKey::operator=(MinisignSecretKey&&) noexcept = default;
MinisignSecretKey::~MinisignSecretKey() = default;

MinisignSecretKey MinisignSecretKey::Parse(std::string_view text) {
    // As minisign reads it: the first line is a comment whatever it says, the second the key.
    const std::size_t firstEnd = text.find('\n');
    if (firstEnd == std::string_view::npos) throw SecretKeyError(Reason("no key line"));
    std::string_view line = text.substr(firstEnd + 1);
    // Without a second line break find returns npos and the rest of the text is the key line.
    // Further lines are ignored.
    line = line.substr(0, line.find('\n'));
    // Removes the carriage return of a Windows line ending, which DecodeBase64 would refuse.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    std::optional<std::vector<std::uint8_t>> decoded = DecodeBase64(line);
    // Recognised by its length alone, 42 bytes against 158, so that this mix-up gets a message of
    // its own.
    if (decoded && decoded->size() == kPublicKeyLineBytes) {
        throw SecretKeyError(
            Reason("this is a public-key file; the secret key is the file "
                   "minisign -G wrote with -s"));
    }
    if (!decoded || decoded->size() != kKeyLineBytes) {
        // These bytes have no SecretBytes to wipe them yet. From the move below on, its destructor
        // does so on every throw.
        if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
        throw SecretKeyError(Reason("the second line is not the base64 of a secret key"));
    }
    const SecretBytes bytes(std::move(*decoded));

    if (bytes.View(0, kAlgorithmBytes) != kSignatureAlgorithm) {
        throw SecretKeyError(Reason("the signature algorithm is not Ed25519"));
    }
    if (bytes.View(kChecksumAlgorithmAt, kAlgorithmBytes) != kChecksumAlgorithm) {
        throw SecretKeyError(Reason("the checksum algorithm is not BLAKE2b"));
    }
    // The salt and the two limits, bytes 6 to 53, are not read: they matter only to a key derived
    // from a password.
    const std::string_view kdf = bytes.View(kKdfAt, kAlgorithmBytes);
    if (kdf == kScrypt) {
        throw SecretKeyError(
            "the key is protected by a password, and the server signs without anyone to type "
            "it: make the key with minisign -G -W, or remove its password with minisign -C -W");
    }
    if (kdf != kNoKeyDerivation) {
        throw SecretKeyError(Reason("an unknown key derivation"));
    }

    // The checksum covers the algorithm tag, the key id and the whole 64-byte secret key, 74 bytes
    // in this order.
    std::string checked = std::string(bytes.View(0, kAlgorithmBytes)) +
                          std::string(bytes.View(kKeyIdAt, kKeyIdBytes)) +
                          std::string(bytes.View(kSecretKeyAt, kSecretKeyBytes));
    std::vector<std::uint8_t> checksum = Blake2b(checked, kChecksumBytes);
    OPENSSL_cleanse(checked.data(), checked.size());
    const std::string_view stored = bytes.View(kChecksumAt, kChecksumBytes);
    // A stored checksum of zeros counts as not set and is not compared. The comparison of the
    // public half below applies either way.
    const bool unset = std::all_of(stored.begin(), stored.end(), [](char c) { return c == 0; });
    const bool matches =
        std::equal(checksum.begin(), checksum.end(), stored.begin(),
                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (!unset && !matches) {
        throw SecretKeyError(Reason("its checksum does not match: the key is damaged"));
    }

    MinisignSecretKey key;
    key.key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                bytes.bytes().data() + kSecretKeyAt, kSeedBytes));
    // Goes in as the room in the buffer and comes back as the number of bytes written.
    std::size_t size = key.publicKey_.publicKey.size();
    if (!key.key_ ||
        EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key.key_.get()),
                                    key.publicKey_.publicKey.data(), &size) != 1 ||
        size != kPublicKeyBytes) {
        // OpenSSL queues errors per thread; left there, they could be taken for the failure of a
        // later call.
        ERR_clear_error();
        throw SecretKeyError(Reason("OpenSSL cannot load it as an Ed25519 key"));
    }
    // Signatures are made from the seed alone; a public half that is not the seed's would sign
    // for a key nobody holds.
    if (!std::equal(key.publicKey_.publicKey.begin(), key.publicKey_.publicKey.end(),
                    bytes.bytes().begin() + kSecretKeyAt + kSeedBytes)) {
        throw SecretKeyError(
            Reason("its public half is not the one of its seed: the key is damaged"));
    }
    // The id is not derived from the key, so it has to be carried over from the file. Sign puts it
    // into each signature.
    std::copy_n(bytes.bytes().begin() + kKeyIdAt, kKeyIdBytes, key.publicKey_.id.begin());
    return key;
}

MinisignSecretKey MinisignSecretKey::ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SecretKeyError(path.string() + ": cannot be read");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw SecretKeyError(path.string() + ": cannot be read");
    try {
        MinisignSecretKey key = Parse(text);
        OPENSSL_cleanse(text.data(), text.size());
        return key;
    } catch (const SecretKeyError& e) {
        // The text holds the key in base64, so it is wiped on refusal too, before the error goes
        // on with the path in front.
        OPENSSL_cleanse(text.data(), text.size());
        throw SecretKeyError(path.string() + ": " + e.what());
    }
}

// Ed25519 takes no separate digest and signs the message in one call, hence the null digest type
// and no update step. The result is 64 raw bytes.
std::string MinisignSecretKey::RawSign(std::string_view message) const {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    // An empty view may have a null data pointer; this byte gives OpenSSL a valid address, and the
    // length stays 0.
    static constexpr unsigned char kNothing = 0;
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr,
                           static_cast<EVP_PKEY*>(key_.get())) != 1 ||
        EVP_DigestSign(
            context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
            message.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(message.data()),
            message.size()) != 1 ||
        size != signature.size()) {
        ERR_clear_error();
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

std::string MinisignSecretKey::Sign(std::string_view message,
                                    std::string_view trustedComment) const {
    // A line break would split the comment over two lines of the result, and a reader would no
    // longer see the text that was signed.
    if (trustedComment.find_first_of("\r\n") != std::string_view::npos) {
        throw std::invalid_argument("a trusted comment is one line");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &digestSize, EVP_blake2b512(),
                   nullptr) != 1) {
        ERR_clear_error();
        throw std::runtime_error("BLAKE2b-512 failed");
    }
    const std::string signature =
        RawSign(std::string_view(reinterpret_cast<const char*>(digest), digestSize));
    // Tag, key id and signature make 2 + 8 + 64 = 74 bytes, or 100 characters of base64.
    std::string line(kPrehashedAlgorithm);
    line.append(reinterpret_cast<const char*>(publicKey_.id.data()), publicKey_.id.size());
    line += signature;
    // Covers the raw signature followed by the comment, so a trusted comment cannot be changed or
    // moved to another signature unnoticed. The untrusted comment is not covered.
    const std::string global = RawSign(signature + std::string(trustedComment));
    return "untrusted comment: signature from minisign secret key\n" + Base64(line) +
           "\ntrusted comment: " + std::string(trustedComment) + "\n" + Base64(global) + "\n";
}
