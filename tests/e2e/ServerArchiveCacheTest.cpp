// Packing files and keeping the packed text within the cache's capacity.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ArchiveCache.h"
#include "ServerSupport.h"
#include "protocol/HexPayload.h"
#include "support/Md5sumTool.h"

using namespace talvik;

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// The contents come to 10042 bytes in UTF-8: 42 for the Cyrillic line with its newline and 10000
// for the run of x. The zip must therefore stay under 2510 bytes, which stored, uncompressed data
// could not do.
TEST(ServerPackTest, ArchiveHoldsTheFileUnderItsNameWithBothSums) {
    TempDirectory directory;
    const std::string contents = "Руководство оператора\n" + std::string(10000, 'x');
    WriteFile(directory.path() / "source.txt", contents);
    const PackedFile packed = PackFile(directory.path() / "source.txt", "Руководство.txt");

    EXPECT_EQ(packed.hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The two sums cover different data: md5Pack is taken over the hex text, not over the zip
    // bytes it stands for, and md5 over the contents of the source file.
    EXPECT_EQ(packed.md5Pack, Md5sumToolUpper(packed.hex));
    EXPECT_EQ(packed.md5, Md5sumTool(contents));
    const Bytes zip = DecodeHexPayload(packed.hex);
    // Deflated: the repetitive text shrinks.
    EXPECT_LT(zip.size(), contents.size() / 4);
    const auto entries = Unzip(zip.data(), zip.size());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "Руководство.txt");
    EXPECT_EQ(entries[0].second, contents);
    // The same file packs to the same text, so its "MD5_PACK" holds across restarts.
    EXPECT_EQ(PackFile(directory.path() / "source.txt", "Руководство.txt").hex, packed.hex);

    EXPECT_THROW(PackFile(directory.path() / "absent", "absent"), std::runtime_error);
}

class ServerArchiveCacheTest : public ::testing::Test {
  protected:
    ServerArchiveCacheTest() {
        for (const char* name : {"a", "b", "c"}) {
            WriteFile(directory_.path() / name, std::string(1000, name[0]));
        }
        // The packed length of "a" is the unit for the capacities below. The other two files are
        // as long and as repetitive, so they are taken to pack to about the same length.
        size_ = PackFile(Path("a"), "a").hex.size();
    }
    fs::path Path(const char* name) const { return directory_.path() / name; }

    TempDirectory directory_;
    std::size_t size_ = 0;
};

TEST_F(ServerArchiveCacheTest, KeepsTheMostRecentlyUsedWithinCapacity) {
    ArchiveCache cache(2 * size_);
    // Holding a and b keeps both objects alive after the cache drops them. A later packing
    // therefore cannot land at the same address, and comparing pointers really tells a kept entry
    // from a new one.
    const auto a = cache.Get(Path("a"), "a");
    const auto b = cache.Get(Path("b"), "b");
    EXPECT_EQ(cache.Get(Path("a"), "a"), a);  // kept, and now used after b
    cache.Get(Path("c"), "c");                // makes room by dropping b
    EXPECT_EQ(cache.CachedFiles(), 2u);
    EXPECT_LE(cache.CachedBytes(), 2 * size_);
    EXPECT_EQ(cache.Get(Path("a"), "a"), a);
    const auto b2 = cache.Get(Path("b"), "b");
    EXPECT_NE(b2, b);
    EXPECT_EQ(b2->hex, b->hex);
}

TEST_F(ServerArchiveCacheTest, FileLargerThanCapacityIsServedButNotKept) {
    // One character less than the packed text needs, the nearest miss.
    ArchiveCache cache(size_ - 1);
    const auto a = cache.Get(Path("a"), "a");
    EXPECT_EQ(a->hex.size(), size_);
    EXPECT_EQ(cache.CachedFiles(), 0u);
    EXPECT_EQ(cache.CachedBytes(), 0u);
}

TEST_F(ServerArchiveCacheTest, FailureIsReportedEveryTimeAndNotKept) {
    ArchiveCache cache(10 * size_);
    // The same cache is asked for the same path before and after the file appears, so a remembered
    // failure would throw again at the second call.
    EXPECT_THROW(cache.Get(Path("absent"), "absent"), std::runtime_error);
    WriteFile(Path("absent"), "now here");
    // md5sum of "now here".
    EXPECT_EQ(cache.Get(Path("absent"), "absent")->md5, "bab83952e6b9e6c5d66dbeb2db9df766");
}

TEST_F(ServerArchiveCacheTest, SimultaneousRequestsShareOnePacking) {
    ArchiveCache cache(10 * size_);
    // Sized before the threads start, so each writes its own element without a lock and nothing is
    // reallocated. The index is captured by value because the loop goes on changing it.
    std::vector<std::shared_ptr<const PackedFile>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] { got[i] = cache.Get(Path("a"), "a"); });
    }
    for (auto& t : threads) t.join();
    // Compares pointers: eight separate packings would hold equal text but be different objects.
    for (const auto& packed : got) EXPECT_EQ(packed, got[0]);
    EXPECT_EQ(cache.CachedFiles(), 1u);
}

}  // namespace
