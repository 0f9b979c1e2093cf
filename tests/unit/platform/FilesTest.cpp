#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "platform/Files.h"
#include "unit/install/TempDirectory.h"

using namespace talvik;

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A descriptor handed on is closed once, by its last holder, and never by the one it left.
TEST(FileDescriptor, ClosedOnceByItsLastHolder) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    FileDescriptor writer(ends[1]);
    {
        FileDescriptor reader(ends[0]);
        FileDescriptor taken(std::move(reader));
        EXPECT_EQ(reader.get(), -1);
        EXPECT_EQ(reader.Close(), 0);
        EXPECT_TRUE(IsOpen(ends[0]));

        FileDescriptor other;
        other = std::move(taken);
        EXPECT_EQ(taken.get(), -1);
        EXPECT_EQ(other.get(), ends[0]);
        EXPECT_TRUE(IsOpen(ends[0]));
    }
    EXPECT_FALSE(IsOpen(ends[0]));
    EXPECT_EQ(writer.Close(), 0);
    EXPECT_FALSE(IsOpen(ends[1]));
    EXPECT_EQ(writer.Close(), 0);
}

TEST(Files, WrittenBytesAreReadBackUpToTheLimitAndAppended) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const FileDescriptor reader(ends[0]);
    FileDescriptor writer(ends[1]);
    const std::string text = "abcdefghij";
    ASSERT_TRUE(WriteAll(writer.get(), text.data(), text.size()));
    ASSERT_EQ(writer.Close(), 0);

    std::string out = "x";
    EXPECT_TRUE(ReadAll(reader.get(), out, 4));
    EXPECT_EQ(out, "xabcd");
    EXPECT_TRUE(ReadAll(reader.get(), out));
    EXPECT_EQ(out, "xabcdefghij");

    errno = 0;
    EXPECT_FALSE(ReadAll(-1, out));
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(WriteAll(-1, "a", 1));
    EXPECT_EQ(out, "xabcdefghij");
}

// A state file is the old one or the new one whole: what goes wrong leaves the old in place and
// nothing beside it.
TEST(Files, AFileReplacedWholeIsTheOldOrTheNew) {
    const TempDirectory dir;
    const std::string path = (dir / "state").string();
    const auto read = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(ReplaceFileWhole(path, "first\n", 0660));
    EXPECT_EQ(read(path), "first\n");
    ASSERT_TRUE(ReplaceFileWhole(path, "second\n", 0660));
    EXPECT_EQ(read(path), "second\n");

    // Someone's link where the new text is written first: not followed, and the old text stays.
    const std::string target = (dir / "elsewhere").string();
    std::filesystem::create_symlink(target, path + ".partial");
    errno = 0;
    EXPECT_FALSE(ReplaceFileWhole(path, "third\n", 0660));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(read(path), "second\n");
    EXPECT_FALSE(std::filesystem::exists(target));

    EXPECT_FALSE(ReplaceFileWhole((dir / "no folder" / "state").string(), "x", 0660));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
