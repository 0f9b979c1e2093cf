#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/FileProgress.h"
#include "engine/MainWindowPort.h"
#include "platform/MainThread.h"
#include "support/FakeWindowPort.h"

using namespace talvik;

namespace {

struct LineCase {
    const char* what;
    FileProgress progress;
    std::string line;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.what; }

const LineCase kLines[] = {
    // 12 500 000 bytes in 6 s: 2,08 MB/s; 17 500 000 left take 8,4 s, shown as 9.
    {"TotalFromTheManifest",
     {2, 5, "bin\\talvik.exe", 12'500'000, 30'000'000, 6.0},
     "Файл 2 из 5: bin\\talvik.exe — 12,5 из 30,0 МБ, 2,1 МБ/с, осталось 0:09"},
    {"TotalFromTheContentLength",
     {1, 3, "a.dll", 1'049'000, 3'145'728, 0.5},
     "Файл 1 из 3: a.dll — 1,0 из 3,1 МБ, 2,1 МБ/с, осталось 0:01"},
    {"NoTotal",
     {4, 4, "doc\\help.chm", 7'654'321, std::nullopt, 3.0},
     "Файл 4 из 4: doc\\help.chm — 7,6 МБ, 2,6 МБ/с"},
    // Cut, not rounded: the file reads as whole only once it is.
    {"SizesAreCutToATenth",
     {1, 1, "a", 29'999'999, 30'000'000, 30.0},
     "Файл 1 из 1: a — 29,9 из 30,0 МБ, 1,0 МБ/с, осталось 0:01"},
    {"NameNotKnownYet",
     {1, 2, "", 500'000, 1'000'000, 1.0},
     "Файл 1 из 2 — 0,5 из 1,0 МБ, 0,5 МБ/с, осталось 0:01"},
    {"NothingArrivedYet",
     {3, 7, "x.bin", 0, 4'000'000, 0.2},
     "Файл 3 из 7: x.bin — 0,0 из 4,0 МБ, 0,0 МБ/с"},
    // 0,1 MB/s with 799 MB to go.
    {"MinutesBeyondAnHour",
     {1, 1, "big.bin", 1'000'000, 800'000'000, 10.0},
     "Файл 1 из 1: big.bin — 1,0 из 800,0 МБ, 0,1 МБ/с, осталось 133:10"},
    {"MoreThanTheTotalLeavesNothing",
     {1, 1, "a", 2'000'000, 1'000'000, 1.0},
     "Файл 1 из 1: a — 2,0 из 1,0 МБ, 2,0 МБ/с, осталось 0:00"},
    {"TheServersNameCannotBreakTheLine",
     {1, 1, "a\nФайл 1 из 1: b\u2028c", 0, std::nullopt, 0},
     "Файл 1 из 1: a\\nФайл 1 из 1: b\\u2028c — 0,0 МБ, 0,0 МБ/с"},
};

class FileProgressLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(FileProgressLineTest, ReadsAsTheWindowShowsIt) {
    EXPECT_EQ(FileProgressText(GetParam().progress), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Lines, FileProgressLineTest, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(FileProgressBarTest, MovesWithinTheFilesShareAndLandsOnThePerFileSteps) {
    struct Case {
        FileProgress progress;
        int value;
    };
    const Case cases[] = {
        {{1, 1, "a", 0, 100, 1}, 0},
        {{1, 1, "a", 50, 100, 1}, 5000},
        {{2, 4, "a", 1, 2, 1}, 3750},
        // Whole: where SetProgress(1, 3) puts the bar, not a hair beyond.
        {{1, 3, "a", 100, 100, 1}, 3333},
        {{3, 3, "a", 100, 100, 1}, kProgressBarMaximum},
        // Not yet whole, but too close to tell apart from it.
        {{1, 3, "a", 999'999'999, 1'000'000'000, 1}, 3333},
        // The next file starts where the last step left the bar.
        {{2, 3, "a", 0, 100, 1}, 3333},
        // Without a total the file's share cannot be split.
        {{2, 3, "a", 12345, std::nullopt, 1}, 3333},
        {{1, 200, "a", 1, 2, 1}, 25},
        {{1, 1, "a", 0, 0, 1}, kProgressBarMaximum},
        {{1, 0, "a", 1, 2, 1}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProgressBarValue(c.progress), c.value) << FileProgressText(c.progress);
    }
}

FileProgress Figures(std::uint64_t done) { return {1, 1, "a", done, 1000, 1}; }

// The test thread plays the main thread; the offers come from a thread of their own where it
// matters, and the hand-over tells the time from the test's clock.
class HandOverTest : public ::testing::Test {
  protected:
    void TearDown() override {
        while (MainThread::ProcessPending()) {
        }
    }
    void OfferFromAnotherThread(const std::function<void()>& offers) {
        std::thread reader(offers);
        // Were an offer to wait for the main thread, which does not drain meanwhile, this would
        // never return.
        reader.join();
    }
    void At(int milliseconds) { now = start + std::chrono::milliseconds(milliseconds); }
    std::vector<std::optional<FileProgress>> Shown(std::initializer_list<std::uint64_t> done) {
        std::vector<std::optional<FileProgress>> shown;
        for (std::uint64_t d : done) shown.push_back(Figures(d));
        return shown;
    }

    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point now = start;
    FakeWindowPort window;
    std::shared_ptr<FileProgressHandOver> handOver =
        std::make_shared<FileProgressHandOver>(&window, [this] { return now; });
};

TEST_F(HandOverTest, ABurstOfOffersQueuesOneCallThatShowsTheLatest) {
    // The main thread is woken once for each call queued for it.
    std::atomic<int> queued{0};
    MainThread::SetWakeHandler([&] { ++queued; });
    OfferFromAnotherThread([&] {
        for (std::uint64_t done = 1; done <= 1000; ++done) handOver->Offer(Figures(done), true);
    });
    MainThread::SetWakeHandler({});
    EXPECT_EQ(queued, 1);
    EXPECT_TRUE(window.fileProgress.empty());
    MainThread::ProcessPending();
    EXPECT_EQ(window.fileProgress, Shown({1000}));
}

TEST_F(HandOverTest, AtMostOneCallAnIntervalButALastStateGoesAtOnce) {
    handOver->Offer(Figures(1), false);
    MainThread::ProcessPending();
    At(99);
    handOver->Offer(Figures(2), false);
    EXPECT_FALSE(MainThread::HasPending());
    At(100);
    handOver->Offer(Figures(3), false);
    MainThread::ProcessPending();
    EXPECT_EQ(window.fileProgress, Shown({1, 3}));
    At(150);
    handOver->Offer(Figures(4), true);
    MainThread::ProcessPending();
    EXPECT_EQ(window.fileProgress, Shown({1, 3, 4}));
    // What waits when no call is queued, the per-file step's own hand-over shows, once.
    At(160);
    handOver->Offer(Figures(5), false);
    EXPECT_FALSE(MainThread::HasPending());
    handOver->Deliver();
    handOver->Deliver();
    EXPECT_EQ(window.fileProgress, Shown({1, 3, 4, 5}));
}

TEST_F(HandOverTest, TheLineIsClearedOnceAndOnlyWhenItShowsSomething) {
    handOver->Offer(std::nullopt, true);
    EXPECT_FALSE(MainThread::HasPending());
    handOver->Offer(Figures(5), true);
    MainThread::ProcessPending();
    handOver->Offer(std::nullopt, true);
    MainThread::ProcessPending();
    EXPECT_EQ(window.fileProgress,
              (std::vector<std::optional<FileProgress>>{Figures(5), std::nullopt}));
    handOver->Offer(std::nullopt, true);
    EXPECT_FALSE(MainThread::HasPending());
}

TEST_F(HandOverTest, AClosedHandOverTellsTheWindowNothing) {
    handOver->Offer(Figures(5), true);
    handOver->Close();
    MainThread::ProcessPending();
    handOver->Offer(Figures(6), true);
    MainThread::ProcessPending();
    EXPECT_TRUE(window.fileProgress.empty());
}

}  // namespace
