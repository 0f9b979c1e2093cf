// Writes the seed corpus of every fuzz target: answers of each kind as the server sends them,
// settings files as the client writes them, hexadecimal texts, and archives both sound and hostile.
//
//   make_seeds DIR    (creates DIR/<target>/ with one file per seed)

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Md5.h"
#include "protocol/HexPayload.h"
#include "settings/Settings.h"
#include "signing/Manifest.h"
#include "signing/TrustRoots.h"
#include "support/ZipBomb.h"
#include "support/ZipBuilder.h"
#include "unit/signing/MinisignFixtures.h"

using namespace talvik;

namespace fs = std::filesystem;

namespace {

// Two lower-case digits for each byte, high half first, so 0x4F becomes "4f" and the text is twice
// as long as the bytes.
std::string Hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// Copies by range and not through a C string, so the zero bytes an archive holds stay in the seed.
std::string Text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The seeds of one fuzz target. Files are numbered from seed-0 in the order they are added, so a
// second run over the same directory overwrites them by number; files with higher numbers from an
// earlier, longer run stay.
class Corpus {
  public:
    Corpus(const fs::path& root, const std::string& target) : dir_(root / target) {
        fs::create_directories(dir_);
    }
    // Binary mode matters: several seeds differ only in their line ends. An empty seed still makes
    // a file, of no bytes.
    void Add(const std::string& seed) {
        std::ofstream(dir_ / ("seed-" + std::to_string(count_++)), std::ios::binary) << seed;
    }
    int count() const { return count_; }

  private:
    fs::path dir_;
    int count_ = 0;
};

std::vector<Bytes> Archives() {
    using M = ZipBuilder::Method;
    // After the sound archives come entries that try to leave the installation: a parent path, an
    // absolute path, a file written through a symbolic link and a hard link to a file outside.
    // Then "f" is both a file and the directory of "f/g", and the zip bombs close the list.
    return {
        ZipBuilder().File("a.dll", "A42").Build(),
        ZipBuilder().File("a.dll", std::string(3000, 'a'), M::Store).File("b.txt", "b").Build(),
        ZipBuilder().Directory("docs/").File("docs/readme.txt", "r").File("z.txt", "").Build(),
        ZipBuilder().File("Документы/файл.txt", "кириллица").File("win\\style.txt", "w").Build(),
        ZipBuilder().File("../x", "x").Build(),
        ZipBuilder().File("/tmp/abs", "x").Build(),
        ZipBuilder().Symlink("link", "/tmp").File("link/x", "x").Build(),
        ZipBuilder().Hardlink("h", "../x").File("a.dll", "A").Build(),
        ZipBuilder().File("f", "x").File("f/g", "y").Build(),
        ZipBomb::Build(1, 1),
        ZipBomb::Build(2, 1, false),
    };
}

void Answers(Corpus& corpus) {
    // In these raw strings "\n" stays a backslash and a letter, so the reader meets a JSON escape
    // and not a bare line break.
    for (const char* kind : {"1", "4", "7"}) {
        corpus.Add(std::string(R"({"answerKey":")") + kind +
                   R"(","idVersion":"42","Description":"Обновление\nвторая строка",)"
                   R"("CountFiles":"3","DateTime":"01.03.2017 10:30:00"})");
    }
    // The same members as bare numbers instead of strings, and a date without leading zeros.
    corpus.Add(R"({"answerKey":1,"idVersion":12,"CountFiles":2,"DateTime":"1.3.2017 9:05:07"})");
    corpus.Add(R"({"answerKey":"abc","idVersion":"42"})");
    // Well formed as text but no real moment: 31 February, hour 25, minute 61.
    corpus.Add(R"({"answerKey":"1","DateTime":"31.02.2017 25:61:00"})");
    corpus.Add(R"({"answerKey":"6","countUpdates":"3","updates":[{"idVersion":"1",)"
               R"("DateTime":"01.03.2017 10:30:00","Description":"a"},"x",{},)"
               R"({"idVersion":3,"Description":"\u0442\"\\"}]})");
    corpus.Add(R"({"answerKey":"6","updates":{"idVersion":"1"}})");
    // The members of a server with a root of the maker's keys, and the wrong kinds of them.
    corpus.Add(R"({"answerKey":"1","idVersion":"2","MANIFEST":"m\n","MANIFEST_SIGS":["a","b"],)"
               R"("ROOTS":[{"root":"talvik-root 1\n","signatures":["s"]},{"signatures":{}},7],)"
               R"("TIMESTAMP":"talvik-timestamp 1\n","TIMESTAMP_SIGS":["t",null]})");
    corpus.Add(R"({"answerKey":"6","updates":[],"ROOTS":{"root":1},"TIMESTAMP":[],)"
               R"("TIMESTAMP_SIGS":"t","MANIFEST_SIGS":{}})");
    const Bytes zip = ZipBuilder().File("a.dll", "A42").Build();
    // The two sums cover different things: MD5_PACK is taken over the hexadecimal text as sent,
    // MD5 over the three bytes "A42" that the archive unpacks to.
    for (const char* kind : {"3", "5", "8"}) {
        const std::string hex = Hex(zip);
        corpus.Add(std::string(R"({"answerKey":")") + kind +
                   R"(","nameApp":"bin^a.dll","MD5_PACK":")" + Md5OfText(hex) + R"(","MD5":")" +
                   Md5OfBytes("A42", 3) + R"(","FILE":")" + hex + R"("})");
    }
    // An odd number of digits: "0aF" decodes to the single byte 0x0A and the last digit is
    // dropped.
    corpus.Add(R"({"answerKey":"3","nameApp":"a","MD5_PACK":"","FILE":"0aF"})");
    // A repeated member, the first with a pair that is not hexadecimal. Decoding stops there but
    // keeps the length, so "0aZZ10" gives 0A 00 00.
    corpus.Add(R"({"answerKey":"3","FILE":"0aZZ10","FILE":"00"})");
    corpus.Add("<html>502 Bad Gateway</html>");
    corpus.Add("");
    corpus.Add(R"([1,2.5e3,true,null,{"a":[]}])");
}

// File answers for the streaming "FILE" finder, each behind cutting plans: pieces of 1, 2 and 7
// bytes with blocks of 7, and pieces of 3, 5 and 17 bytes with the rest limited to 40 bytes.
void FileAnswers(Corpus& corpus) {
    const Bytes zip = ZipBuilder().File("a.dll", "A42").Build();
    const std::string hex = Hex(zip);
    // "FILE" comes first, last, twice, nested, inside another string, with its name partly
    // escaped, and as a number, object or null. Others carry surrogates, broken UTF-8, a bad
    // escape, a control character or a missing end. Some literals are split because a \x escape
    // takes in every hexadecimal digit after it: "\x80" followed directly by "1" would be read as
    // one escape.
    const std::string answers[] = {
        R"({"FILE":")" + hex + R"(","answerKey":"3","nameApp":"bin^a.dll","MD5_PACK":")" +
            Md5OfText(hex) + R"(","MD5":")" + Md5OfBytes("A42", 3) + R"("})",
        R"({"answerKey":"5","nameApp":"a","MD5_PACK":"x","FILE":"0aFF10"})",
        R"({"FILE":"0102","answerKey":"8","FILE":"0304"})",
        R"({"FI\u004cE":"ab","FILE":"cd"})",
        R"({"answerKey":"3","nameApp":"a","MD5_PACK":"","MD5":""})",
        R"({"x":{"FILE":"AA"},"arr":[{"FILE":"BB"},"FILE"],"note":"\"FILE\":\"CC\""})",
        R"({"FILE":1234,"answerKey":"3"})",
        R"({"FILE":{"FILE":"00"},"FILE":"11"})",
        R"({"FILE":null})",
        R"({"FILE":"0\u0061\/F\"F\\1\n\ud83d\ude00\uD800\uDC00aa\uDC00"})",
        "{\"FILE\":\"0a\xD0\x96\xC3\xC3\x80"
        "1\xE0\x80"
        "ff\xF4\x90\x80\x80\xF0\x9F\x98\"}",
        R"({"FILE":"0aF","answerKey":"3"})",
        R"({"FILE":"0aZZ10ff","answerKey":"3"})",
        R"({"FILE":"00\u12G4"})",
        "{\"FILE\":\"00\x01"
        "ff\"}",
        R"({"FILE":"00ff)",
        R"([{"FILE":"00"}])",
        R"({"":"":,"FILE":}})",
    };
    for (const std::string& answer : answers) {
        // The length 4 is needed: the plan begins with a zero byte, at which a plain C string
        // would end. Bytes 0, 1 and 6 give pieces of 1, 2 and 7; the fourth, 6, gives blocks of 1
        // + (6 & 7) = 7.
        corpus.Add(std::string("\x00\x01\x06\x06", 4) + answer);
        // Bytes 2, 4 and 16 give pieces of 3, 5 and 17; 0xA8 - 0x80 = 40 is the limit on the rest.
        corpus.Add(std::string("\x02\x04\x10\xA8", 4) + answer);
    }
}

void Settings(Corpus& corpus, const fs::path& scratch) {
    const std::string path = (scratch / kSettingFileName).string();
    updateSettingStruct settings;
    settings.ip = "192.168.0.10";
    settings.pathUpdating = "/opt/talvik/bin";
    // The client's own functions write the file, which is then read back byte for byte, so this
    // seed follows the settings format when that changes.
    SaveSettings(settings, path);
    WriteIdVersion(path, 41);
    std::ifstream in(path, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    corpus.Add(written);
    corpus.Add("\xEF\xBB\xBF" + written);  // with a byte order mark
    // The section appears in two spellings with port in both, next to a quoted value with blanks
    // around it, a hexadecimal number and a version that is no number.
    corpus.Add("[main]\r\nIP = \"host\" \r\nport=0x1F90\r\nid_version=abc\r\n[Main]\r\nport=1\r\n");
    // id_version stands under a foreign section here, the hour is out of range and the last value
    // is empty.
    corpus.Add("; comment\n[Other]\nid_version=7\n[Main]\nWhenUpdateTime=25:00:00\nautoStart=\n");
    // Broken lines: a section header never closed, a value without a name, an empty section name
    // and a name without "=".
    corpus.Add("[Main\nid_version=1\n=x\n[]\nid_version\n");
    corpus.Add("");
}

void HexTexts(Corpus& corpus) {
    // The last text puts a two-byte character between two digits: four bytes, so two decoded
    // bytes, both zero, while the sum sees three characters, "0?1".
    for (const char* text : {"0aFF", "0aF", "0aZZ10", "", "ffFF00",
                             "0\xD0\xB0"
                             "1"})
        corpus.Add(text);
    corpus.Add(Hex(ZipBuilder().File("a.dll", "A42").Build()));
    // Long enough to reach across the chunks in which the sum of a text is taken.
    std::string longText(70000, 'a');
    // The two bytes of one character lie on either side of offset 65536. The sum must count them
    // as one "?", so a reader that forgets its state between chunks would get a different result.
    longText[65535] = '\xD0';
    longText[65536] = '\xB0';
    corpus.Add(longText);
}

void Manifests(Corpus& corpus) {
    // A manifest of format 1, which the reader refuses by its first line.
    corpus.Add(fixtures::kManifest);
    talvik::Manifest manifest;
    manifest.version = 2147483647;
    // The first size is the largest a 64-bit unsigned number holds. The second entry is the hash
    // of empty content with size 0 and a name whose blanks must survive; the third matches the
    // real content "A42".
    manifest.files = {{std::string(64, 'f'), 18446744073709551615u, 1, "Документы^отчёт 1.xlsx"},
                      {talvik::Sha256OfBytes(""), 0, 2147483647, " a  b "},
                      {talvik::Sha256OfBytes("A42"), 3, 40, "bin^a.dll"}};
    corpus.Add(talvik::WriteManifest(manifest));
    corpus.Add("talvik-manifest 2\nproduct talvik\nversion 0\n");
    // Line ends alone set this apart from a plain manifest. Since a manifest has one accepted
    // spelling, the reader has to tell them apart.
    corpus.Add("talvik-manifest 2\r\nproduct talvik\r\nversion 42\r\n");
    // Several departures at once: a byte order mark, leading zeros in the version and a size, "b"
    // listed before "a", and a number, 43, above the version 42.
    corpus.Add("\xEF\xBB\xBFtalvik-manifest 2\nproduct talvik\nversion 042\nfile " +
               std::string(64, 'a') + " 05 0 b\nfile " + std::string(64, 'a') + " 5 43 a\n");
    corpus.Add("talvik-manifest 2\nproduct talvik-hmi\nversion 1\nfile\n\n");
}

void Signatures(Corpus& corpus) {
    using namespace fixtures;
    // Signatures and key files share one corpus because the target reads each input as both. The
    // joined key file adds a blank line, mixed line ends, a leading tab and a trailing blank; the
    // empty text is the case of a missing signature.
    for (const std::string& text :
         {kSignatureA, kLegacySignatureA, kSignatureB, kKeyAFile, kKeyBFile,
          "untrusted comment: two keys\n\n" + kKeyALine + "\r\n\t" + kKeyBLine + " \n",
          kKeyAIdWithKeyBLine + "\n", std::string()}) {
        corpus.Add(text);
    }
}

// at(0) throws when no key was read, so a broken fixture stops the program instead of giving a
// seed with an empty key.
talvik::MinisignKey FixtureKey(const std::string& line) {
    std::string error;
    return talvik::ReadTrustedKeys(line, error).at(0);
}

void Roots(Corpus& corpus) {
    using talvik::KeyRole;
    talvik::RootMetadata root;
    root.version = 1;
    root.expires = *talvik::ParseUtcTime("2030-01-01T00:00:00Z");
    // One key may hold several roles: the first line serves as both root and release key.
    root.keys = {{KeyRole::Root, FixtureKey(fixtures::kKeyALine)},
                 {KeyRole::Release, FixtureKey(fixtures::kKeyALine)},
                 {KeyRole::Timestamp, FixtureKey(fixtures::kKeyBLine)}};
    const std::string one = talvik::WriteRoot(root);
    corpus.Add(one);
    root.version = 2147483647;
    root.expires = *talvik::ParseUtcTime("9999-12-31T23:59:59Z");
    // The second release and root keys must be there before the thresholds rise to 2, since a
    // threshold may not exceed the number of keys of its role.
    root.keys.push_back({KeyRole::Release, FixtureKey(fixtures::kKeyBLine)});
    root.keys.push_back({KeyRole::Root, FixtureKey(fixtures::kKeyBLine)});
    root.releaseThreshold = 2;
    root.rootThreshold = 2;
    corpus.Add(talvik::WriteRoot(root));
    std::string crlf;
    for (const char c : one) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    corpus.Add(crlf);
    corpus.Add("\xEF\xBB\xBF" + one);
    // Nearly every line is wrong in its own way: the format number, a leading zero, 30 February, a
    // threshold of 0, one of 9 and a role that does not exist.
    corpus.Add(
        "talvik-root 2\nproduct talvik\nversion 01\nexpires 2030-02-30T00:00:00Z\n"
        "threshold release 1\nthreshold root 0\nthreshold timestamp 9\nkey owner " +
        fixtures::kKeyAIdWithKeyBLine + "\nkey root " + fixtures::kKeyALine + "\n");
    // Repeats a key that the root already lists for the same role.
    corpus.Add(one + "key root " + fixtures::kKeyALine + "\n");
}

void Timestamps(Corpus& corpus) {
    talvik::Timestamp timestamp;
    timestamp.latest = 42;
    timestamp.manifestSha256 = talvik::Sha256OfBytes(fixtures::kManifest);
    timestamp.issued = *talvik::ParseUtcTime("2026-12-15T10:00:00Z");
    timestamp.expires = *talvik::ParseUtcTime("2026-12-16T10:00:00Z");
    const std::string text = talvik::WriteTimestamp(timestamp);
    corpus.Add(text);
    timestamp.latest = 0;
    // Expires at the very moment it was issued, with 0 as the latest version: the lower edge of
    // both.
    timestamp.expires = timestamp.issued;
    corpus.Add(talvik::WriteTimestamp(timestamp));
    // One line break too many after an otherwise exact text.
    corpus.Add(text + "\n");
    // Carriage returns, a negative number, an upper-case hash, a time without its "Z" and a bare 0
    // for a time.
    corpus.Add("talvik-timestamp 1\r\nproduct talvik\r\nlatest -1\r\nmanifest " +
               std::string(64, 'A') + "\r\nissued 2026-12-15T10:00:00\r\nexpires 0\r\n");
    corpus.Add("talvik-timestamp 1\nproduct talvik\nlatest 042\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const fs::path root = argv[1];
    fs::create_directories(root);

    Corpus answers(root, "check_answer");
    Answers(answers);
    Corpus settings(root, "settings");
    // Kept under DIR and removed once the settings seeds are made, so no stray directory is left
    // among the corpora.
    const fs::path scratch = root / ".scratch";
    fs::create_directories(scratch);
    Settings(settings, scratch);
    fs::remove_all(scratch);
    Corpus hex(root, "hex_payload");
    HexTexts(hex);
    Corpus archives(root, "install_file");
    for (const Bytes& zip : Archives()) {
        // The first byte picks the file's name in the installation.
        for (char name : {'\0', '\1'}) archives.Add(name + Text(zip));
    }
    Corpus manifests(root, "manifest");
    Manifests(manifests);
    Corpus signatures(root, "minisign");
    Signatures(signatures);
    Corpus fileAnswers(root, "file_member_scanner");
    FileAnswers(fileAnswers);
    Corpus roots(root, "root");
    Roots(roots);
    Corpus timestamps(root, "timestamp");
    Timestamps(timestamps);
    std::printf(
        "seeds: check_answer %d, settings %d, hex_payload %d, install_file %d, manifest %d, "
        "minisign %d, file_member_scanner %d, root %d, timestamp %d\n",
        answers.count(), settings.count(), hex.count(), archives.count(), manifests.count(),
        signatures.count(), fileAnswers.count(), roots.count(), timestamps.count());
    return 0;
}
