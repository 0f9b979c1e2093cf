/*
 * Checks that a file on disk is compared correctly with an expected MD5 given as text. Each test
 * writes its inputs into the fixture's temporary directory and asks FileMatchesMd5 for a yes or
 * no. The last test runs FileMatchesMd5Of beside it, which also takes a file whose sum is already
 * known, and requires both to agree on every row of a table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "TempDirectory.h"
#include "install/FileMd5.h"
#include "platform/Md5.h"

using namespace talvik;

namespace {

constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

class FileMatchesMd5Test : public ::testing::Test {
  protected:
    TempDirectory dir;
};

TEST_F(FileMatchesMd5Test, ComparesTheWholeFileExactly) {
    const std::string abc = "900150983cd24fb0d6963f7d28e17f72";
    WriteFile(dir / "abc.bin", "abc");
    WriteFile(dir / "empty.bin", "");
    std::filesystem::create_directory(dir / "sub");

    EXPECT_TRUE(FileMatchesMd5(abc, dir / "abc.bin"));
    // The text is compared exactly: capitals or a trailing space make the same sum fail.
    EXPECT_FALSE(FileMatchesMd5(Upper(abc), dir / "abc.bin"));
    EXPECT_FALSE(FileMatchesMd5(abc + " ", dir / "abc.bin"));
    EXPECT_FALSE(FileMatchesMd5(kEmptyMd5, dir / "abc.bin"));
    EXPECT_TRUE(FileMatchesMd5(kEmptyMd5, dir / "empty.bin"));
    // A missing file and a directory answer false even for the sum of no bytes, so a failed read
    // is not taken for an empty file.
    EXPECT_FALSE(FileMatchesMd5(kEmptyMd5, dir / "missing.bin"));
    EXPECT_FALSE(FileMatchesMd5(kEmptyMd5, dir / "sub"));
}

TEST_F(FileMatchesMd5Test, LargerThanOneReadBuffer) {
    // The odd size is no multiple of a power-of-two block, so reading in such blocks ends with a
    // short one.
    std::string contents(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 31);
    WriteFile(dir / "big.bin", contents);
    EXPECT_TRUE(FileMatchesMd5(Md5OfBytes(contents.data(), contents.size()), dir / "big.bin"));
}

// Given a file known to have the sum, the byte comparison answers what the sum would.
TEST_F(FileMatchesMd5Test, ComparisonWithAFileOfThatSumAnswersAsTheSum) {
    const std::string contents(3u << 20, 'x');
    WriteFile(dir / "known.bin", contents);
    const std::string sum = Md5OfBytes(contents.data(), contents.size());
    std::string late = contents;
    late.back() = 'y';
    struct Case {
        const char* name;
        std::string expected;
        const char* file;  // written with `text`, or missing when null
        std::string text;
    };
    const Case cases[] = {
        {"same bytes", sum, "a.bin", contents},
        {"same size, last byte differs", sum, "b.bin", late},
        {"longer", sum, "c.bin", contents + "x"},
        {"empty", sum, "d.bin", ""},
        {"sum in capitals", Upper(sum), "e.bin", contents},
        {"missing", sum, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = dir / (c.file ? c.file : "none.bin");
        if (c.file) WriteFile(path, c.text);
        EXPECT_EQ(FileMatchesMd5Of(c.expected, path, dir / "known.bin"),
                  FileMatchesMd5(c.expected, path));
    }
    // The loop asks only for agreement, which two functions that always said no would also reach;
    // this pins the first row to yes.
    EXPECT_TRUE(FileMatchesMd5Of(sum, dir / "a.bin", dir / "known.bin"));
}

}  // namespace
