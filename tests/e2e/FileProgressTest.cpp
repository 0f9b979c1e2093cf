// The window follows the bytes of the file being received, through the real reader thread and
// strategies: the server lets a large file out piece by piece, and each piece moves what the
// window is shown, measured as the run can measure it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Repository.h"
#include "RepositoryManifests.h"
#include "StrategyRunFixture.h"
#include "engine/FileProgress.h"
#include "signing/UpdateSignature.h"
#include "support/PacedAnswers.h"
#include "support/TestSigner.h"

using namespace talvik;

namespace {

// Random bytes, so the archive is as large as the file and the answer twice that.
const std::string& BigFile() {
    static const std::string contents = [] {
        std::string data(3'000'000, '\0');
        std::mt19937 random(7);
        for (char& c : data) c = static_cast<char>(random() & 0xFF);
        return data;
    }();
    return contents;
}

struct Measure {
    const char* name;
    bool signedRun;       // the station trusts the maker, who signed both updates
    bool announceLength;  // the answer has a Content-Length
    bool nameAfterTheFile;
};

void PrintTo(const Measure& m, std::ostream* os) { *os << m.name; }

const Measure kMeasures[] = {
    {"TheStagedTargetAgainstItsSignedSize", true, true, false},
    {"TheAnswersBytesAgainstItsLength", false, true, false},
    {"TheAnswersBytesWithoutALength", false, false, false},
    {"NoNameWhileTheAnswerHasNotGivenIt", false, true, true},
};

// The answer as a server that names the file after its bytes sends it.
std::string NameAfterTheFile(std::string text) {
    const std::string key = ",\"nameApp\":\"";
    const std::size_t at = text.find(key);
    const std::size_t end = text.find('"', at + key.size());
    const std::string member = text.substr(at, end + 1 - at);
    text.erase(at, member.size());
    text.insert(text.rfind('}'), member);
    return text;
}

class FileProgressTest : public StrategyRunTest, public ::testing::WithParamInterface<Measure> {
  protected:
    void SetUp() override {
        StrategyRunTest::SetUp();
        // Update 2's second file is the large one.
        AddUpdate(1, {{"a.txt", "a1"}});
        AddUpdate(2, {{"a.txt", "a2"}, {"bin/big.bin", BigFile()}});
        WriteFile(install() / "a.txt", "a1");
        SetInstalledVersion(1);
    }
    void TearDown() override {
        pacer.ReleaseAll();
        StrategyRunTest::TearDown();
    }
    void SignedByTheMaker() {
        WriteManifests(Repository::Scan(repo(), {}, Repository::Manifests::Ignore), repo());
        for (const int update : {1, 2}) {
            maker.SignFile(repo() / std::to_string(update) / kManifestFileName,
                           "talvik update " + std::to_string(update));
        }
        WriteFile(root / kTrustedKeysFileName, maker.PublicKeyFile());
    }
    // What the window was shown of the large file, in order.
    std::vector<FileProgress> ShownOfTheLargeFile() const {
        std::vector<FileProgress> shown;
        for (const auto& figures : window.fileProgress) {
            if (figures && figures->number == 2) shown.push_back(*figures);
        }
        return shown;
    }

    TestSigner maker;
    PacedAnswers pacer{6};
};

TEST_P(FileProgressTest, EachPieceOfTheFileMovesTheWindow) {
    const Measure& measure = GetParam();
    if (measure.signedRun) SignedByTheMaker();
    std::atomic<std::uint64_t> answerBytes{0};
    sendAnswer = [&](const Answer& answer, const std::string& text, httplib::Response& res) {
        // Not by the manifest's lines, which name every file.
        if (!answer.file || answer.text.find(R"("nameApp":"bin)") == std::string::npos) {
            return false;
        }
        const std::string sent = measure.nameAfterTheFile ? NameAfterTheFile(text) : text;
        answerBytes = sent.size();
        pacer.Send(res, sent, measure.announceLength);
        return true;
    };
    StartServer();
    StartThread();
    Run(kLastUpdate);

    // Each piece shows as more before the next goes.
    std::uint64_t seen = 0;
    for (std::size_t piece = 1; piece < pacer.Pieces(); ++piece) {
        ASSERT_TRUE(DrainUntil([&] {
            const std::vector<FileProgress> shown = ShownOfTheLargeFile();
            return !shown.empty() && shown.back().done > seen;
        })) << "piece "
            << piece << " did not move the window past " << seen;
        seen = ShownOfTheLargeFile().back().done;
        pacer.Release();
    }
    ASSERT_TRUE(DrainUntil([&] { return !TextsStartingWith("Запрос завершён: ").empty(); }));
    EXPECT_EQ(ReadFile(install() / "bin/big.bin"), BigFile());
    EXPECT_EQ(InstalledVersion(), 2);

    const std::uint64_t whole = measure.signedRun ? BigFile().size() : answerBytes.load();
    const std::optional<std::uint64_t> total =
        measure.signedRun || measure.announceLength ? std::optional(whole) : std::nullopt;
    const std::vector<FileProgress> shown = ShownOfTheLargeFile();
    ASSERT_FALSE(shown.empty());
    int bar = 0;
    for (const FileProgress& figures : shown) {
        EXPECT_EQ(figures.count, 2);
        // Until the answer names the file, the window leaves the name out; and a run that counts
        // the staged target has staged nothing of it then, against no total yet.
        if (figures.nameApp.empty() && measure.signedRun) {
            EXPECT_EQ(figures.done, 0u);
            EXPECT_EQ(figures.total, std::nullopt);
        } else {
            if (!figures.nameApp.empty()) {
                EXPECT_EQ(figures.nameApp, "bin\\big.bin");
            }
            EXPECT_EQ(figures.total, total);
        }
        EXPECT_LE(figures.done, whole);
        EXPECT_GE(ProgressBarValue(figures), bar) << FileProgressText(figures);
        bar = ProgressBarValue(figures);
    }
    // The file's last figures reach the window: all of it.
    EXPECT_EQ(shown.back().done, whole);
    EXPECT_EQ(shown.back().nameApp, measure.nameAfterTheFile ? "" : "bin\\big.bin");
    // No file is received once the run has ended.
    EXPECT_EQ(window.fileProgress.back(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Measures, FileProgressTest, ::testing::ValuesIn(kMeasures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
