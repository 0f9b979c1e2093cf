/*
 * Checks minisign signature verification and the reading of trusted key files, first with fixed
 * keys and signatures and then against the minisign tool where it is installed. In the
 * verification table, key text goes through ReadTrustedKeys and the resulting keys go to
 * VerifyMinisign with a message and a signature. Broken signatures are made by editing a good one,
 * whose lines are, from index 0: untrusted comment, signature, trusted comment, global signature.
 * That way a case differs from a valid one in a known place.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "signing/Manifest.h"
#include "signing/Minisign.h"
#include "support/MinisignTool.h"
#include "unit/install/TempDirectory.h"
#include "unit/signing/MinisignFixtures.h"

using namespace talvik;

namespace {

using namespace fixtures;

// Splits at LF and drops it. A final LF does not produce an extra empty line, and a CR would stay
// at the end of its line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Puts the end after the last line too, so Join(Lines(text)) gives back an LF text that ends in
// LF. Passing "\r\n" converts the line ends.
std::string Join(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string text;
    for (const std::string& line : lines) text += line + end;
    return text;
}

// The signature with line `index` (0-based) changed by `change`.
template <typename Change>
std::string WithLine(const std::string& signature, std::size_t index, Change change) {
    std::vector<std::string> lines = Lines(signature);
    // at() throws if the signature has no such line, so a case cannot pass by editing nothing.
    change(lines.at(index));
    return Join(lines);
}

std::string FirstLines(const std::string& signature, std::size_t count) {
    std::vector<std::string> lines = Lines(signature);
    // The count must not exceed the number of lines, since resize would then append empty ones.
    lines.resize(count);
    return Join(lines);
}

// Another base64 digit in place of the one at `position`, so the line still decodes.
std::string FlipDigit(std::string line, std::size_t position) {
    // An A becomes B and anything else becomes A, so the result differs from the input whatever
    // stood there.
    line.at(position) = line.at(position) == 'A' ? 'B' : 'A';
    return line;
}

// Reads keys for cases that need at least one. The check is EXPECT because ASSERT returns without
// a value and cannot be used in a function that returns one.
std::vector<MinisignKey> Keys(const std::string& text) {
    std::string error;
    std::vector<MinisignKey> keys = ReadTrustedKeys(text, error);
    EXPECT_FALSE(keys.empty()) << error;
    return keys;
}

// Keeps the order of the keys, so comparing the result checks their number and order as well as
// the ids.
std::vector<std::string> IdsOf(const std::vector<MinisignKey>& keys) {
    std::vector<std::string> ids;
    for (const MinisignKey& key : keys) ids.push_back(key.IdText());
    return ids;
}

struct VerifyCase {
    const char* name;
    std::string message;
    std::string signature;
    // The text of a trusted key file, not a bare key; Keys parses it for each case.
    std::string keys;
    SignatureStatus status;
    // The id named by the signature. It is expected for an unknown key and for a bad signature
    // too, and is empty when the signature is missing or malformed.
    std::string keyId;
    std::string reason;
};

TEST(VerifyMinisign, Cases) {
    // The blank line between the two key files must be skipped by the reader.
    const std::string keysAB = kKeyAFile + "\n" + kKeyBFile;
    std::string tamperedManifest = kManifest;
    // Changes the size of the first file from 5 to 6, so the message keeps its length and differs
    // in one byte.
    tamperedManifest.replace(tamperedManifest.find(" 5 "), 3, " 6 ");

    // The first group must verify. In the second the signature can be read but does not hold: the
    // key is looked up by id first, so a known id with the wrong key is a bad signature, not an
    // unknown key. Digit 40 lies past the algorithm and key id, so flipping it spoils only
    // signature bytes. In the third group the text itself is refused. Erasing four digits removes
    // three whole bytes, so the line still decodes but is too short. The digit x is 49, binary
    // 110001, and its low two bits are unused before one padding sign and must be zero.
    const VerifyCase cases[] = {
        {"prehashed ED", kManifest, kSignatureA, kKeyAFile, SignatureStatus::Valid, kKeyAId, ""},
        {"legacy Ed", kManifest, kLegacySignatureA, kKeyAFile, SignatureStatus::Valid, kKeyAId, ""},
        {"second key of the file signs, id with a leading zero byte", kManifest, kSignatureB,
         keysAB, SignatureStatus::Valid, kKeyBId, ""},
        {"CR LF line ends", kManifest, Join(Lines(kSignatureA), "\r\n"), kKeyAFile,
         SignatureStatus::Valid, kKeyAId, ""},
        {"no LF after the last line", kManifest, kSignatureA.substr(0, kSignatureA.size() - 1),
         kKeyAFile, SignatureStatus::Valid, kKeyAId, ""},

        {"key not trusted", kManifest, kSignatureA, kKeyBFile, SignatureStatus::UnknownKey, kKeyAId,
         "неизвестный ключ " + kKeyAId},
        {"trusted key id with another key", kManifest, kSignatureA, kKeyAIdWithKeyBLine + "\n",
         SignatureStatus::BadSignature, kKeyAId, "неверная подпись"},
        {"message changed", tamperedManifest, kSignatureA, kKeyAFile, SignatureStatus::BadSignature,
         kKeyAId, "неверная подпись"},
        {"message changed, legacy", tamperedManifest, kLegacySignatureA, kKeyAFile,
         SignatureStatus::BadSignature, kKeyAId, "неверная подпись"},
        {"message of another signature", kManifest + "\n", kSignatureA, kKeyAFile,
         SignatureStatus::BadSignature, kKeyAId, "неверная подпись"},
        {"trusted comment changed", kManifest,
         WithLine(kSignatureA, 2, [](std::string& l) { l += " и 43"; }), kKeyAFile,
         SignatureStatus::BadSignature, kKeyAId, "неверная подпись"},
        {"trusted comment of the legacy signature", kManifest,
         WithLine(kLegacySignatureA, 2, [](std::string& l) { l.back() = '3'; }), kKeyAFile,
         SignatureStatus::BadSignature, kKeyAId, "неверная подпись"},
        {"global signature changed", kManifest,
         WithLine(kSignatureA, 3, [](std::string& l) { l = FlipDigit(l, 0); }), kKeyAFile,
         SignatureStatus::BadSignature, kKeyAId, "неверная подпись"},
        {"signature bytes changed", kManifest,
         WithLine(kSignatureA, 1, [](std::string& l) { l = FlipDigit(l, 40); }), kKeyAFile,
         SignatureStatus::BadSignature, kKeyAId, "неверная подпись"},
        {"prehashed signature relabelled legacy", kManifest,
         WithLine(kSignatureA, 1, [](std::string& l) { l[1] = 'W'; }), kKeyAFile,
         SignatureStatus::BadSignature, kKeyAId, "неверная подпись"},

        {"empty", kManifest, "", kKeyAFile, SignatureStatus::Missing, "", "нет подписи"},
        {"only the first two lines", kManifest, FirstLines(kSignatureA, 2), kKeyAFile,
         SignatureStatus::Malformed, "", "подпись повреждена (нет строки «trusted comment:»)"},
        {"no untrusted comment", kManifest,
         WithLine(kSignatureA, 0, [](std::string& l) { l.erase(0, l.find(':') + 2); }), kKeyAFile,
         SignatureStatus::Malformed, "", "подпись повреждена (нет строки «untrusted comment:»)"},
        {"signature line not base64", kManifest,
         WithLine(kSignatureA, 1, [](std::string& l) { l[10] = '*'; }), kKeyAFile,
         SignatureStatus::Malformed, "",
         "подпись повреждена (строка подписи не в формате minisign)"},
        {"signature line short", kManifest,
         WithLine(kSignatureA, 1, [](std::string& l) { l.erase(0, 4); }), kKeyAFile,
         SignatureStatus::Malformed, "",
         "подпись повреждена (строка подписи не в формате minisign)"},
        {"signature line with stray bits in its last digit", kManifest,
         WithLine(kSignatureA, 1, [](std::string& l) { l[l.size() - 2] = 'x'; }), kKeyAFile,
         SignatureStatus::Malformed, "",
         "подпись повреждена (строка подписи не в формате minisign)"},
        {"signature line without its padding", kManifest,
         WithLine(kSignatureA, 1, [](std::string& l) { l.pop_back(); }), kKeyAFile,
         SignatureStatus::Malformed, "",
         "подпись повреждена (строка подписи не в формате minisign)"},
        {"signature line with a trailing blank", kManifest,
         WithLine(kSignatureA, 1, [](std::string& l) { l += ' '; }), kKeyAFile,
         SignatureStatus::Malformed, "",
         "подпись повреждена (строка подписи не в формате minisign)"},
        {"unknown algorithm", kManifest,
         WithLine(kSignatureA, 1, [](std::string& l) { l[1] = 'X'; }), kKeyAFile,
         SignatureStatus::Malformed, "", "подпись повреждена (неизвестный алгоритм подписи)"},
        {"trusted comment without its prefix", kManifest,
         WithLine(kSignatureA, 2, [](std::string& l) { l.erase(0, 1); }), kKeyAFile,
         SignatureStatus::Malformed, "", "подпись повреждена (нет строки «trusted comment:»)"},
        {"no global signature", kManifest, FirstLines(kSignatureA, 3), kKeyAFile,
         SignatureStatus::Malformed, "", "подпись повреждена (нет глобальной подписи)"},
        {"global signature short", kManifest,
         WithLine(kSignatureA, 3, [](std::string& l) { l.erase(0, 4); }), kKeyAFile,
         SignatureStatus::Malformed, "",
         "подпись повреждена (глобальная подпись не в формате minisign)"},
        {"text after the signature", kManifest, kSignatureA + kSignatureA, kKeyAFile,
         SignatureStatus::Malformed, "", "подпись повреждена (лишний текст после подписи)"},
    };
    for (const VerifyCase& c : cases) {
        const talvik::SignatureCheck check = VerifyMinisign(c.message, c.signature, Keys(c.keys));
        EXPECT_EQ(check.status, c.status) << c.name << ": " << check.reason;
        // ok() has to be true for Valid and for no other status.
        EXPECT_EQ(check.ok(), c.status == SignatureStatus::Valid) << c.name;
        EXPECT_EQ(check.keyId, c.keyId) << c.name;
        EXPECT_EQ(check.reason, c.reason) << c.name;
        // The trusted comment is handed out only after the whole signature verified, so a caller
        // cannot show one that was altered.
        EXPECT_EQ(check.trustedComment, check.ok() ? kTrustedComment : "") << c.name;
    }
}

// An empty key list has to refuse a genuine signature, with the same status as a key that is not
// in the list.
TEST(VerifyMinisign, NoKeysTrustsNothing) {
    const talvik::SignatureCheck check = VerifyMinisign(kManifest, kSignatureA, {});
    EXPECT_EQ(check.status, SignatureStatus::UnknownKey);
    EXPECT_FALSE(check.ok());
}

// Keys and an error can come together: a broken line is reported while the good keys in the file
// are still returned.
struct KeyFileCase {
    const char* name;
    std::string text;
    // Expected key ids in the order of the file.
    std::vector<std::string> ids;
    std::string error;
};

TEST(ReadTrustedKeys, Cases) {
    // Valid base64 with the same layout at its start as a key line, but longer, so the reader has
    // to check the length.
    const std::string signatureLine = Lines(kSignatureA)[1];
    const KeyFileCase cases[] = {
        {"as minisign writes it", kKeyAFile, {kKeyAId}, ""},
        {"two keys, blanks, comments, CR LF, indentation",
         "\r\nuntrusted comment: current\r\n  " + kKeyALine +
             " \r\n\r\nuntrusted comment: next\r\nuntrusted comment: from 2025\r\n\t" + kKeyBLine,
         {kKeyAId, kKeyBId},
         ""},
        {"bare key line", kKeyBLine + "\n", {kKeyBId}, ""},
        {"one good key and one broken line",
         kKeyAFile + "\n" + kKeyBLine.substr(1) + "\n",
         {kKeyAId},
         "строка 4: не открытый ключ minisign"},

        {"empty", "", {}, "нет ни одного годного ключа"},
        {"comments only",
         "untrusted comment: minisign public key 97541383BC034A5A\n\n",
         {},
         "нет ни одного годного ключа"},
        {"key truncated",
         "untrusted comment: x\n" + kKeyALine.substr(0, 52) + "\n",
         {},
         "нет ни одного годного ключа (строка 2: не открытый ключ minisign)"},
        {"a signature line, not a key",
         signatureLine + "\n",
         {},
         "нет ни одного годного ключа (строка 1: не открытый ключ minisign)"},
        {"another algorithm",
         "untrusted comment: x\nRXhaSgO8gxNUl3IoYM/bfqxjwFR1LXST+H5MfTodXqsABbwVDfp+nz+u\n",
         {},
         "нет ни одного годного ключа (строка 2: неизвестный алгоритм ключа)"},
        {"comment prefix without its colon",
         "untrusted comment\n" + kKeyALine + "x\n",
         {},
         "нет ни одного годного ключа (строка 1: не открытый ключ minisign; строка 2: не "
         "открытый ключ minisign)"},
    };
    for (const KeyFileCase& c : cases) {
        // Starts with old text to show that ReadTrustedKeys clears the error when there is nothing
        // to report.
        std::string error = "left over";
        const std::vector<MinisignKey> keys = ReadTrustedKeys(c.text, error);
        EXPECT_EQ(IdsOf(keys), c.ids) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

// --- Against the minisign tool itself ------------------------------------------------------

TEST(VerifyMinisign, SignaturesOfTheMinisignTool) {
    const std::string minisign = FindMinisign();
    // A machine without the tool skips this test; the fixed signatures above still cover both
    // formats there.
    if (minisign.empty()) GTEST_SKIP() << "minisign is not installed";

    TempDirectory dir;
    const std::string pub = (dir / "pub").string();
    const std::string sec = (dir / "sec").string();
    // The -W option makes a key without a password, so neither this call nor the signing below
    // stops to ask for one.
    ASSERT_EQ(RunQuietly(minisign + " -G -W -p " + pub + " -s " + sec), 0);

    talvik::Manifest manifest;
    manifest.version = 7;
    // Listed out of order, which WriteManifest sorts. What gets signed is its output, and the same
    // string goes to both the file and VerifyMinisign.
    manifest.files = {{std::string(64, 'b'), 12, 7, "Документы^отчёт.xlsx"},
                      {std::string(64, 'a'), 0, 3, "bin^talvik.exe"}};
    const std::string manifestText = talvik::WriteManifest(manifest);
    const std::string manifestPath = (dir / "manifest").string();
    WriteFile(manifestPath, manifestText);

    const std::string pubText = ReadFile(pub);
    std::string error;
    const std::vector<MinisignKey> keys = ReadTrustedKeys(pubText, error);
    // Must hold before keys[0] is read below.
    ASSERT_EQ(keys.size(), 1u) << error;
    // The id minisign wrote in the comment of the key file ("minisign public key <id>").
    const std::string firstLine = Lines(pubText).at(0);
    // Takes what follows the last blank of the comment line, so the tool's own spelling of the id
    // is the reference for IdText.
    const std::string toolId = firstLine.substr(firstLine.rfind(' ') + 1);
    EXPECT_EQ(keys[0].IdText(), toolId);

    // The option is appended straight to the command, hence its leading blank. The empty one gives
    // the tool's default, the prehashed format.
    for (const char* legacy : {"", " -l"}) {
        // The tool names its output after the signed file with .minisig added, so the second round
        // replaces the signature of the first.
        const std::string sigPath = (dir / "manifest.minisig").string();
        ASSERT_EQ(RunQuietly(minisign + " -Sm " + manifestPath + " -s " + sec + legacy), 0)
            << legacy;
        const std::string signature = ReadFile(sigPath);

        const talvik::SignatureCheck check = VerifyMinisign(manifestText, signature, keys);
        EXPECT_TRUE(check.ok()) << legacy << check.reason;
        EXPECT_EQ(check.keyId, toolId) << legacy;
        // No trusted comment is passed to the tool, so the text it made up is not known beforehand
        // and is read from the third line of the signature.
        EXPECT_EQ("trusted comment: " + check.trustedComment, Lines(signature).at(2)) << legacy;

        std::string changed = manifestText;
        // Alters one digit of the version line. The key is still trusted, so the status must be
        // BadSignature and not UnknownKey.
        changed.replace(changed.find("version 7"), 9, "version 8");
        EXPECT_EQ(VerifyMinisign(changed, signature, keys).status, SignatureStatus::BadSignature)
            << legacy;
    }
}

}  // namespace
