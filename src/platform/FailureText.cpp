/*
 * Turns libcurl codes, errno values and C++ exceptions into the Russian line an operator reads. A
 * code is first sorted into a Failure kind, and FailureText then joins that kind's sentence with
 * the library's own words. HandlingFailureText does this starting from a caught exception of
 * unknown type, while FileFailureText adds a sentence for a few errno values and otherwise passes
 * the text through. No state is kept between calls, so the order of calls does not matter.
 */
#include "platform/FailureText.h"

#include <curl/curl.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include "platform/ConvertError.h"
#include "platform/HttpClient.h"

namespace talvik {

namespace {

// "сервер x" or, with nothing to name, "сервер".
std::string Named(const char* what, std::string_view subject) {
    std::string text = what;
    if (!subject.empty()) (text += ' ') += subject;
    return text;
}

// Kinds whose sentence has no place for a name ignore `subject`, so a caller may pass one
// regardless. Other leaves the switch by its break and shares the final return with a value
// outside the enumeration.
std::string Sentence(Failure kind, std::string_view subject) {
    switch (kind) {
        case Failure::NameNotResolved:
            return Named("сервер", subject) + " не найден — проверьте адрес и DNS";
        case Failure::NoConnection:
            return Named("сервер", subject) +
                   " не принимает соединение — проверьте, что сервер обновлений запущен, порт и "
                   "доступность сети";
        case Failure::TimedOut:
            return Named("сервер", subject) +
                   " не отвечает или отвечает слишком медленно — проверьте сеть и работу сервера "
                   "обновлений";
        case Failure::TooSlow:
            return "сервер передаёт слишком медленно";
        case Failure::ConnectionLost:
            return Named("соединение с сервером", subject) +
                   " оборвалось до конца ответа — проверьте сеть и журнал сервера обновлений";
        case Failure::HttpStatus:
            return Named("сервер ответил ошибкой HTTP", subject) +
                   " — проверьте адрес, порт и журнал сервера обновлений";
        case Failure::UnreadableAnswer:
            return "ответ сервера не читается — проверьте, что по этому адресу работает сервер "
                   "обновлений подходящей версии";
        case Failure::AnswerTooLarge:
            return "ответ сервера больше, чем клиент может принять — проверьте, что по этому "
                   "адресу работает сервер обновлений, и размер файлов обновления";
        case Failure::NoMemory:
            return "не хватает памяти — закройте лишние программы и проверьте свободную память";
        case Failure::DiskFull:
            return "на диске нет места — освободите место на диске, куда ставятся обновления";
        case Failure::NoPermission:
            return "нет доступа к файлу — проверьте права на папку установки и что её диск "
                   "доступен для записи";
        case Failure::FileInUse:
            return "файл занят другой программой — закройте программы, которые его используют, "
                   "и повторите";
        case Failure::Aborted:
            return kAbortedByOperator;
        case Failure::ExchangeFailed:
            return "обмен с сервером не удался — проверьте адрес сервера, сеть и сервер "
                   "обновлений";
        case Failure::Other:
            break;
    }
    return "непредвиденная ошибка — передайте журнал в службу поддержки";
}

// A text the client itself wrote for the operator: it says the cause already.
bool IsRussian(std::string_view text) {
    // Cyrillic letters U+0400..U+04FF lead with 0xD0..0xD3 in UTF-8.
    for (const char c : text) {
        // Plain char may be signed; without the cast 0xD0 would compare as a negative number and
        // no letter would match.
        const auto byte = static_cast<unsigned char>(c);
        // One such byte is enough: UTF-8 continuation bytes lie in 0x80..0xBF, so 0xD0..0xD3 can
        // only start a letter. "Нет" begins with 0xD0 and matches at once, while "é" (0xC3 0xA9)
        // and the dash "—" (0xE2 0x80 0x94) do not.
        if (byte >= 0xD0 && byte <= 0xD3) return true;
    }
    return false;
}

// Gives 0 when the code is no errno value; FailureOfErrno has no case for 0 and turns it into
// Other.
int ErrnoOf(const std::system_error& e) {
    const std::error_category& category = e.code().category();
    // Numbers mean different things in different categories: a stream failure in the iostream
    // category can carry 1, which as an errno would be EPERM and would wrongly tell the operator
    // to check permissions.
    if (category != std::generic_category() && category != std::system_category()) return 0;
    return e.code().value();
}

}  // namespace

std::string FailureText(Failure kind, std::string_view original, std::string_view subject) {
    std::string text = Sentence(kind, subject);
    if (kind == Failure::Aborted || original.empty()) return text;
    ((text += " (") += original) += ')';
    return text;
}

// The HttpStatus and TooSlow kinds do not come from here, as HttpClient throws them itself. A
// transfer stopped for slowness also ends with CURLE_ABORTED_BY_CALLBACK, so the caller has to
// test its own stop reason before asking here, or the slowness would be reported as the operator's
// Stop.
Failure FailureOfCurl(int curlCode) {
    switch (static_cast<CURLcode>(curlCode)) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Failure::NameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return Failure::NoConnection;
        case CURLE_OPERATION_TIMEDOUT:
            return Failure::TimedOut;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return Failure::ConnectionLost;
        case CURLE_WEIRD_SERVER_REPLY:
            return Failure::UnreadableAnswer;
        case CURLE_FILESIZE_EXCEEDED:
            return Failure::AnswerTooLarge;
        case CURLE_OUT_OF_MEMORY:
            return Failure::NoMemory;
        case CURLE_ABORTED_BY_CALLBACK:
            return Failure::Aborted;
        default:
            return Failure::ExchangeFailed;
    }
}

Failure FailureOfErrno(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return Failure::DiskFull;
        case EACCES:
        case EPERM:
        case EROFS:
            return Failure::NoPermission;
        case ETXTBSY:
        case EBUSY:
            return Failure::FileInUse;
        case ENOMEM:
            return Failure::NoMemory;
        default:
            return Failure::Other;
    }
}

std::string FileFailureText(int error, std::string original) {
    const Failure kind = FailureOfErrno(error);
    // NoMemory is left out on purpose along with Other: ENOMEM returns `original` as it came,
    // whereas ENOSPC gives the disk sentence with `original` in parentheses.
    if (kind != Failure::DiskFull && kind != Failure::NoPermission && kind != Failure::FileInUse) {
        return original;
    }
    return FailureText(kind, original);
}

std::string FileFailureText(const std::exception& e) {
    // The cast looks at the object's real type, so a class derived from std::system_error is
    // recognised too. A code from a foreign category becomes 0 and ends as the plain what().
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
        return FileFailureText(ErrnoOf(*system), system->what());
    }
    return e.what();
}

// Rethrows the stored exception so that the handlers below can choose by its type. Handlers are
// tried from top to bottom, so those for std::bad_alloc and std::system_error must stay above the
// one for their base std::exception, which would otherwise take them and lose the kind.
std::string HandlingFailureText(std::exception_ptr failure) {
    try {
        // Rethrowing a null exception_ptr is undefined behaviour, so an empty one skips to the
        // Other sentence.
        if (failure) std::rethrow_exception(failure);
        return FailureText(Failure::Other, "unknown error");
    } catch (const ExchangeError& e) {
        return FailureText(e.Kind(), e.what(), e.Subject());
    } catch (const EConvertError& e) {
        // A member of the answer that is no number or date: the answer is not the protocol's.
        return FailureText(Failure::UnreadableAnswer, e.what());
    } catch (const std::bad_alloc& e) {
        return FailureText(Failure::NoMemory, e.what());
    } catch (const std::system_error& e) {
        return FailureText(FailureOfErrno(ErrnoOf(e)), e.what());
    } catch (const std::exception& e) {
        // Only exceptions that reached this general handler are tested for Russian text; the kinds
        // above get their sentence whatever language what() is in.
        if (IsRussian(e.what())) return e.what();
        return FailureText(Failure::Other, e.what());
    } catch (...) {
        return FailureText(Failure::Other, "unknown error");
    }
}

}  // namespace talvik
