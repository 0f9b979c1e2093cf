#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/ConvertError.h"
#include "platform/FailureText.h"
#include "platform/HttpClient.h"

using namespace talvik;

namespace {

constexpr const char* kNotFound = "сервер update.talvik-scada.ru не найден — проверьте адрес и DNS";
constexpr const char* kNoConnection =
    "сервер 10.0.0.7:8080 не принимает соединение — проверьте, что сервер обновлений запущен, "
    "порт и доступность сети";
constexpr const char* kTimedOut =
    "сервер 10.0.0.7:8080 не отвечает или отвечает слишком медленно — проверьте сеть и работу "
    "сервера обновлений";
constexpr const char* kLost =
    "соединение с сервером 10.0.0.7:8080 оборвалось до конца ответа — проверьте сеть и журнал "
    "сервера обновлений";
constexpr const char* kUnreadable =
    "ответ сервера не читается — проверьте, что по этому адресу работает сервер обновлений "
    "подходящей версии";
constexpr const char* kTooLarge =
    "ответ сервера больше, чем клиент может принять — проверьте, что по этому адресу работает "
    "сервер обновлений, и размер файлов обновления";
constexpr const char* kNoMemory =
    "не хватает памяти — закройте лишние программы и проверьте свободную память";
constexpr const char* kExchangeFailed =
    "обмен с сервером не удался — проверьте адрес сервера, сеть и сервер обновлений";
constexpr const char* kDiskFull =
    "на диске нет места — освободите место на диске, куда ставятся обновления";
constexpr const char* kNoPermission =
    "нет доступа к файлу — проверьте права на папку установки и что её диск доступен для записи";
constexpr const char* kInUse =
    "файл занят другой программой — закройте программы, которые его используют, и повторите";
constexpr const char* kOther = "непредвиденная ошибка — передайте журнал в службу поддержки";

std::string With(const std::string& sentence, const std::string& original) {
    return sentence + " (" + original + ")";
}

}  // namespace

// What libcurl reports, by its result code: each class has its sentence, the server it names, and
// libcurl's own words after it.
TEST(FailureText, AnExchangeFailureSaysItsCauseInRussianAndKeepsTheLibrarysWords) {
    const struct {
        CURLcode code;
        std::string original;
        std::string subject;
        std::string text;
    } cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: update.talvik-scada.ru",
         "update.talvik-scada.ru",
         "сервер update.talvik-scada.ru не найден — проверьте адрес и DNS (Could not resolve "
         "host: update.talvik-scada.ru)"},
        {CURLE_COULDNT_CONNECT,
         "Failed to connect to 10.0.0.7 port 8080 after 0 ms: Couldn't connect to server",
         "10.0.0.7:8080",
         With(kNoConnection,
              "Failed to connect to 10.0.0.7 port 8080 after 0 ms: Couldn't connect to server")},
        {CURLE_COULDNT_CONNECT, "Failed to connect to 10.0.0.7 port 8080: No route to host",
         "10.0.0.7:8080",
         With(kNoConnection,
              "Failed to connect to 10.0.0.7 port 8080: No route "
              "to host")},
        {CURLE_OPERATION_TIMEDOUT, "Connection timed out after 15001 milliseconds", "10.0.0.7:8080",
         With(kTimedOut, "Connection timed out after 15001 milliseconds")},
        {CURLE_OPERATION_TIMEDOUT,
         "Operation too slow. Less than 64 bytes/sec transferred the last 30 seconds",
         "10.0.0.7:8080",
         With(kTimedOut,
              "Operation too slow. Less than 64 bytes/sec transferred the last 30 seconds")},
        {CURLE_PARTIAL_FILE, "transfer closed with 120 bytes remaining to read", "10.0.0.7:8080",
         With(kLost, "transfer closed with 120 bytes remaining to read")},
        {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", "10.0.0.7:8080",
         With(kLost, "Recv failure: Connection reset by peer")},
        {CURLE_GOT_NOTHING, "Empty reply from server", "10.0.0.7:8080",
         With(kLost, "Empty reply from server")},
        {CURLE_WEIRD_SERVER_REPLY, "Unsupported HTTP version in response", "",
         With(kUnreadable, "Unsupported HTTP version in response")},
        {CURLE_FILESIZE_EXCEEDED, "Maximum file size exceeded", "",
         With(kTooLarge, "Maximum file size exceeded")},
        {CURLE_OUT_OF_MEMORY, "Out of memory", "", With(kNoMemory, "Out of memory")},
        // A code the client has no class for still says that the exchange failed.
        {CURLE_UNSUPPORTED_PROTOCOL, "Protocol \"https\" not supported", "",
         With(kExchangeFailed, "Protocol \"https\" not supported")},
        // The operator's Stop is no failure to look into: the line says what happened, alone.
        {CURLE_ABORTED_BY_CALLBACK, "Operation aborted: the reader thread is stopping", "",
         "Запрос прерван оператором"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FailureText(FailureOfCurl(c.code), c.original, c.subject), c.text) << c.original;
    }
}

// The client's own refusals of an answer carry their class with them.
TEST(FailureText, TheClientsOwnRefusalsOfAnAnswerAreSaidByTheirClass) {
    const struct {
        ExchangeError error;
        std::string text;
    } cases[] = {
        {HttpError(Failure::HttpStatus, "HTTP status 503", "503"),
         "сервер ответил ошибкой HTTP 503 — проверьте адрес, порт и журнал сервера обновлений "
         "(HTTP status 503)"},
        {AnswerError(Failure::UnreadableAnswer,
                     "the answer is in the charset \"x-martian\", which the client cannot decode"),
         With(kUnreadable,
              "the answer is in the charset \"x-martian\", which the client cannot decode")},
        {AnswerError(Failure::AnswerTooLarge,
                     "the answer announces 5000000000 bytes, more than the 4294967295 the "
                     "client reads"),
         With(kTooLarge,
              "the answer announces 5000000000 bytes, more than the 4294967295 the client reads")},
        {AnswerError(Failure::NoMemory, "cannot allocate memory for the answer"),
         With(kNoMemory, "cannot allocate memory for the answer")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FailureText(c.error.Kind(), c.error.what(), c.error.Subject()), c.text);
        // Handled answers say the same as failed exchanges.
        EXPECT_EQ(HandlingFailureText(std::make_exception_ptr(c.error)), c.text);
    }
}

// A file operation of the installation says a full disk, a missing permission and a file in use
// in Russian; any other failure keeps the words that name the call and the file.
TEST(FailureText, AFileFailureIsSaidInRussianForTheOperatorsOwnCauses) {
    const struct {
        int error;
        std::string text;  // of "cannot write /opt/a.dll: " and strerror
    } cases[] = {
        {ENOSPC, kDiskFull},
        {EDQUOT, kDiskFull},
        {EACCES, kNoPermission},
        {EPERM, kNoPermission},
        {EROFS, kNoPermission},
        {ETXTBSY, kInUse},
        {EBUSY, kInUse},
        {EIO, ""},
        {ENOENT, ""},
    };
    for (const auto& c : cases) {
        const std::string original =
            std::string("cannot write /opt/a.dll: ") + std::strerror(c.error);
        const std::string expected = c.text.empty() ? original : With(c.text, original);
        EXPECT_EQ(FileFailureText(c.error, original), expected) << original;
        // std::filesystem says it with its own words, classified by its code.
        const std::filesystem::filesystem_error fsError(
            "cannot copy", "/opt/a.dll", std::error_code(c.error, std::generic_category()));
        const std::string fsExpected =
            c.text.empty() ? fsError.what() : With(c.text, fsError.what());
        EXPECT_EQ(FileFailureText(fsError), fsExpected) << original;
    }
    // What names no code is the client's own refusal, said as it is.
    EXPECT_EQ(FileFailureText(std::runtime_error("entry outside the directory: ../x")),
              "entry outside the directory: ../x");
}

// What goes wrong while an answer is handled: a value that does not convert means an answer that
// is not the protocol's; what the client wrote in Russian stays; the rest is said as unforeseen.
TEST(FailureText, AHandlingFailureIsSaidByWhatItIs) {
    const struct {
        std::exception_ptr failure;
        std::string text;
    } cases[] = {
        {std::make_exception_ptr(EConvertError("'abc' is not a valid integer value")),
         With(kUnreadable, "'abc' is not a valid integer value")},
        {std::make_exception_ptr(std::bad_alloc()), With(kNoMemory, std::bad_alloc().what())},
        {std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "write")),
         With(kDiskFull, std::system_error(ENOSPC, std::generic_category(), "write").what())},
        {std::make_exception_ptr(std::runtime_error("директория не существует: /opt/x")),
         "директория не существует: /opt/x"},
        {std::make_exception_ptr(std::logic_error("vector::_M_range_check")),
         With(kOther, "vector::_M_range_check")},
        {std::make_exception_ptr(42), With(kOther, "unknown error")},
    };
    for (const auto& c : cases) EXPECT_EQ(HandlingFailureText(c.failure), c.text);
}

// Every class has a sentence of its own, with the cause, " — " and what to check.
TEST(FailureText, EachClassHasItsOwnSentence) {
    std::set<std::string> sentences;
    for (int kind = 0; kind <= static_cast<int>(Failure::Other); ++kind) {
        const std::string text = FailureText(static_cast<Failure>(kind), "");
        if (static_cast<Failure>(kind) == Failure::Aborted) {
            EXPECT_EQ(text, "Запрос прерван оператором");
        } else if (static_cast<Failure>(kind) == Failure::TooSlow) {
            // The server's own doing: nothing on the station to check.
            EXPECT_EQ(text, "сервер передаёт слишком медленно");
        } else {
            EXPECT_NE(text.find(" — "), std::string::npos) << text;
        }
        EXPECT_TRUE(sentences.insert(text).second) << text;
    }
    // Nothing to name leaves no gap.
    EXPECT_EQ(FailureText(Failure::NameNotResolved, ""),
              "сервер не найден — проверьте адрес и DNS");
    EXPECT_EQ(FailureText(Failure::NameNotResolved, "x", "update.talvik-scada.ru"),
              std::string(kNotFound) + " (x)");
}
