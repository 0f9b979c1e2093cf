// A server in the wrong hands against runs that require the maker's signatures: a file that comes
// before its manifest, unpacks past its signed size or would take the installation's file system
// below its reserve, a version answer beyond 16 MiB, an answer that comes too slowly. Each run ends
// with its exact log line, and nothing is installed or recorded.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FaultFixture.h"
#include "Repository.h"
#include "RepositoryManifests.h"
#include "audit/Journal.h"
#include "install/ZipArchive.h"
#include "platform/Md5.h"
#include "protocol/JsonWriter.h"
#include "signing/UpdateSignature.h"
#include "support/FaultServer.h"
#include "support/TestSigner.h"
#include "support/ZipBomb.h"
#include "support/ZipBuilder.h"

using namespace talvik;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The file system the staging sees: `gFakeSize` bytes, `gFakeAvailable` of them free when it is
// first looked at, `gFakeAvailableLater` every time after.
std::atomic<std::uint64_t> gFakeSize{0};
std::atomic<std::uint64_t> gFakeAvailable{0};
std::atomic<std::uint64_t> gFakeAvailableLater{0};
std::atomic<int> gFakeReads{0};

int FakeFileSystemStatus(int fd, struct statvfs* info) {
    if (::fstatvfs(fd, info) != 0) return -1;
    const std::uint64_t available = gFakeReads++ == 0 ? gFakeAvailable : gFakeAvailableLater;
    info->f_frsize = 1;
    info->f_blocks = gFakeSize.load();
    info->f_bfree = available;
    info->f_bavail = available;
    return 0;
}

bool IsFileOf(const Answer& answer, const std::string& nameApp) {
    return answer.file != nullptr &&
           answer.text.find("\"nameApp\":\"" + nameApp + "\"") != std::string::npos;
}

// Where the signed members stand in a forged file answer.
enum class Order { SignedFirst, ManifestAfterTheFile, SignatureAfterTheFile };

// The installation has update 1; the server's latest, 2, changes a.txt and adds c.txt, both
// signed by the maker, whose key the station trusts.
class SignedLimitsTest : public StrategyRunTest {
  protected:
    void SetUp() override {
        StrategyRunTest::SetUp();
        savedCalls = ZipArchive::FileSystemCallsForTesting();
        savedBounds = SignedExchangeBounds();
        AddUpdate(1, {{"a.txt", "a1"}, {"dir/b.txt", "b1"}});
        AddUpdate(2, {{"a.txt", "a2"}, {"c.txt", "c2"}});
        WriteManifests(Repository::Scan(repo(), {}, Repository::Manifests::Ignore), repo());
        for (const int number : {1, 2}) {
            maker.SignFile(ManifestPath(number), "talvik update " + std::to_string(number));
        }
        WriteFile(root / kTrustedKeysFileName, maker.PublicKeyFile());
        WriteFile(install() / "a.txt", "a1");
        WriteFile(install() / "dir/b.txt", "b1");
        SetInstalledVersion(1);
    }
    void TearDown() override {
        thread.reset();
        faultServer.reset();
        ZipArchive::FileSystemCallsForTesting() = savedCalls;
        SignedExchangeBounds() = savedBounds;
        StrategyRunTest::TearDown();
    }

  public:
    // The rows of the table set up the server and the station through these.
    using StrategyRunTest::settings;
    using StrategyRunTest::StartServer;

    fs::path ManifestPath(int number) const {
        return repo() / std::to_string(number) / kManifestFileName;
    }

    // A file answer of kind 3 for `nameApp` with `zip` as its "FILE" and the sums made over it,
    // carrying update 2's manifest and signature where `order` puts them.
    std::string FileAnswer(const std::string& nameApp, const Bytes& zip,
                           Order order = Order::SignedFirst) const {
        const std::string hex = Hex(zip);
        std::string manifest = ",\"MANIFEST\":";
        JsonWriter::AppendString(manifest, ReadFile(ManifestPath(2)));
        std::string signature = ",\"MANIFEST_SIG\":";
        JsonWriter::AppendString(signature, ReadFile(ManifestPath(2).string() + ".minisig"));
        std::string before = R"({"answerKey":"3","nameApp":")" + nameApp + R"(","MD5_PACK":")" +
                             Md5OfText(hex) + R"(","MD5":"0")";
        std::string after;
        (order == Order::ManifestAfterTheFile ? after : before) += manifest;
        (order == Order::SignedFirst ? before : after) += signature;
        return before + R"(,"FILE":")" + hex + "\"" + after + "}";
    }
    // Answers a.txt's file request with `answer`.
    void ServeForA(std::function<std::string()> answer) {
        StartServer([answer](const std::string&, Answer& a) {
            if (IsFileOf(a, "a.txt")) ReplaceAnswer(a, answer());
        });
    }
    // The staging sees a file system of 1 GiB with `available` bytes free, and `later` once it
    // has looked (another program writes meanwhile).
    void FileSystemOfOneGiB(std::uint64_t available, std::optional<std::uint64_t> later = {}) {
        gFakeSize = 1024 * kMiB;
        gFakeAvailable = available;
        gFakeAvailableLater = later.value_or(available);
        gFakeReads = 0;
        ZipArchive::FileSystemCallsForTesting().fileSystemStatus = FakeFileSystemStatus;
    }
    // Every request gets `fault` with `payload`, but version requests when `versionsWell`.
    void ServeFaulty(FaultServer::Fault fault, std::string payload, bool versionsWell = true) {
        handler = std::make_unique<RequestHandler>(Repository::Scan(repo()), "%d.%m.%Y %H:%M:%S",
                                                   std::size_t{64} << 20);
        faultServer = std::make_unique<FaultServer>(
            fault,
            [this, versionsWell](const std::string& body) -> std::optional<std::string> {
                if (!versionsWell || body != kVersionRequest) return std::nullopt;
                return handler->Handle(body).text;
            },
            std::move(payload));
        settings.port = faultServer->port();
    }
    // a.txt's file answer as the reference server writes it, up to the opening quote of "FILE".
    std::string FileAnswerBeforeItsContent() {
        RequestHandler files(Repository::Scan(repo()), "%d.%m.%Y %H:%M:%S", 1 << 20);
        return files.Handle(FileRequest(3, 2, 1)).text;
    }

    TestSigner maker;
    std::unique_ptr<FaultServer> faultServer;
    ZipArchive::FileSystemCalls savedCalls{};
    ExchangeBounds savedBounds;
};

const std::string kRefusedA = "Файл: a.txt отклонён: ";
const std::string kBeyondSigned = "больше подписанного размера";
const std::string kTooLarge =
    "Ошибка запроса: ответ сервера больше, чем клиент может принять — проверьте, что по этому "
    "адресу работает сервер обновлений, и размер файлов обновления ";

struct Case {
    const char* name;
    std::function<void(SignedLimitsTest&)> serve;  // starts the server, and sets what it needs
    std::string line;                              // the run's log line, exact
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"ManifestAfterTheFile",
     [](SignedLimitsTest& t) {
         t.ServeForA([&t] {
             return t.FileAnswer("a.txt", ZipBuilder().File("a.txt", "a2").Build(),
                                 Order::ManifestAfterTheFile);
         });
     },
     kRefusedA + "манифест, подпись и имя файла не пришли до его содержимого"},
    {"SignatureAfterTheFile",
     [](SignedLimitsTest& t) {
         t.ServeForA([&t] {
             return t.FileAnswer("a.txt", ZipBuilder().File("a.txt", "a2").Build(),
                                 Order::SignatureAfterTheFile);
         });
     },
     kRefusedA + "манифест, подпись и имя файла не пришли до его содержимого"},
    // A thousand bytes more than the two signed: within what the archive as a whole may add, so
    // only the target's own bound stops it.
    {"TargetLongerThanSigned",
     [](SignedLimitsTest& t) {
         t.ServeForA([&t] {
             return t.FileAnswer("a.txt",
                                 ZipBuilder().File("a.txt", "a2" + std::string(1000, 'x')).Build());
         });
     },
     kRefusedA + kBeyondSigned},
    // Declares a kilobyte and unpacks to 256 MiB: stopped by the count of what it writes.
    {"BombThatHidesItsSize",
     [](SignedLimitsTest& t) {
         t.ServeForA(
             [&t] { return t.FileAnswer("a.txt", ZipBomb::Build(1, 256, false, "a.txt")); });
     },
     kRefusedA + kBeyondSigned},
    {"BombThatDeclaresItsSize",
     [](SignedLimitsTest& t) {
         t.ServeForA([&t] { return t.FileAnswer("a.txt", ZipBomb::Build(1, 256, true, "a.txt")); });
     },
     kRefusedA + kBeyondSigned},
    // An entry beside the target is refused by the count of files once the archive is staged; one
    // that would write far more than the target is stopped before.
    {"LargeEntryBesideTheTarget",
     [](SignedLimitsTest& t) {
         t.ServeForA([&t] {
             return t.FileAnswer(
                 "a.txt",
                 ZipBuilder().File("a.txt", "a2").File("b0", std::string(8 * kMiB, '\0')).Build());
         });
     },
     kRefusedA + kBeyondSigned},
    // The archive ends early and the answer goes on: what follows is not taken for ever.
    {"FileFarLongerThanItsArchive",
     [](SignedLimitsTest& t) {
         t.ServeForA([&t] {
             Bytes zip = ZipBuilder().File("a.txt", "a2").Build();
             zip.resize(zip.size() + 2 * kMiB, 0x5A);
             return t.FileAnswer("a.txt", zip);
         });
     },
     kRefusedA + kBeyondSigned},
    // 5 % of 1 GiB, 51.2 MiB, is below 256 MiB; one byte above it is free.
    {"FileThatWouldCrossTheDefaultReserve",
     [](SignedLimitsTest& t) {
         t.FileSystemOfOneGiB(1024 * kMiB / 20 + 1);
         t.StartServer();
     },
     kRefusedA + "на диске установки осталось бы меньше резерва свободного места в 52 МиБ"},
    {"FileThatWouldCrossTheReserveSet",
     [](SignedLimitsTest& t) {
         t.settings.reserveMiB = 100;
         t.FileSystemOfOneGiB(100 * kMiB + 1);
         t.StartServer();
     },
     kRefusedA + "на диске установки осталось бы меньше резерва свободного места в 100 МиБ"},
    // Room enough as the staging begins; then another program fills the file system.
    {"FileSystemFilledWhileTheFileIsStaged",
     [](SignedLimitsTest& t) {
         t.FileSystemOfOneGiB(512 * kMiB, 1024 * kMiB / 20 + 1);
         t.StartServer();
     },
     kRefusedA + "на диске установки осталось бы меньше резерва свободного места в 52 МиБ"},
    {"VersionAnswerOver16MiB",
     [](SignedLimitsTest& t) {
         t.StartServer([](const std::string& body, Answer& a) {
             if (body != kVersionRequest) return;
             const std::size_t pad = 16 * kMiB + 1 - a.text.size() - 9;
             a.text.insert(1, R"("pad":")" + std::string(pad, 'x') + R"(",)");
         });
     },
     kTooLarge + "(the answer announces 16777217 bytes, more than the 16777216 the client reads)"},
    // No length announced: counted as it arrives.
    {"EndlessVersionAnswer",
     [](SignedLimitsTest& t) {
         t.ServeFaulty(FaultServer::Fault::EndlessChunked, R"({"answerKey":"1","pad":")", false);
     },
     kTooLarge + "(the answer is larger than the 16777216 bytes the client reads)"},
    // Empty deflate blocks at 1 KiB a second: fast enough for the low-speed cut-off, never ending,
    // never writing. The minimum average stays; the time before it counts is two seconds.
    {"FileAnswerAtOneKiBPerSecond",
     [](SignedLimitsTest& t) {
         SignedExchangeBounds().averageAfter = std::chrono::seconds(2);
         t.ServeFaulty(FaultServer::Fault::Throttled,
                       t.FileAnswerBeforeItsContent() + Hex(ZipBomb::EmptyBlocks("a.txt", 20000)));
     },
     "Ошибка запроса: сервер передаёт слишком медленно"},
};

class SignedLimitTest : public SignedLimitsTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SignedLimitTest, EndsWithItsLineAndInstallsAndRecordsNothing) {
    const Case& c = GetParam();
    const auto before = Snapshot(install());
    c.serve(*this);
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastUpdate));

    const std::vector<std::string> log = window.LogTexts();
    EXPECT_EQ(std::count(log.begin(), log.end(), c.line), 1) << ::testing::PrintToString(log);
    EXPECT_EQ(Snapshot(install()), before);
    EXPECT_EQ(InstalledVersion(), 1);
    const std::vector<JournalEntry> journal = ReadJournal(JournalBeside(ini().string())).entries;
    ASSERT_FALSE(journal.empty());
    for (const JournalEntry& entry : journal) {
        EXPECT_NE(entry.Event(), "record");
        EXPECT_NE(entry.Get("result"), "Успешно обновлено");
    }
    EXPECT_EQ(journal.back().Event(), "outcome");
    if (c.line.starts_with(kRefusedA)) {
        // The refused file is journaled with the log's reason and the run's key.
        const std::string reason = c.line.substr(kRefusedA.size());
        EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                                [&](const JournalEntry& entry) {
                                    return entry.Event() == "file" &&
                                           entry.Get("nameApp") == "a.txt" &&
                                           entry.Get("result") == "отклонён" &&
                                           entry.Get("reason") == reason &&
                                           entry.Get("key") == maker.IdText();
                                }),
                  1);
        EXPECT_EQ(journal.back().Get("result"),
                  "Обновление 2 не установлено: файл a.txt отклонён: " + reason);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, SignedLimitTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
