// Answers that arrive but are wrong: an error status, text that is not JSON, members that do not
// convert, damaged payloads and hostile archives. Each spoils one answer of a download run; the
// run must end with its exact log, the installation must stay as it was (or change only where a
// file really was installed), nothing may appear outside it, and the thread must go on serving.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "FaultFixture.h"
#include "support/ZipBomb.h"
#include "support/ZipBuilder.h"

using namespace talvik;

namespace {

const std::string kFirstFile = FileRequest(3, 42, 1);  // a.dll, at the top of the installation

struct AnswerFault {
    const char* name;
    std::string spoiledRequest;
    std::function<void(Answer&, const fs::path& outside)> spoil;
    std::vector<std::string> log;                     // the run's lines, from its start line on
    int idVersion = 41;                               // afterwards
    std::map<std::string, std::string> changed = {};  // installed files that may change
    bool retryQuestion = false;                       // a failed installation asks Retry/Cancel
};

void PrintTo(const AnswerFault& fault, std::ostream* os) { *os << fault.name; }

// The first file's answer carrying `archive`; its sums are right, only the contents are hostile.
auto FirstFileArchive(std::function<Bytes(const fs::path& outside)> archive) {
    return [archive](Answer& answer, const fs::path& outside) {
        ReplaceAnswer(answer, FileAnswerText("a.dll", Hex(archive(outside))));
    };
}

// The first file's real archive with its "FILE" text changed by `edit`; MD5_PACK is made over the
// changed text, so the damage reaches the decoding.
auto FirstFileText(std::function<void(std::string& hex)> edit) {
    return [edit](Answer& answer, const fs::path&) {
        std::string hex = Hex(ZipBuilder().File("a.dll", "A42").Build());
        edit(hex);
        ReplaceAnswer(answer, FileAnswerText("a.dll", hex));
    };
}

const std::string kExchangeFailed = "Обновление 42 не установлено: обмен с сервером не удался";
const std::string kHttp500 =
    "Ошибка запроса: сервер ответил ошибкой HTTP 500 — проверьте адрес, порт и журнал сервера "
    "обновлений (HTTP status 500)";
// A member that does not convert: the answer is not one of the protocol's.
std::string Unreadable(const std::string& original) {
    return "Ошибка обработки ответа: ответ сервера не читается — проверьте, что по этому адресу "
           "работает сервер обновлений подходящей версии (" +
           original + ")";
}
const std::string kInstalled = "Обновление 42 установлено";
// No JSON at all: a failed exchange, not an answer that offers nothing.
const std::string kNotJson =
    "Ошибка запроса: ответ сервера не читается — проверьте, что по этому адресу работает сервер "
    "обновлений подходящей версии (the answer is not one JSON value)";

std::vector<std::string> FirstFileRefused(const std::string& reason) {
    return {kStartLastUpdate, "Файл: a.dll Ошибка обновления.", "Причина: " + reason,
            "Обновление 42 не установлено: установка файла не удалась", kEndLastUpdate};
}

const AnswerFault kFaults[] = {
    {"HTTP500OnTheVersion",
     kVersionRequest,
     [](Answer& a, auto&) { ReplaceAnswer(a, R"({"error":"internal"})", 500); },
     {kStartLastUpdate, "Обновление не установлено: обмен с сервером не удался", kEndLastUpdate,
      kHttp500}},
    {"HTTP500OnAFile",
     kFirstFile,
     [](Answer& a, auto&) { ReplaceAnswer(a, "", 500); },
     {kStartLastUpdate, kExchangeFailed, kEndLastUpdate, kHttp500}},
    // Not JSON: the check failed, which must not read as "no update".
    {"GarbageVersion",
     kVersionRequest,
     [](Answer& a, auto&) { ReplaceAnswer(a, "<html>502 Bad Gateway</html>"); },
     {kStartLastUpdate, "Обновление не установлено: обмен с сервером не удался", kEndLastUpdate,
      kNotJson}},
    // A file answer that brings no file ends the run: the version stays, and so does every file
    // of it, the good second one too.
    {"GarbageFile",
     kFirstFile,
     [](Answer& a, auto&) { ReplaceAnswer(a, "\x01\xff{{{"); },
     {kStartLastUpdate, kExchangeFailed, kEndLastUpdate, kNotJson}},
    // The transport sum is right, so the file is simply not there: named, and the version stays.
    {"EmptyFile",
     kFirstFile,
     [](Answer& a, auto&) { ReplaceAnswer(a, FileAnswerText("a.dll", "")); },
     {kStartLastUpdate, "Файл: a.dll не получен.", "Версия не записана: не все файлы обновлены",
      "Обновление 42 не установлено: файл a.dll не получен", kEndLastUpdate}},
    {"AnswerKeyNotANumber",
     kVersionRequest,
     [](Answer& a, auto&) { ReplaceAnswer(a, R"({"answerKey":"abc","idVersion":"42"})"); },
     {kStartLastUpdate, Unreadable("'abc' is not a valid integer value"),
      "Обновление не установлено: обмен с сервером не удался", kEndLastUpdate}},
    {"DateThatDoesNotConvert",
     kVersionRequest,
     [](Answer& a, auto&) {
         ReplaceAnswer(a, R"({"answerKey":"1","idVersion":"42","Description":"d",)"
                          R"("CountFiles":"2","DateTime":"31.02.2017 25:61:00"})");
     },
     {kStartLastUpdate, Unreadable("'31.02.2017 25:61:00' is not a valid date and time"),
      "Обновление не установлено: обмен с сервером не удался", kEndLastUpdate}},
    // An odd last digit is dropped; the archive before it is whole and installs.
    {"FileOfOddLength",
     kFirstFile,
     FirstFileText([](std::string& hex) { hex += "7"; }),
     {kStartLastUpdate, "Файл: a.dll Успешно обновлено.", "Файл: bin\\b.dll Успешно обновлено.",
      kInstalled, kEndLastUpdate},
     42,
     {{"a.dll", "A42"}, {"bin/b.dll", "B42"}}},
    // Decoding stops at the first non-hex pair; the zeros after it are no archive.
    {"FileWithNonHexCharacters",
     kFirstFile,
     FirstFileText([](std::string& hex) { hex.replace(20, 2, "zq"); }),
     FirstFileRefused("entry without a name"),
     41,
     {},
     true},
    {"WrongMd5Pack",
     kFirstFile,
     [](Answer& a, auto&) {
         std::string text = FileAnswerText("a.dll", Hex(ZipBuilder().File("a.dll", "A42").Build()));
         const std::size_t at = text.find(R"("MD5_PACK":")") + 12;
         text[at] = text[at] == '0' ? '1' : '0';
         ReplaceAnswer(a, text);
     },
     {kStartLastUpdate, "Файл :a.dll имеет ошибочный MD5.",
      "Версия не записана: не все файлы обновлены",
      "Обновление 42 не установлено: файл a.dll имеет ошибочный MD5", kEndLastUpdate}},
    {"NotAZip",
     kFirstFile,
     FirstFileArchive([](auto&) { return Bytes{'n', 'o', ' ', 'z', 'i', 'p'}; }),
     FirstFileRefused("not a zip archive: …"),
     41,
     {},
     true},
    {"NameAppWithAParentPart",
     kFirstFile,
     [](Answer& a, auto&) {
         ReplaceAnswer(
             a, FileAnswerText("..\\outside\\x", Hex(ZipBuilder().File("x", "owned").Build())));
     },
     {kStartLastUpdate, "Файл: ..\\outside\\x Ошибка обновления.",
      "Причина: nameApp outside the installation directory: ..\\outside\\x",
      "Обновление 42 не установлено: установка файла не удалась", kEndLastUpdate},
     41,
     {},
     true},
    {"EntryWithAParentPart",
     kFirstFile,
     FirstFileArchive([](auto&) {
         return ZipBuilder().File("a.dll", "A42").File("../outside/x", "owned").Build();
     }),
     FirstFileRefused("entry outside the directory: ../outside/x"),
     41,
     {},
     true},
    {"EntryWithAnAbsolutePath",
     kFirstFile,
     FirstFileArchive([](const fs::path& outside) {
         return ZipBuilder().File("a.dll", "A42").File((outside / "x").string(), "owned").Build();
     }),
     FirstFileRefused("entry with an absolute path: …"),
     41,
     {},
     true},
    // A zip keeps an entry's kind in its central directory, at the end, which a reading of the
    // archive as it arrives never waits for: the link arrives as a plain file holding its text,
    // and an entry through it goes through a file.
    {"SymbolicLinkThenAFileThroughIt",
     kFirstFile,
     FirstFileArchive([](const fs::path& outside) {
         return ZipBuilder()
             .Symlink("link", outside.string())
             .File("link/x", "owned")
             .File("a.dll", "A42")
             .Build();
     }),
     FirstFileRefused("entry goes through a file: link"),
     41,
     {},
     true},
    // Zip has no hard links: the entry arrives as an empty file of its own, never as a second
    // name of ../x.
    {"HardLinkToAParent",
     kFirstFile,
     FirstFileArchive([](auto&) {
         return ZipBuilder().Hardlink("h", "../outside/x").File("a.dll", "A42").Build();
     }),
     {kStartLastUpdate, "Файл: a.dll Успешно обновлено.", "Файл: bin\\b.dll Успешно обновлено.",
      kInstalled, kEndLastUpdate},
     42,
     {{"a.dll", "A42"}, {"bin/b.dll", "B42"}, {"h", ""}}},
    // 3 GiB of output from 3 MB of archive.
    {"CompressionBomb",
     kFirstFile,
     FirstFileArchive([](auto&) { return ZipBomb::Build(3, 1024); }),
     FirstFileRefused("archive contents too large: …"),
     41,
     {},
     true},
};

class FaultAnswerTest : public FaultTest, public ::testing::WithParamInterface<AnswerFault> {};

TEST_P(FaultAnswerTest, RunEndsCleanlyAndTheInstallationStays) {
    const AnswerFault& fault = GetParam();
    // Shared with the server's handler, which may outlive this body until the fixture ends.
    auto spoiled = std::make_shared<std::atomic<bool>>(false);
    const fs::path outsideDir = outside();
    StartServer([spoiled, &fault, outsideDir](const std::string& body, Answer& answer) {
        // Only once: the check that the thread goes on asks the same question again.
        if (body == fault.spoiledRequest && !spoiled->exchange(true)) {
            fault.spoil(answer, outsideDir);
        }
    });
    TakeSnapshots();
    StartThreadAndWait();
    ASSERT_TRUE(RunToEnd(kLastUpdate));

    EXPECT_TRUE(spoiled->load());
    EXPECT_EQ(CutLikeExpected(RunLog(), fault.log), fault.log);
    ExpectUntouched(fault.changed);
    EXPECT_EQ(InstalledVersion(), fault.idVersion);
    ASSERT_EQ(window.questions.size(), fault.retryQuestion ? 1u : 0u);
    if (fault.retryQuestion) {
        EXPECT_EQ(window.questions[0].kind, "RetryCancel");
    }
    ExpectThreadServes();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultAnswerTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
