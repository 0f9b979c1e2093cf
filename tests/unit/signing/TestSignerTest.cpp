// The tests' own signer against our verifier and against the minisign tool: what it makes must be
// what minisign makes, or tests that sign with it would prove nothing about real signatures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signing/Minisign.h"
#include "support/MinisignTool.h"
#include "support/TestSigner.h"
#include "unit/install/TempDirectory.h"

using namespace talvik;

namespace {

const std::string kMessage =
    "talvik-manifest 2\n"
    "product talvik\n"
    "version 3\n"
    "file 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824 5 2 bin^hello.dll\n";

// The check for an empty error is EXPECT rather than ASSERT because ASSERT_* can only be used in
// functions returning void. A failed read is therefore recorded but still returns, so callers that
// index the result must check its size first.
std::vector<MinisignKey> KeysOf(const std::string& publicKeyFile) {
    std::string error;
    std::vector<MinisignKey> keys = ReadTrustedKeys(publicKeyFile, error);
    EXPECT_EQ(error, "");
    return keys;
}

TEST(TestSigner, KeyFileReadsAsTheKeyItNames) {
    // An id with a zero high byte, which minisign prints without leading zeros.
    const TestSigner signer({0x71, 0x07, 0x53, 0xEF, 0x25, 0x68, 0xD7, 0x08});
    // The id bytes are stored lowest first, so the text reads them backwards: the last byte, 0x08,
    // gives the leading 8 and the first, 0x71, the final 71. Dropping the zero leaves 15 digits
    // instead of 16.
    EXPECT_EQ(signer.IdText(), "8D76825EF530771");
    const std::vector<MinisignKey> keys = KeysOf(signer.PublicKeyFile());
    // ASSERT ends the test here, before keys[0] would index an empty vector.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].id, signer.id());
    EXPECT_EQ(keys[0].IdText(), signer.IdText());
    EXPECT_TRUE(signer.PublicKeyFile().starts_with(
        "untrusted comment: minisign public key 8D76825EF530771\nRWRxB1PvJWjX"));
}

TEST(TestSigner, SignaturesVerifyOnlyForTheirMessageCommentAndKey) {
    const TestSigner signer;
    const TestSigner other;
    const TestSigner impostor(signer.id());  // another key under the trusted key's id
    const std::vector<MinisignKey> keys = KeysOf(signer.PublicKeyFile());

    for (const auto algorithm : {TestSigner::Algorithm::Prehashed, TestSigner::Algorithm::Legacy}) {
        SCOPED_TRACE(algorithm == TestSigner::Algorithm::Prehashed ? "ED" : "Ed");
        // The tab and the Cyrillic text show that the comment comes back from the verifier byte
        // for byte.
        const std::string comment = "timestamp:1700000000\tfile:manifest\tверсия 3";
        const std::string signature = signer.Sign(kMessage, comment, algorithm);

        const talvik::SignatureCheck check = VerifyMinisign(kMessage, signature, keys);
        EXPECT_TRUE(check.ok()) << check.reason;
        EXPECT_EQ(check.keyId, signer.IdText());
        EXPECT_EQ(check.trustedComment, comment);

        struct Case {
            const char* what;
            std::string message;
            std::string signature;
            SignatureStatus status;
        };
        std::string otherComment = signature;
        // The length is in bytes: six Cyrillic letters of two bytes each in UTF-8, a space and a
        // digit make 14. Only the comment changes, so the signature over the message still matches
        // and the refusal has to come from the signature that covers the comment.
        otherComment.replace(otherComment.find("версия 3"), 14, "версия 4");
        // Keys are looked up by id before any signature is checked. The id of `other` is not in
        // the list, hence UnknownKey, while the impostor's id is found and its signature then
        // fails against the real key, hence BadSignature.
        const Case cases[] = {
            {"another message", kMessage + "\n", signature, SignatureStatus::BadSignature},
            {"another trusted comment", kMessage, otherComment, SignatureStatus::BadSignature},
            {"an untrusted key", kMessage, other.Sign(kMessage, comment, algorithm),
             SignatureStatus::UnknownKey},
            {"another key under the trusted id", kMessage,
             impostor.Sign(kMessage, comment, algorithm), SignatureStatus::BadSignature},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(VerifyMinisign(c.message, c.signature, keys).status, c.status) << c.what;
        }
    }
}

TEST(TestSigner, TheMinisignToolAcceptsItsSignaturesWithItsKeyFile) {
    const std::string minisign = FindMinisign();
    if (minisign.empty()) GTEST_SKIP() << "minisign is not installed";

    TempDirectory dir;
    const TestSigner signer;
    const std::string message = (dir / "manifest").string();
    const std::string publicKey = (dir / "key.pub").string();
    WriteFile(message, kMessage);
    WriteFile(publicKey, signer.PublicKeyFile());

    for (const auto algorithm : {TestSigner::Algorithm::Prehashed, TestSigner::Algorithm::Legacy}) {
        SCOPED_TRACE(algorithm == TestSigner::Algorithm::Prehashed ? "ED" : "Ed");
        signer.SignFile(message, "talvik update 3", algorithm);
        // -Q prints the trusted comment of a signature that verified, and nothing otherwise.
        const std::string verify = minisign + " -Vm " + message + " -p " + publicKey + " -Q";
        const CommandResult accepted = RunForOutput(verify);
        EXPECT_EQ(accepted.exitCode, 0);
        EXPECT_EQ(accepted.output, "talvik update 3\n");

        // The signature file stays as it was, so the same command now meets a message that is one
        // byte longer.
        WriteFile(message, kMessage + "\n");
        const CommandResult refused = RunForOutput(verify);
        EXPECT_NE(refused.exitCode, 0);
        EXPECT_EQ(refused.output, "");
        // The next pass signs the file as it stands. Left with the extra LF, it would be signed in
        // that form, the write above would change nothing, and the tool would accept where a
        // refusal is expected.
        WriteFile(message, kMessage);
    }
}

}  // namespace
