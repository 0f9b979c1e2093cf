#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "signing/Manifest.h"
#include "unit/install/TempDirectory.h"

using namespace talvik;

namespace {

const std::string kShaA(64, 'a');
const std::string kShaB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string FileLine(const std::string& sha, const std::string& size, const std::string& name) {
    return "file " + sha + " " + size + " " + name + "\n";
}

const std::string kHead = "talvik-manifest 1\nversion 42\n";

TEST(ParseManifest, ReadsEveryField) {
    const std::string text = kHead + FileLine(kShaB, "18446744073709551615", "Bin^a b.dll") +
                             FileLine(kShaA, "0", "bin^talvik.exe") +
                             FileLine(kShaA, "5", "Документы^отчёт 2.txt");
    std::string error;
    const auto manifest = ParseManifest(text, error);
    ASSERT_TRUE(manifest) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(manifest->version, 42);
    const Manifest expected{42,
                            {{kShaB, 18446744073709551615u, "Bin^a b.dll"},
                             {kShaA, 0, "bin^talvik.exe"},
                             {kShaA, 5, "Документы^отчёт 2.txt"}}};
    EXPECT_EQ(*manifest, expected);

    ASSERT_NE(manifest->Find("Документы^отчёт 2.txt"), nullptr);
    EXPECT_EQ(manifest->Find("Документы^отчёт 2.txt")->size, 5u);
    EXPECT_EQ(manifest->Find("bin^a b.dll"), nullptr);
    EXPECT_EQ(manifest->Find("bin^talvik"), nullptr);
}

// The format has one spelling per manifest, so whatever is read writes back byte for byte.
TEST(ParseManifest, AcceptedTextsWriteBackUnchanged) {
    const std::string texts[] = {
        "talvik-manifest 1\nversion 0\n",
        "talvik-manifest 1\nversion 2147483647\n" + FileLine(kShaA, "1", "a"),
        kHead + FileLine(kShaA, "1", "A") + FileLine(kShaA, "1", "a") + FileLine(kShaA, "1", "Я"),
        kHead + FileLine(kShaA, "7", " leading blank") + FileLine(kShaA, "7", "x  two  blanks "),
    };
    for (const std::string& text : texts) {
        std::string error;
        const auto manifest = ParseManifest(text, error);
        ASSERT_TRUE(manifest) << text << error;
        EXPECT_EQ(WriteManifest(*manifest), text);
    }
}

TEST(ParseManifest, RefusesEverythingElse) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const std::string good = FileLine(kShaA, "5", "bin^a.dll");
    const Case cases[] = {
        {"empty", "", "манифест пуст"},
        {"byte order mark", "\xEF\xBB\xBF" + kHead,
         "манифест начинается с метки порядка байтов (BOM)"},
        {"CR LF", "talvik-manifest 1\r\nversion 42\r\n",
         "в манифесте есть символ CR: строки должны завершаться только LF"},
        {"last line without LF", kHead + good.substr(0, good.size() - 1),
         "последняя строка манифеста не завершена LF"},
        {"other format version", "talvik-manifest 2\nversion 42\n",
         "строка 1: ожидалось «talvik-manifest 1»"},
        {"header only", "talvik-manifest 1\n", "в манифесте нет строки «version N»"},
        {"blank line", "talvik-manifest 1\n\nversion 42\n",
         "строка 2: ожидалось «version N» с неотрицательным числом N"},
        {"negative version", "talvik-manifest 1\nversion -1\n",
         "строка 2: ожидалось «version N» с неотрицательным числом N"},
        {"version with a leading zero", "talvik-manifest 1\nversion 042\n",
         "строка 2: ожидалось «version N» с неотрицательным числом N"},
        {"version past 32 bits", "talvik-manifest 1\nversion 2147483648\n",
         "строка 2: ожидалось «version N» с неотрицательным числом N"},
        {"version with a plus", "talvik-manifest 1\nversion +4\n",
         "строка 2: ожидалось «version N» с неотрицательным числом N"},
        {"two blanks after version", "talvik-manifest 1\nversion  42\n",
         "строка 2: ожидалось «version N» с неотрицательным числом N"},
        {"trailing blank after version", "talvik-manifest 1\nversion 42 \n",
         "строка 2: ожидалось «version N» с неотрицательным числом N"},
        {"unknown line", kHead + good + "size 5\n",
         "строка 4: ожидалось «file <sha256> <размер> <имя>»"},
        {"blank line at the end", kHead + good + "\n",
         "строка 4: ожидалось «file <sha256> <размер> <имя>»"},
        {"uppercase SHA-256", kHead + FileLine(std::string(64, 'A'), "5", "a"),
         "строка 3: сумма SHA-256 не из 64 строчных шестнадцатеричных цифр"},
        {"short SHA-256", kHead + FileLine(std::string(63, 'a'), "5", "a"),
         "строка 3: сумма SHA-256 не из 64 строчных шестнадцатеричных цифр"},
        {"MD5 in place of SHA-256", kHead + FileLine(std::string(32, 'a'), "5", "a"),
         "строка 3: сумма SHA-256 не из 64 строчных шестнадцатеричных цифр"},
        {"size with a leading zero", kHead + FileLine(kShaA, "05", "a"),
         "строка 3: размер не десятичное число"},
        {"size past 64 bits", kHead + FileLine(kShaA, "18446744073709551616", "a"),
         "строка 3: размер не десятичное число"},
        {"negative size", kHead + FileLine(kShaA, "-5", "a"),
         "строка 3: размер не десятичное число"},
        {"no name", kHead + "file " + kShaA + " 5\n",
         "строка 3: ожидалось «file <sha256> <размер> <имя>»"},
        {"bare file", kHead + "file\n", "строка 3: ожидалось «file <sha256> <размер> <имя>»"},
        {"empty name", kHead + FileLine(kShaA, "5", ""), "строка 3: пустое имя файла"},
        {"tab in name", kHead + FileLine(kShaA, "5", "a\tb"),
         "строка 3: управляющий символ в имени файла"},
        {"NUL in name", kHead + FileLine(kShaA, "5", std::string("a\0b", 3)),
         "строка 3: управляющий символ в имени файла"},
        {"name not UTF-8", kHead + FileLine(kShaA, "5", "\xC0\xAF"),
         "строка 3: имя файла не в UTF-8"},
        {"names out of order", kHead + FileLine(kShaA, "5", "b") + FileLine(kShaA, "5", "a"),
         "строка 4: файлы не упорядочены по имени"},
        {"Cyrillic before Latin", kHead + FileLine(kShaA, "5", "Я") + FileLine(kShaA, "5", "z"),
         "строка 4: файлы не упорядочены по имени"},
        {"name twice", kHead + good + good, "строка 4: файл указан дважды"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseManifest(c.text, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(WriteManifest, SortsByBytesAndRefusesWhatCannotBeRead) {
    Manifest manifest{7,
                      {{kShaA, 3, "Я.txt"},
                       {kShaB, 12, "bin^b.dll"},
                       {kShaA, 0, "Bin^Z.dll"},
                       {kShaB, 1, "bin^a.dll"}}};
    EXPECT_EQ(WriteManifest(manifest),
              "talvik-manifest 1\nversion 7\n" + FileLine(kShaA, "0", "Bin^Z.dll") +
                  FileLine(kShaB, "1", "bin^a.dll") + FileLine(kShaB, "12", "bin^b.dll") +
                  FileLine(kShaA, "3", "Я.txt"));

    const auto refused = [](Manifest m) { EXPECT_THROW(WriteManifest(m), std::invalid_argument); };
    refused({-1, {}});
    refused({7, {{kShaA, 1, "a"}, {kShaB, 2, "a"}}});
    refused({7, {{kShaA, 1, "a\nfile " + kShaA + " 1 b"}}});
    refused({7, {{kShaA, 1, ""}}});
    refused({7, {{std::string(64, 'A'), 1, "a"}}});
    refused({7, {{kShaA, 1, "\xFF"}}});
}

TEST(Sha256, OfBytesAndOfFiles) {
    EXPECT_EQ(talvik::Sha256OfBytes("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    TempDirectory dir;
    WriteFile(dir / "empty", "");
    EXPECT_EQ(talvik::Sha256OfFile((dir / "empty").string()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Longer than one read.
    WriteFile(dir / "million", std::string(1000000, 'a'));
    EXPECT_EQ(talvik::Sha256OfFile((dir / "million").string()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    EXPECT_EQ(talvik::Sha256OfFile((dir / "absent").string()), "");
    EXPECT_EQ(talvik::Sha256OfFile(dir.path().string()), "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(talvik::Sha256OfFile((dir / "fifo").string()), "");
}

}  // namespace
