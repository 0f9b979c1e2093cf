// Signing in the server: BLAKE2b of every length, the minisign secret keys it takes and those it
// refuses, and signatures that our reader and the minisign tool itself accept.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Blake2b.h"
#include "MinisignSecretKey.h"
#include "ServerSupport.h"
#include "TrustFixture.h"
#include "signing/Minisign.h"
#include "support/MinisignTool.h"
#include "support/TestSigner.h"

using namespace talvik;
using namespace e2e;
namespace fs = std::filesystem;

namespace {

// Checks the server's signing code from the bottom up: BLAKE2b digests against fixed hex texts,
// then the reading of secret key files, then signatures made with a key that was read. A
// TestSigner is the reference: the key files are built from it, and its id, public-key file and
// signature are what the parsed key is measured against. The last test goes the other way round,
// with a key pair made by the minisign program and signatures handed back to it in a scratch
// directory. The tests share no state and can run in any order.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        // The high half goes first, so the byte 0x6b becomes "6b". The element type is unsigned,
        // so the shift cannot give a negative index.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// Bytes that differ from block to block, so a block taken twice or left out shows.
std::string Pattern(std::size_t size) {
    std::string text(size, '\0');
    // The values repeat every 251 bytes, out of step with the 128-byte blocks of BLAKE2b: block 0
    // begins with 0, block 1 with 128 * 7 % 251 = 143, block 2 with 256 * 7 % 251 = 35.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 % 251);
    return text;
}

TEST(ServerSigningTest, Blake2bGivesTheDigestsOfEveryLength) {
    struct Case {
        std::string message;
        std::size_t digestBytes;
        const char* digest;  // by Python's hashlib.blake2b
    };
    // The lengths 127, 128, 129 and 256 sit around the block size, because BLAKE2b marks its last
    // block: 128 bytes must be hashed as one final block, not as a full block followed by an empty
    // one. The digest length goes into the hash itself, so the 20-byte digest of "abc" (3842...)
    // is no prefix of the 32-byte one (bddd...).
    const Case cases[] = {
        {"", 32, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
        {"abc", 32, "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
        {"abc", 64,
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4"
         "533cc9518d38aa8dbf1925ab92386edd4009923"},
        {"abc", 1, "6b"},
        {"abc", 20, "384264f676f39536840523f284921cdc68b6846b"},
        {Pattern(127), 32, "1bb3d24376d0b5840955e640c6a8a4830cd69af0b7ad71a409d2a30c6a374abb"},
        {Pattern(128), 32, "9101ed0a248b57efc0c6070cfbf9cf316c182d125ad6191c1f7783c3d32b6346"},
        {Pattern(129), 32, "60f5e954d1a1775362ffd0762ed37bbe101ed5e88896dd793f1a889786fb3132"},
        {Pattern(256), 32, "45d503f4fc344944eeff959e1e2234c47884011023598cadbd934f08d4265016"},
        {Pattern(1000), 64,
         "b611add97bcaee5ccef087e5afe33b18a680ada1bc8fbd70da5664e54dec31b118fbca4ea5ab704f61802c952"
         "d74679bdd9b210b77740955c872c23504c9c5f9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.message.size()) + " bytes, digest of " +
                     std::to_string(c.digestBytes));
        EXPECT_EQ(Hex(Blake2b(c.message, c.digestBytes)), c.digest);
    }
    // BLAKE2b gives 1 to 64 bytes; 0 and 65 are the nearest lengths outside that range.
    EXPECT_THROW(Blake2b("abc", 0), std::invalid_argument);
    EXPECT_THROW(Blake2b("abc", 65), std::invalid_argument);
}

TEST(ServerSigningTest, TakesUnprotectedKeysWhoseChecksumIsRightOrUnsetAndRefusesTheRest) {
    const TestSigner signer;
    // Takes fresh parts from the signer on each call, so a change made for one case does not carry
    // over to the next.
    const auto with = [&](auto change) {
        SecretKeyParts parts = PartsOf(signer);
        change(parts);
        return SecretKeyFile(parts);
    };
    std::string crlf = SecretKeyFile(signer);
    crlf.insert(crlf.find('\n'), "\r");
    // Counted from the end after the first insert has grown the text, so this carriage return
    // lands before the closing line feed.
    crlf.insert(crlf.size() - 1, "\r");
    struct Case {
        const char* what;
        std::string file;
        std::string refusal;  // empty: taken
    };
    const Case cases[] = {
        {"checksum as a password's removal leaves it", SecretKeyFile(signer), ""},
        {"no checksum, as minisign -G -W writes it", SecretKeyFile(signer, KeyChecksum::Zero), ""},
        {"CR LF line ends", crlf, ""},
        {"a wrong checksum", SecretKeyFile(signer, KeyChecksum::Wrong),
         "its checksum does not match: the key is damaged"},
        {"a password", with([](SecretKeyParts& p) { p.kdf = "Sc"; }),
         "the key is protected by a password"},
        {"an unknown key derivation", with([](SecretKeyParts& p) { p.kdf = "Xy"; }),
         "an unknown key derivation"},
        {"a public half that is not the seed's", with([](SecretKeyParts& p) {
             // The 64-byte Ed25519 secret is the 32-byte seed followed by the public key, so index
             // 40 is byte 8 of the public half. One flipped bit must be enough.
             p.secret[40] = static_cast<char>(p.secret[40] ^ 1);
             // With the checksum unset, the refusal has to come from comparing the public half
             // with the seed and not from the checksum.
             p.checksum = KeyChecksum::Zero;
         }),
         "its public half is not the one of its seed: the key is damaged"},
        {"a damaged seed, no checksum to tell", with([](SecretKeyParts& p) {
             // Index 3 lies in the seed. The public half stays as it was and no longer belongs to
             // the seed.
             p.secret[3] = static_cast<char>(p.secret[3] ^ 1);
             p.checksum = KeyChecksum::Zero;
         }),
         "its public half is not the one of its seed"},
        {"the prehashed signature algorithm", with([](SecretKeyParts& p) { p.algorithm = "ED"; }),
         "the signature algorithm is not Ed25519"},
        {"another checksum algorithm", with([](SecretKeyParts& p) { p.checksumAlgorithm = "S2"; }),
         "the checksum algorithm is not BLAKE2b"},
        {"the public-key file", signer.PublicKeyFile(), "this is a public-key file"},
        {"one line only", "untrusted comment: minisign encrypted secret key", "no key line"},
        {"no base64", "untrusted comment: x\nRWQ not base64\n",
         "the second line is not the base64 of a secret key"},
        {"a key cut short", SecretKeyFile(signer).substr(0, 120) + "\n",
         "the second line is not the base64 of a secret key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.refusal.empty()) {
            const MinisignSecretKey key = MinisignSecretKey::Parse(c.file);
            EXPECT_EQ(key.PublicKey().id, signer.id());
            EXPECT_EQ(key.PublicKey().IdText(), signer.IdText());
            continue;
        }
        try {
            MinisignSecretKey::Parse(c.file);
            // Reached only when Parse returns instead of throwing.
            ADD_FAILURE() << "taken";
        } catch (const SecretKeyError& e) {
            // Looks for a part of the message, so the table can leave out whatever else the text
            // says; the missing file further down is compared in full, path included.
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }

    TempDirectory directory;
    try {
        MinisignSecretKey::ReadFile(directory.path() / "absent.key");
        ADD_FAILURE() << "taken";
    } catch (const SecretKeyError& e) {
        EXPECT_EQ(std::string(e.what()),
                  (directory.path() / "absent.key").string() + ": cannot be read");
    }
}

TEST(ServerSigningTest, SignsExactlyAsMinisignDoes) {
    const TestSigner signer;
    const MinisignSecretKey key = MinisignSecretKey::Parse(SecretKeyFile(signer));
    std::string error;
    // The trusted key comes from the signer's public-key file, so the check below does not depend
    // on what the parsed secret key says of itself.
    const std::vector<MinisignKey> keys = ReadTrustedKeys(signer.PublicKeyFile(), error);
    // An empty message, a single byte, and one longer than several hash blocks.
    for (const std::string& message : {std::string(), std::string("x"), Pattern(1000)}) {
        SCOPED_TRACE(message.size());
        const std::string signature = key.Sign(message, "talvik timestamp");
        // Ed25519 signs deterministically: the same key and message give the same signature
        // file the minisign tool would write.
        EXPECT_EQ(signature, signer.Sign(message, "talvik timestamp"));
        const SignatureCheck check = VerifyMinisign(message, signature, keys);
        EXPECT_TRUE(check.ok()) << check.reason;
        EXPECT_EQ(check.trustedComment, "talvik timestamp");
    }
    // The trusted comment takes up one line of the signature file, so a line feed in it would
    // break the layout; Sign must throw rather than write such a file.
    EXPECT_THROW(key.Sign("x", "two\nlines"), std::invalid_argument);
}

TEST(ServerSigningTest, TheMinisignToolTakesTheKeyItMadeAndAcceptsTheSignatures) {
    const std::string minisign = FindMinisign();
    if (minisign.empty()) GTEST_SKIP() << "minisign is not installed";
    TempDirectory directory;
    const fs::path publicKey = directory.path() / "timestamp.pub";
    const fs::path secretKey = directory.path() / "timestamp.key";
    // -G makes a key pair and -W leaves out the password, which Parse would refuse. The assertion
    // ends the test here because what follows reads both files.
    ASSERT_EQ(
        RunQuietly(minisign + " -G -W -p " + publicKey.string() + " -s " + secretKey.string()), 0);
    const MinisignSecretKey key = MinisignSecretKey::ReadFile(secretKey);
    std::ifstream in(publicKey);
    const std::string publicText{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
    std::string error;
    const std::vector<MinisignKey> keys = ReadTrustedKeys(publicText, error);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(key.PublicKey().id, keys[0].id);
    // The public half held in the secret key must equal the one the tool wrote to its own file.
    EXPECT_EQ(key.PublicKey().publicKey, keys[0].publicKey);

    const std::string message = "talvik-timestamp 1\nproduct talvik\nlatest 3\nmanifest " +
                                std::string(64, 'a') +
                                "\nissued 2030-01-01T00:00:00Z\nexpires 2030-01-02T00:00:00Z\n";
    const fs::path file = directory.path() / "timestamp";
    const fs::path signature = directory.path() / "timestamp.minisig";
    WriteFile(file, message);
    // Signs the string in memory while the tool reads the file, so both must hold the same bytes;
    // WriteFile writes in binary and adds nothing.
    WriteFile(signature, key.Sign(message, "talvik timestamp latest 3"));
    const std::string verify = minisign + " -V -p " + publicKey.string() + " -m " + file.string() +
                               " -x " + signature.string();
    const CommandResult result = RunForOutput(verify);
    EXPECT_EQ(result.exitCode, 0);
    // The exit code alone would not show that the trusted comment came through unchanged.
    EXPECT_NE(result.output.find("Trusted comment: talvik timestamp latest 3"), std::string::npos)
        << result.output;
    // The tool does check: the same signature over another text fails.
    WriteFile(file, message + "\n");
    // The command names paths, so running it again picks up the rewritten file with the old
    // signature.
    EXPECT_EQ(RunForOutput(verify).exitCode, 1);
}

}  // namespace
