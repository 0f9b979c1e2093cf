// Servers that fail the exchange itself: nobody listening, a listener that never accepts, silence,
// a trickle, an answer cut short, an answer without end, answers larger than the memory the client
// has for them. Each must end its run with the failure line within the shortened time-outs, at the
// size cap or at the failed allocation, leave the installation alone, let the thread go on
// serving, and never keep Stop from completing.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "FaultFixture.h"
#include "install/ZipArchive.h"
#include "platform/HttpClient.h"
#include "protocol/JsonAnswer.h"
#include "support/FaultServer.h"

using namespace talvik;

// Live and peak heap bytes of the whole process, to show that an endless answer costs no more
// memory than the size cap allows.
namespace {
std::atomic<long long> gLiveHeap{0};
std::atomic<long long> gPeakHeap{0};
// Larger allocations fail, as they would in a process short of memory; the libraries' nothrow
// `new` comes here too.
std::atomic<std::size_t> gAllocationLimit{SIZE_MAX};

void CountAllocation(void* p) {
    const long long live = gLiveHeap += static_cast<long long>(malloc_usable_size(p));
    long long peak = gPeakHeap.load();
    while (live > peak && !gPeakHeap.compare_exchange_weak(peak, live)) {
    }
}
}  // namespace

void* operator new(std::size_t size) {
    if (size > gAllocationLimit.load()) throw std::bad_alloc();
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    CountAllocation(p);
    return p;
}
// The replacement pairs malloc with free itself; the compiler sees only the new/free pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    gLiveHeap -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using Fault = FaultServer::Fault;

constexpr std::uint64_t kAnswerCap = 4u << 20;

// The failure line's pattern: the prefix, the Russian sentence as it is (PORT stands for the
// port), then a pattern of the library's own words in parentheses.
std::string FailureLine(const std::string& sentence, const std::string& original) {
    static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
    return "Ошибка запроса: " + std::regex_replace(sentence, kSpecial, R"(\$&)") + " \\(" +
           original + "\\)";
}

const std::string kNoConnection = FailureLine(
    "сервер 127.0.0.1:PORT не принимает соединение — проверьте, что сервер обновлений запущен, "
    "порт и доступность сети",
    ".*[Cc]onnect.*");
std::string TimedOut(const std::string& original) {
    return FailureLine(
        "сервер 127.0.0.1:PORT не отвечает или отвечает слишком медленно — проверьте сеть и работу "
        "сервера обновлений",
        original);
}
std::string TooLarge(const std::string& original) {
    return FailureLine(
        "ответ сервера больше, чем клиент может принять — проверьте, что по этому адресу работает "
        "сервер обновлений, и размер файлов обновления",
        original);
}
const std::string kNoMemory =
    FailureLine("не хватает памяти — закройте лишние программы и проверьте свободную память",
                "cannot allocate memory for the answer");

struct TransportFault {
    const char* name;
    std::optional<Fault> fault;  // none: nothing listens on the port
    std::string failureLine;     // a pattern, see FailureLine
    bool stalls;                 // the exchange hangs until a time-out ends it
    std::uint64_t answerCap = kAnswerCap;
    std::size_t allocationLimit = SIZE_MAX;  // while the run goes
    std::string (*payload)() = nullptr;      // instead of the real file answer
};

void PrintTo(const TransportFault& fault, std::ostream* os) { *os << fault.name; }

const TransportFault kFaults[] = {
    {"ConnectionRefused", std::nullopt, kNoConnection, false},
    {"NeverAccepts", Fault::NeverAccept, TimedOut(".*[Tt]imed? ?out.*"), true},
    {"AcceptsAndNeverAnswers", Fault::Silent, TimedOut(".*too slow.*"), true},
    {"TricklesOneBytePerSecond", Fault::Trickle, TimedOut(".*too slow.*"), true},
    {"CutInTheMiddleOfAFile", Fault::CutAnswer,
     FailureLine("соединение с сервером 127.0.0.1:PORT оборвалось до конца ответа — проверьте "
                 "сеть и журнал сервера обновлений",
                 "transfer closed with [0-9]+ bytes remaining to read"),
     false},
    // A file answer is taken as it arrives, "FILE" streamed out of it; what is kept of the rest
    // is bounded, so an endless answer of anything else ends there.
    {"EndlessChunkedAnswer", Fault::EndlessChunked,
     TooLarge("the answer's members other than \"FILE\" take more than 4194304 bytes"), false},
    // A "FILE" without end is cut once it outgrows what the installation may write.
    {"EndlessFile", Fault::EndlessChunked,
     TooLarge("the archive is larger than the [0-9]+ bytes the installation can take"), false,
     kAnswerCap, SIZE_MAX,
     [] { return std::string(R"({"answerKey":"3","nameApp":"a.dll","FILE":")"); }},
    // An announced length reserves nothing: three gigabytes announced and never sent are a
    // stalled server like any other.
    {"AnnouncesMoreThanMemoryHolds", Fault::HugeLength, TimedOut(".*too slow.*"), true,
     HttpLimits{}.maxAnswerBytes, std::size_t{1} << 30},
    // What is kept of an answer without a length cannot grow on; no exception may cross curl's
    // callbacks.
    {"ChunkedAnswerBeyondMemory", Fault::EndlessChunked, kNoMemory, false, kAnswerCap,
     std::size_t{1} << 20},
    // The answer arrives whole, but the blocks that carry its archive to the installation cannot
    // be had: a failed exchange, never a silently empty record.
    {"ArchiveBlocksCannotBeHad", Fault::Whole, kNoMemory, false, kAnswerCap, std::size_t{512} << 10,
     [] { return FileAnswerText("a.dll", std::string(std::size_t{256} << 10, '0')); }},
};

class FaultTransportTest : public FaultTest, public ::testing::WithParamInterface<TransportFault> {
  protected:
    void SetUp() override {
        FaultTest::SetUp();
        saved = HttpClient::DefaultLimits();
        HttpLimits& limits = HttpClient::DefaultLimits();
        limits.connectTimeoutMs = 1000;
        limits.lowSpeedTimeS = 1;
        limits.maxAnswerBytes = kAnswerCap;
        ZipArchive::DefaultLimits().maxTotalBytes = std::uint64_t{4} << 20;
        handler = std::make_unique<RequestHandler>(Repository::Scan(repo()), "%d.%m.%Y %H:%M:%S",
                                                   std::size_t{1} << 20);
    }
    void TearDown() override {
        gAllocationLimit = SIZE_MAX;
        faultServer.reset();
        FaultTest::TearDown();
        HttpClient::DefaultLimits() = saved;
    }

    // The version is answered well, so the fault hits the file that follows it.
    void StartFaultServer(int onPort) {
        const TransportFault& c = GetParam();
        if (!c.fault) return;
        // A real file answer, cut in its middle by the server.
        Answer file = handler->Handle(FileRequest(3, 42, 1));
        const std::string fileText =
            c.payload ? c.payload() : file.text + file.file->hex + file.tail;
        faultServer = std::make_unique<FaultServer>(
            *c.fault,
            [this](const std::string& body) -> std::optional<std::string> {
                if (body != kVersionRequest) return std::nullopt;
                return handler->Handle(body).text;
            },
            fileText, onPort);
    }

    HttpLimits saved;
    std::unique_ptr<FaultServer> faultServer;
};

TEST_P(FaultTransportTest, RunEndsWithTheFailureLineAndTheThreadGoesOn) {
    const TransportFault& c = GetParam();
    const ReservedPort reserved;
    const int port = reserved.port();
    StartFaultServer(port);
    settings.port = port;
    HttpClient::DefaultLimits().maxAnswerBytes = c.answerCap;
    TakeSnapshots();
    StartThreadAndWait();

    gPeakHeap = gLiveHeap.load();
    const long long heapBefore = gLiveHeap.load();
    gAllocationLimit = c.allocationLimit;
    const bool ended = RunToEnd(kLastUpdate);
    gAllocationLimit = SIZE_MAX;
    ASSERT_TRUE(ended);
    const long long peakGrowth = gPeakHeap.load() - heapBefore;

    const std::vector<std::string> log = RunLog();
    ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], kStartLastUpdate);
    EXPECT_TRUE(std::regex_match(
        log[1], std::regex("Обновление( 42)? не установлено: обмен с сервером не удался")))
        << log[1];
    EXPECT_EQ(log[2], kEndLastUpdate);
    const std::string failureLine =
        std::regex_replace(c.failureLine, std::regex("PORT"), std::to_string(port));
    EXPECT_TRUE(std::regex_match(log[3], std::regex(failureLine))) << log[3] << "\n" << failureLine;
    ExpectUntouched();
    EXPECT_EQ(InstalledVersion(), 41);
    if (c.fault == Fault::EndlessChunked) {
        // The answer buffer never grows past the cap, even while it moves to a larger block.
        EXPECT_LT(peakGrowth, static_cast<long long>(2 * kAnswerCap + (1u << 20)));
        EXPECT_TRUE(DrainUntil([&] { return faultServer->closedByClient() == 1; }));
    }

    // The same port now serves well: the thread, not the server, is what must have survived.
    faultServer.reset();
    StartServer({}, port);
    ExpectThreadServes();
}

// Stop ends the exchange in progress at once instead of waiting for a stalled server's time-out,
// which the window would spend frozen.
using FaultStallTest = FaultTransportTest;

TEST_P(FaultStallTest, StopEndsAStalledExchangeAtOnce) {
    HttpLimits& limits = HttpClient::DefaultLimits();
    limits.connectTimeoutMs = 600000;
    limits.lowSpeedTimeS = 600;
    const ReservedPort reserved;
    const int port = reserved.port();
    StartFaultServer(port);
    settings.port = port;
    StartThreadAndWait();
    Run(kLastUpdate);
    if (GetParam().fault == Fault::NeverAccept) {
        // Only the scheduled request, held until its time, stays queued.
        ASSERT_TRUE(DrainUntil([&] { return thread->QueuedRequests() == 1; }));
    } else {
        ASSERT_TRUE(DrainUntil([&] { return faultServer->faulted() == 1; }));
    }
    thread->Terminate();
    // Far below the ten-minute time-outs set above.
    ASSERT_TRUE(DrainUntil([&] { return thread->Finished(); }));
    thread->WaitFor();

    const std::vector<std::string> texts = window.LogTexts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3], kEndLastUpdate);
    // The operator's Stop is no failure of the exchange.
    EXPECT_EQ(texts[texts.size() - 2], "Запрос прерван оператором");
    EXPECT_EQ(texts.back(), "Остановка потока вычитки обновлений");
}

std::vector<TransportFault> Stalls() {
    std::vector<TransportFault> stalls;
    for (const TransportFault& c : kFaults) {
        if (c.stalls) stalls.push_back(c);
    }
    return stalls;
}

std::string CaseName(const ::testing::TestParamInfo<TransportFault>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTransportTest, ::testing::ValuesIn(kFaults), CaseName);
INSTANTIATE_TEST_SUITE_P(Faults, FaultStallTest, ::testing::ValuesIn(Stalls()), CaseName);

}  // namespace
