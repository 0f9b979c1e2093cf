#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace talvik {

// The kinds of failure the operator is told of. The libraries speak English and name the call
// that failed; the operator needs the cause and what to look at, so each kind has one Russian
// sentence for it.
enum class Failure {
    NameNotResolved,   // the server's name has no address
    NoConnection,      // nobody listens at the port, or the host cannot be reached
    TimedOut,          // the connect took too long, or the server stalled or trickled
    TooSlow,           // the answer came too slowly on average (ExchangeBounds)
    ConnectionLost,    // sending or receiving failed, or the answer was cut short
    HttpStatus,        // the server answered with an error status
    UnreadableAnswer,  // an answer that is no JSON, or no text the client can decode
    AnswerTooLarge,    // an answer beyond what the client takes
    NoMemory,          // no memory to hold or read it
    DiskFull,          // ENOSPC, EDQUOT
    NoPermission,      // EACCES, EPERM, EROFS
    FileInUse,         // ETXTBSY, EBUSY
    Aborted,           // the operator's Stop ended the exchange
    ExchangeFailed,    // any other failure of the exchange
    Other,             // anything else the client has no words for
};

// The line of an exchange that the operator's Stop ended: no failure, so no cause to look for.
inline constexpr const char* kAbortedByOperator = "Запрос прерван оператором";

// "<cause> — <what to check> (<original>)": the Russian sentence of `kind`, then the library's own
// words, so nothing they said is lost. `subject` is what the sentence names: the server's name for
// NameNotResolved; its address and port for NoConnection, TimedOut and ConnectionLost; the status
// number for HttpStatus; nothing for the others. No parentheses when `original` is empty; Aborted
// is kAbortedByOperator alone.
std::string FailureText(Failure kind, std::string_view original, std::string_view subject = {});

// The kind of a libcurl result code (CURLcode); ExchangeFailed for one the client has no class for.
Failure FailureOfCurl(int curlCode);

// The kind of an errno value: DiskFull, NoPermission, FileInUse or NoMemory; Other for the rest.
Failure FailureOfErrno(int error);

// A file operation's failure as the installation reports it: FailureText when `error` is a full
// disk, a missing permission or a file in use, the operator's to mend; otherwise `original`
// unchanged, as it names the call and the file for whoever looks into it.
std::string FileFailureText(int error, std::string original);

// What an exception says, for a log line: a std::system_error as FileFailureText says it, any
// other as its what().
std::string FileFailureText(const std::exception& e);

// What a failure met while an answer was handled says, for a log line: an exchange's failure and
// a value that does not convert by their kinds, a std::system_error by its code, a failed
// allocation as NoMemory; a text the client wrote in Russian stays as it is; anything else has
// the Other sentence before its own words.
std::string HandlingFailureText(std::exception_ptr failure);

}  // namespace talvik
