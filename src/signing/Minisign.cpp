/*
 * Checks minisign signatures with OpenSSL and reads and writes the base64 lines they are made of.
 * VerifyMinisign takes the signature text apart with ParseSignature, picks keys by the id that the
 * signature names, and accepts only when one such key verifies both the message signature and the
 * global signature. The message side is either the message itself or its BLAKE2b-512 digest, as
 * the algorithm bytes say. ReadTrustedKeys supplies the keys through the same DecodeBase64 and
 * NextLine. No state is kept between calls; failures come back as a status or as Russian text, not
 * as exceptions of this code.
 */
#include "signing/Minisign.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace talvik {

namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
// Length of the BLAKE2b-512 digest that stands in for the message when the algorithm is "ED".
constexpr std::size_t kPrehashBytes = 64;
// Algorithm, key id, key.
constexpr std::size_t kPublicKeyLineBytes = 2 + kKeyIdBytes + kPublicKeyBytes;
// Algorithm, key id, signature.
constexpr std::size_t kSignatureLineBytes = 2 + kKeyIdBytes + kSignatureBytes;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// No blank after the colon, unlike kUntrustedPrefix: ReadTrustedKeys trims each line first, so a
// comment line with no words has already lost its last blank.
constexpr std::string_view kKeyFileCommentPrefix = "untrusted comment:";
constexpr std::string_view kAlgorithmEd25519 = "Ed";
// Differs from kAlgorithmEd25519 only in the case of the second letter, so these comparisons must
// stay case-sensitive.
constexpr std::string_view kAlgorithmPrehashed = "ED";

// The value 0 to 63 of one base64 digit, or -1 for any other character. '=' is not a digit either,
// which is how DecodeBase64 refuses padding in the middle.
int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with its padding, and nothing else: no whitespace, no padding in the middle,
// no stray bits in the last character. minisign's own reader is just as strict, so a line we
// accept is one minisign accepts.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // At most two '=' are taken off. In "A===" the third stays among the digits and is refused
    // there.
    if (text.ends_with("==")) {
        padding = 2;
    } else if (text.ends_with('=')) {
        padding = 1;
    }
    const std::size_t digits = text.size() - padding;

    std::vector<std::uint8_t> out;
    out.reserve(digits * 3 / 4);
    std::uint32_t accumulator = 0;
    // How many low bits of `accumulator` wait for output. It is below 8 between rounds, so the
    // accumulator never holds more than 12 bits.
    int bits = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int value = Base64Value(static_cast<unsigned char>(text[i]));
        if (value < 0) return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
            // Keeps just the bits not yet written, which the check after the loop relies on.
            // "QQ==" is 16, 16: 12 bits hold 1040, the byte is 1040 >> 4 = 65 and the 4 bits left
            // are 0.
            accumulator &= (1u << bits) - 1;
        }
    }
    // Two digits leave 4 spare bits and three leave 2; they must be zero. "QR==" would give the
    // same byte as "QQ==" but leaves 1 and is refused, so no two texts decode to the same bytes.
    if (accumulator != 0) return std::nullopt;
    return out;
}

std::string EncodeBase64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Four characters for every group of three bytes begun: 74 bytes make 25 groups and 100
    // characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // Bytes absent from the last group count as zero bits, which gives the zero spare bits
        // that DecodeBase64 demands.
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                    (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                    (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
        text += kDigits[(group >> 18) & 63];
        text += kDigits[(group >> 12) & 63];
        text += left > 1 ? kDigits[(group >> 6) & 63] : '=';
        text += left > 2 ? kDigits[group & 63] : '=';
    }
    return text;
}

// The next line of `rest` without its LF and without a CR before it (minisign drops both).
// False when nothing is left.
bool NextLine(std::string_view& rest, std::string_view& line) {
    if (rest.empty()) return false;
    const std::size_t end = rest.find('\n');
    // With no LF left `end` is npos and substr takes the whole remainder, so a last line without
    // LF is still returned. `line` is a view into the caller's text.
    line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

// Strips CR as well as blanks, since NextLine removes just one CR from the end of a line.
std::string_view TrimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r";
    const std::size_t begin = text.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// Deleters that let unique_ptr release the OpenSSL objects on every way out of VerifyEd25519.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// `signature` must point to kSignatureBytes readable bytes. Any OpenSSL failure, even a failed
// allocation, counts as an invalid signature.
bool VerifyEd25519(const MinisignKey& key, const std::uint8_t* signature,
                   std::string_view message) {
    // Gives OpenSSL a non-null pointer for an empty message, since the data() of an empty view may
    // be null.
    static constexpr unsigned char kNothing = 0;
    const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, key.publicKey.data(), key.publicKey.size()));
    const std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    // The digest argument of EVP_DigestVerifyInit stays null because Ed25519 does its own hashing,
    // and it needs the one-shot EVP_DigestVerify. Comparing with 1 matters: errors may be
    // negative, which would pass as true in a plain condition.
    const bool valid =
        pkey && context &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
        EVP_DigestVerify(
            context.get(), signature, kSignatureBytes,
            message.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(message.data()),
            message.size()) == 1;
    // A failed verification leaves entries in this thread's error queue, where a later TLS or
    // digest call of someone else would find them.
    ERR_clear_error();
    return valid;
}

// The array has the largest size EVP_Digest may write; the first kPrehashBytes are the digest.
// Nothing is returned when hashing fails or gives another length.
std::optional<std::array<std::uint8_t, EVP_MAX_MD_SIZE>> Blake2b512(std::string_view message) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(),
                   nullptr) != 1 ||
        length != kPrehashBytes) {
        ERR_clear_error();
        return std::nullopt;
    }
    return digest;
}

struct ParsedSignature {
    bool prehashed = false;
    std::array<std::uint8_t, kKeyIdBytes> keyId{};
    std::array<std::uint8_t, kSignatureBytes> signature{};
    // A view into the text given to ParseSignature, valid only as long as that text; the other
    // fields are copies.
    std::string_view trustedComment;
    std::array<std::uint8_t, kSignatureBytes> globalSignature{};
};

// The four lines of a signature file; on failure `problem` names what is wrong.
std::optional<ParsedSignature> ParseSignature(std::string_view text, std::string& problem) {
    ParsedSignature parsed;
    std::string_view rest = text;
    std::string_view line;

    if (!NextLine(rest, line) || !line.starts_with(kUntrustedPrefix)) {
        problem = "нет строки «untrusted comment:»";
        return std::nullopt;
    }

    if (!NextLine(rest, line)) {
        problem = "нет строки подписи";
        return std::nullopt;
    }
    const auto signatureLine = DecodeBase64(line);
    if (!signatureLine || signatureLine->size() != kSignatureLineBytes) {
        problem = "строка подписи не в формате minisign";
        return std::nullopt;
    }
    // The size check above guarantees these two bytes and makes the fixed offsets of the copies
    // below valid.
    const std::string_view algorithm(reinterpret_cast<const char*>(signatureLine->data()), 2);
    if (algorithm == kAlgorithmPrehashed) {
        parsed.prehashed = true;
    } else if (algorithm != kAlgorithmEd25519) {
        problem = "неизвестный алгоритм подписи";
        return std::nullopt;
    }
    std::copy_n(signatureLine->begin() + 2, kKeyIdBytes, parsed.keyId.begin());
    std::copy_n(signatureLine->begin() + 2 + kKeyIdBytes, kSignatureBytes,
                parsed.signature.begin());

    if (!NextLine(rest, line) || !line.starts_with(kTrustedPrefix)) {
        problem = "нет строки «trusted comment:»";
        return std::nullopt;
    }
    // Kept exactly as it stands, blanks included, because the global signature covers these bytes.
    parsed.trustedComment = line.substr(kTrustedPrefix.size());

    if (!NextLine(rest, line)) {
        problem = "нет глобальной подписи";
        return std::nullopt;
    }
    const auto global = DecodeBase64(line);
    if (!global || global->size() != kSignatureBytes) {
        problem = "глобальная подпись не в формате minisign";
        return std::nullopt;
    }
    std::copy(global->begin(), global->end(), parsed.globalSignature.begin());

    // Only line ends may follow the fourth line; even a single space is refused.
    if (rest.find_first_not_of("\r\n") != std::string_view::npos) {
        problem = "лишний текст после подписи";
        return std::nullopt;
    }
    return parsed;
}

// Leaves `trustedComment` empty, so a comment that was not verified does not reach the caller.
SignatureCheck Rejected(SignatureStatus status, std::string reason, std::string keyId = {}) {
    SignatureCheck check;
    check.status = status;
    check.reason = std::move(reason);
    check.keyId = std::move(keyId);
    return check;
}

}  // namespace

std::string MinisignKeyIdText(const std::array<std::uint8_t, 8>& id) {
    std::uint64_t number = 0;
    // Starts at the last byte, which is the most significant. The bytes 71 07 53 EF 25 68 D7 08
    // give 0x08D76825EF530771, printed as 8D76825EF530771.
    for (std::size_t i = id.size(); i-- > 0;) number = (number << 8) | id[i];
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // A do loop, so that the number 0 still gives one digit.
    do {
        text.insert(text.begin(), kDigits[number & 15]);
        number >>= 4;
    } while (number != 0);
    return text;
}

std::string MinisignKey::IdText() const { return MinisignKeyIdText(id); }

// 2 + 8 + 32 = 42 bytes, a multiple of three, so the line is 56 characters without padding.
// ReadTrustedKeys reads it back.
std::string MinisignKey::PublicKeyLine() const {
    std::vector<std::uint8_t> bytes(kAlgorithmEd25519.begin(), kAlgorithmEd25519.end());
    bytes.insert(bytes.end(), id.begin(), id.end());
    bytes.insert(bytes.end(), publicKey.begin(), publicKey.end());
    return EncodeBase64(bytes);
}

std::vector<MinisignKey> ReadTrustedKeys(std::string_view text, std::string& error) {
    std::vector<MinisignKey> keys;
    std::string problems;
    std::string_view rest = text;
    std::string_view raw;
    // Skipped lines are counted too, so the number in a message matches the line in the file.
    for (int number = 1; NextLine(rest, raw); ++number) {
        const std::string_view line = TrimBlanks(raw);
        if (line.empty() || line.starts_with(kKeyFileCommentPrefix)) continue;

        std::string problem;
        const auto bytes = DecodeBase64(line);
        if (!bytes || bytes->size() != kPublicKeyLineBytes) {
            problem = "не открытый ключ minisign";
        } else if (std::string_view(reinterpret_cast<const char*>(bytes->data()), 2) !=
                   kAlgorithmEd25519) {
            problem = "неизвестный алгоритм ключа";
        } else {
            MinisignKey key;
            std::copy_n(bytes->begin() + 2, kKeyIdBytes, key.id.begin());
            std::copy_n(bytes->begin() + 2 + kKeyIdBytes, kPublicKeyBytes, key.publicKey.begin());
            // A line that fails does not stop the reading: later keys are still collected, while
            // its problem is added to `problems` below.
            keys.push_back(key);
            continue;
        }
        if (!problems.empty()) problems += "; ";
        problems += "строка " + std::to_string(number) + ": " + problem;
    }

    // A text with no usable key gives an error even when no line was wrong, for example when it
    // holds only comments.
    if (keys.empty()) {
        error = "нет ни одного годного ключа";
        if (!problems.empty()) error += " (" + problems + ")";
    } else {
        error = problems;
    }
    return keys;
}

SignatureCheck VerifyMinisign(std::string_view message, std::string_view signatureText,
                              const std::vector<MinisignKey>& keys) {
    if (signatureText.empty()) return Rejected(SignatureStatus::Missing, "нет подписи");

    std::string problem;
    const auto parsed = ParseSignature(signatureText, problem);
    if (!parsed) {
        return Rejected(SignatureStatus::Malformed, "подпись повреждена (" + problem + ")");
    }
    std::string keyId = MinisignKeyIdText(parsed->keyId);

    // Declared out here because `signedMessage` may be a view into it and is used until the end of
    // the function.
    std::optional<std::array<std::uint8_t, EVP_MAX_MD_SIZE>> digest;
    if (parsed->prehashed) {
        digest = Blake2b512(message);
        // Without a digest there is nothing to verify, so the signature is refused rather than
        // checked against the bare message.
        if (!digest) return Rejected(SignatureStatus::BadSignature, "неверная подпись", keyId);
    }
    const std::string_view signedMessage =
        parsed->prehashed
            ? std::string_view(reinterpret_cast<const char*>(digest->data()), kPrehashBytes)
            : message;

    // What the global signature covers: the 64 raw signature bytes, then the comment without its
    // "trusted comment: " prefix. This ties the comment to this one signature.
    std::string global(parsed->signature.begin(), parsed->signature.end());
    global += parsed->trustedComment;

    bool known = false;
    for (const MinisignKey& key : keys) {
        // The id only selects candidates and proves nothing. Several keys may carry the same id,
        // so a failed check moves on to the next key.
        if (key.id != parsed->keyId) continue;
        known = true;
        // Both signatures must verify with the same key; a good message signature with an altered
        // trusted comment is refused.
        if (VerifyEd25519(key, parsed->signature.data(), signedMessage) &&
            VerifyEd25519(key, parsed->globalSignature.data(), global)) {
            SignatureCheck check;
            check.status = SignatureStatus::Valid;
            check.keyId = std::move(keyId);
            check.trustedComment = std::string(parsed->trustedComment);
            return check;
        }
    }
    if (!known) {
        return Rejected(SignatureStatus::UnknownKey, "неизвестный ключ " + keyId, keyId);
    }
    return Rejected(SignatureStatus::BadSignature, "неверная подпись", keyId);
}

}  // namespace talvik
