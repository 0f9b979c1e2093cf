/*
 * Fixes the manifest text format from both sides and checks the SHA-256 helpers. ParseManifest
 * returns a manifest with an empty error, or nothing with an exact Russian message, which carries
 * a line number when one line is at fault. WriteManifest sorts the files and throws on content the
 * format does not allow, so an accepted text and its manifest convert into each other without
 * loss. Test texts are put together from kHead and FileLine, so a case can spoil one field and
 * leave the rest valid.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "signing/Manifest.h"
#include "unit/install/TempDirectory.h"

using namespace talvik;

namespace {

// Has the form of a digest, 64 lowercase hexadecimal digits, which is what the parser checks; it
// need not belong to any real content.
const std::string kShaA(64, 'a');
const std::string kShaB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Takes size and changed as text so that cases can pass spellings no integer would produce, such
// as "05" or "+4". The name comes last and runs to the LF, which is why it may contain blanks.
std::string FileLine(const std::string& sha, const std::string& size, const std::string& changed,
                     const std::string& name) {
    return "file " + sha + " " + size + " " + changed + " " + name + "\n";
}

const std::string kHead = "talvik-manifest 2\nproduct talvik\nversion 42\n";

TEST(ParseManifest, ReadsEveryField) {
    // The fields sit at their limits: size 18446744073709551615 is 2^64 - 1 and size 0 is valid,
    // while changed spans 1 to 42, the manifest's own version. The names are in byte order: B is
    // 0x42, b is 0x62, and Cyrillic letters start with 0xD0 in UTF-8.
    const std::string text = kHead + FileLine(kShaB, "18446744073709551615", "1", "Bin^a b.dll") +
                             FileLine(kShaA, "0", "42", "bin^talvik.exe") +
                             FileLine(kShaA, "5", "17", "Документы^отчёт 2.txt");
    std::string error;
    const auto manifest = ParseManifest(text, error);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(manifest) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(manifest->product, "talvik");
    EXPECT_EQ(manifest->version, 42);
    const Manifest expected{"talvik",
                            42,
                            {{kShaB, 18446744073709551615u, 1, "Bin^a b.dll"},
                             {kShaA, 0, 42, "bin^talvik.exe"},
                             {kShaA, 5, 17, "Документы^отчёт 2.txt"}}};
    EXPECT_EQ(*manifest, expected);

    ASSERT_NE(manifest->Find("Документы^отчёт 2.txt"), nullptr);
    EXPECT_EQ(manifest->Find("Документы^отчёт 2.txt")->size, 5u);
    EXPECT_EQ(manifest->Find("Документы^отчёт 2.txt")->changed, 17);
    // Find is case-sensitive, since the entry is spelled "Bin^a b.dll", and the next line shows
    // that the start of a name does not match either.
    EXPECT_EQ(manifest->Find("bin^a b.dll"), nullptr);
    EXPECT_EQ(manifest->Find("bin^talvik"), nullptr);
}

// The format has one spelling per manifest, so whatever is read writes back byte for byte.
TEST(ParseManifest, AcceptedTextsWriteBackUnchanged) {
    // These are edge cases that must be accepted: version 0 with no files, 2147483647 (2^31 - 1)
    // as both version and changed, and names with leading, double or trailing blanks. A, a and Я
    // are in order because their first bytes are 0x41, 0x61 and 0xD0.
    const std::string texts[] = {
        "talvik-manifest 2\nproduct talvik\nversion 0\n",
        "talvik-manifest 2\nproduct talvik\nversion 2147483647\n" +
            FileLine(kShaA, "1", "2147483647", "a"),
        kHead + FileLine(kShaA, "1", "1", "A") + FileLine(kShaA, "1", "42", "a") +
            FileLine(kShaA, "1", "9", "Я"),
        kHead + FileLine(kShaA, "7", "3", " leading blank") +
            FileLine(kShaA, "7", "3", "x  two  blanks "),
        // A name that starts with digits and a blank is still a name after the version field.
        kHead + FileLine(kShaA, "7", "3", "4 five"),
    };
    for (const std::string& text : texts) {
        std::string error;
        const auto manifest = ParseManifest(text, error);
        ASSERT_TRUE(manifest) << text << error;
        EXPECT_EQ(WriteManifest(*manifest), text);
    }
}

// Each text must give no manifest and exactly the message listed, so a change of wording or of the
// order of checks shows up here.
TEST(ParseManifest, RefusesEverythingElse) {
    struct Case {
        // Labels the case in failure output.
        const char* name;
        std::string text;
        std::string error;
    };
    // A valid line, so that a case using it fails for the reason its name gives.
    const std::string good = FileLine(kShaA, "5", "3", "bin^a.dll");
    // For a first line that is not a well-formed format line. A well-formed one with another
    // number, such as 1 or 3, gets the message about an unsupported format instead, but "02" lands
    // here because of its leading zero.
    const std::string expectedHeader = "строка 1: ожидалось «talvik-manifest 2»";
    const std::string expectedProduct = "строка 2: ожидалось «product talvik»";
    // For a line that does start with "product " but continues with anything other than talvik,
    // including nothing, other capitals or a trailing blank.
    const std::string otherProduct =
        "строка 2: манифест другого продукта, ожидалось «product talvik»";
    const std::string expectedVersion =
        "строка 3: ожидалось «version N» с неотрицательным числом N";
    const std::string expectedFile = "строка 4: ожидалось «file <sha256> <размер> <изменён> <имя>»";
    // For text that is not a plain decimal number within 31 bits. So "00" and 2147483648 land
    // here, while "0" is a number and gets its own message about being less than 1. Two blanks
    // before the field make it empty, which is also no number.
    const std::string changedNotNumber = "строка 4: версия изменения файла не десятичное число";
    // Faults of the whole text, such as a byte order mark, a CR or a missing final LF, are
    // reported without a line number. Size 18446744073709551616 is 2^64, one past the limit. The
    // name with a NUL is built with an explicit length of 3, because the literal alone would end
    // at the NUL. Equal names count as duplicates even if digest, size and changed differ, and are
    // not reported as a wrong order.
    const Case cases[] = {
        {"empty", "", "манифест пуст"},
        {"byte order mark", "\xEF\xBB\xBF" + kHead,
         "манифест начинается с метки порядка байтов (BOM)"},
        {"CR LF", "talvik-manifest 2\r\nproduct talvik\r\nversion 42\r\n",
         "в манифесте есть символ CR: строки должны завершаться только LF"},
        {"last line without LF", kHead + good.substr(0, good.size() - 1),
         "последняя строка манифеста не завершена LF"},
        {"format 1, as signed before",
         "talvik-manifest 1\nversion 42\nfile " + kShaA + " 5 bin^a.dll\n",
         "строка 1: неподдерживаемый формат манифеста «talvik-manifest 1», ожидался "
         "«talvik-manifest 2»"},
        {"a later format", "talvik-manifest 3\nproduct talvik\nversion 42\n",
         "строка 1: неподдерживаемый формат манифеста «talvik-manifest 3», ожидался "
         "«talvik-manifest 2»"},
        {"format with a leading zero", "talvik-manifest 02\nproduct talvik\nversion 42\n",
         expectedHeader},
        {"no format", "product talvik\nversion 42\n", expectedHeader},
        {"header only", "talvik-manifest 2\n", "в манифесте нет строки «product talvik»"},
        {"product missing", "talvik-manifest 2\nversion 42\n", expectedProduct},
        {"product after the version", "talvik-manifest 2\nversion 42\nproduct talvik\n",
         expectedProduct},
        {"another product", "talvik-manifest 2\nproduct talvik-hmi\nversion 42\n", otherProduct},
        {"product in capitals", "talvik-manifest 2\nproduct Talvik\nversion 42\n", otherProduct},
        {"trailing blank after the product", "talvik-manifest 2\nproduct talvik \nversion 42\n",
         otherProduct},
        {"empty product", "talvik-manifest 2\nproduct \nversion 42\n", otherProduct},
        {"no version line", "talvik-manifest 2\nproduct talvik\n",
         "в манифесте нет строки «version N»"},
        {"blank line", "talvik-manifest 2\nproduct talvik\n\nversion 42\n", expectedVersion},
        {"negative version", "talvik-manifest 2\nproduct talvik\nversion -1\n", expectedVersion},
        {"version with a leading zero", "talvik-manifest 2\nproduct talvik\nversion 042\n",
         expectedVersion},
        {"version past 32 bits", "talvik-manifest 2\nproduct talvik\nversion 2147483648\n",
         expectedVersion},
        {"version with a plus", "talvik-manifest 2\nproduct talvik\nversion +4\n", expectedVersion},
        {"two blanks after version", "talvik-manifest 2\nproduct talvik\nversion  42\n",
         expectedVersion},
        {"trailing blank after version", "talvik-manifest 2\nproduct talvik\nversion 42 \n",
         expectedVersion},
        {"unknown line", kHead + "size 5\n", expectedFile},
        {"blank line at the end", kHead + good + "\n",
         "строка 5: ожидалось «file <sha256> <размер> <изменён> <имя>»"},
        {"file line of format 1", kHead + "file " + kShaA + " 5 bin^a.dll\n", expectedFile},
        {"uppercase SHA-256", kHead + FileLine(std::string(64, 'A'), "5", "3", "a"),
         "строка 4: сумма SHA-256 не из 64 строчных шестнадцатеричных цифр"},
        {"short SHA-256", kHead + FileLine(std::string(63, 'a'), "5", "3", "a"),
         "строка 4: сумма SHA-256 не из 64 строчных шестнадцатеричных цифр"},
        {"MD5 in place of SHA-256", kHead + FileLine(std::string(32, 'a'), "5", "3", "a"),
         "строка 4: сумма SHA-256 не из 64 строчных шестнадцатеричных цифр"},
        {"size with a leading zero", kHead + FileLine(kShaA, "05", "3", "a"),
         "строка 4: размер не десятичное число"},
        {"size past 64 bits", kHead + FileLine(kShaA, "18446744073709551616", "3", "a"),
         "строка 4: размер не десятичное число"},
        {"negative size", kHead + FileLine(kShaA, "-5", "3", "a"),
         "строка 4: размер не десятичное число"},
        {"changed 0", kHead + FileLine(kShaA, "5", "0", "a"),
         "строка 4: версия изменения файла меньше 1"},
        {"changed after the version", kHead + FileLine(kShaA, "5", "43", "a"),
         "строка 4: версия изменения файла 43 больше версии манифеста 42"},
        {"a file in version 0", "talvik-manifest 2\nproduct talvik\nversion 0\n" + good,
         "строка 4: версия изменения файла 3 больше версии манифеста 0"},
        {"changed with a leading zero", kHead + FileLine(kShaA, "5", "042", "a"), changedNotNumber},
        {"changed 00", kHead + FileLine(kShaA, "5", "00", "a"), changedNotNumber},
        {"changed with a plus", kHead + FileLine(kShaA, "5", "+4", "a"), changedNotNumber},
        {"negative changed", kHead + FileLine(kShaA, "5", "-1", "a"), changedNotNumber},
        {"changed past 32 bits", kHead + FileLine(kShaA, "5", "2147483648", "a"), changedNotNumber},
        {"two blanks before changed", kHead + "file " + kShaA + " 5  3 a\n", changedNotNumber},
        {"no name", kHead + "file " + kShaA + " 5 3\n", expectedFile},
        {"bare file", kHead + "file\n", expectedFile},
        {"empty name", kHead + FileLine(kShaA, "5", "3", ""), "строка 4: пустое имя файла"},
        {"tab in name", kHead + FileLine(kShaA, "5", "3", "a\tb"),
         "строка 4: управляющий символ в имени файла"},
        {"NUL in name", kHead + FileLine(kShaA, "5", "3", std::string("a\0b", 3)),
         "строка 4: управляющий символ в имени файла"},
        {"name not UTF-8", kHead + FileLine(kShaA, "5", "3", "\xC0\xAF"),
         "строка 4: имя файла не в UTF-8"},
        {"names out of order",
         kHead + FileLine(kShaA, "5", "3", "b") + FileLine(kShaA, "5", "3", "a"),
         "строка 5: файлы не упорядочены по имени"},
        {"Cyrillic before Latin",
         kHead + FileLine(kShaA, "5", "3", "Я") + FileLine(kShaA, "5", "3", "z"),
         "строка 5: файлы не упорядочены по имени"},
        {"name twice", kHead + good + good, "строка 5: файл указан дважды"},
        {"name twice with other versions", kHead + good + FileLine(kShaB, "6", "4", "bin^a.dll"),
         "строка 5: файл указан дважды"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseManifest(c.text, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(WriteManifest, SortsByBytesAndRefusesWhatCannotBeRead) {
    Manifest manifest;
    manifest.version = 7;
    // Given out of order on purpose. Sorting by bytes puts Bin^Z.dll first, because B (0x42) is
    // below b (0x62), and Я.txt last.
    manifest.files = {{kShaA, 3, 7, "Я.txt"},
                      {kShaB, 12, 2, "bin^b.dll"},
                      {kShaA, 0, 1, "Bin^Z.dll"},
                      {kShaB, 1, 7, "bin^a.dll"}};
    EXPECT_EQ(WriteManifest(manifest),
              "talvik-manifest 2\nproduct talvik\nversion 7\n" +
                  FileLine(kShaA, "0", "1", "Bin^Z.dll") + FileLine(kShaB, "1", "7", "bin^a.dll") +
                  FileLine(kShaB, "12", "2", "bin^b.dll") + FileLine(kShaA, "3", "7", "Я.txt"));
    // A default Manifest is already writable: product talvik, version 0 and no files.
    EXPECT_EQ(WriteManifest(Manifest{}), "talvik-manifest 2\nproduct talvik\nversion 0\n");

    // Takes a braced list as a Manifest, so each call below can state a complete manifest that
    // breaks one rule.
    const auto refused = [](Manifest m) { EXPECT_THROW(WriteManifest(m), std::invalid_argument); };
    refused({"talvik", -1, {}});
    refused({"talvik-hmi", 7, {}});
    refused({"", 7, {}});
    refused({"talvik", 7, {{kShaA, 1, 1, "a"}, {kShaB, 2, 1, "a"}}});
    // Written out as it is, this name would end its line early and read back as two files, a and
    // b.
    refused({"talvik", 7, {{kShaA, 1, 1, "a\nfile " + kShaA + " 1 1 b"}}});
    refused({"talvik", 7, {{kShaA, 1, 1, ""}}});
    refused({"talvik", 7, {{std::string(64, 'A'), 1, 1, "a"}}});
    refused({"talvik", 7, {{kShaA, 1, 1, "\xFF"}}});
    refused({"talvik", 7, {{kShaA, 1, 0, "a"}}});
    refused({"talvik", 7, {{kShaA, 1, -3, "a"}}});
    // Version 8 is later than the manifest's 7. The two calls above cover the other bound, where
    // changed must be at least 1.
    refused({"talvik", 7, {{kShaA, 1, 8, "a"}}});
}

TEST(Sha256, OfBytesAndOfFiles) {
    EXPECT_EQ(talvik::Sha256OfBytes("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    TempDirectory dir;
    WriteFile(dir / "empty", "");
    // An empty file has a digest of its own, so it can be told apart from the empty string that
    // reports a failure.
    EXPECT_EQ(talvik::Sha256OfFile((dir / "empty").string()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Longer than one read.
    WriteFile(dir / "million", std::string(1000000, 'a'));
    EXPECT_EQ(talvik::Sha256OfFile((dir / "million").string()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    EXPECT_EQ(talvik::Sha256OfFile((dir / "absent").string()), "");
    // A directory can be opened for reading on Linux but has no bytes to read, so it has to count
    // as a failure too.
    EXPECT_EQ(talvik::Sha256OfFile(dir.path().string()), "");
    // A blocking open of a FIFO for reading waits until a writer comes. None does here, so the
    // helper has to return an empty string without such a wait, or the test would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(talvik::Sha256OfFile((dir / "fifo").string()), "");
}

}  // namespace
