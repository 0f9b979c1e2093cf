#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/HexPayload.h"

namespace talvik {

// Reads a file answer piece by piece as it arrives and takes the content of its first top-level
// "FILE" member out of it on the way, so the archive never has to sit in memory as text.
//
// The content of that string, escapes resolved, is
//   - hashed as Md5OfText would hash it (TextMd5), and
//   - decoded as DecodeHexPayload would decode it, the bytes handed to the sink in blocks of at
//     most `blockBytes`: the same bytes for any cutting of the answer into pieces.
// Everything else is kept verbatim in Rest(): the answer with the content of that one string
// left out, i.e. with `"FILE":""` in its place, to be read with JsonAnswer afterwards.
//
// What the whole-answer reading yields, and how the scanner matches it:
//   - The member counts only in the root object, under a name that reads "FILE" once its
//     escapes are resolved; a later member of that name stays in Rest(), as JsonValue::Get
//     would ignore it too.
//   - A "FILE" whose value is not a string (a number, true, an object...) is left in Rest() as
//     it came and File() is Other: the caller decodes the parsed value's Text() as before.
//   - Escapes in the content are resolved as JsonAnswer resolves them (a lone surrogate reads
//     as U+FFFD); an escape JSON does not have, or a raw control character, makes the whole
//     answer unreadable (NotJson), as it did.
//   - Bytes of the content that are not UTF-8 are mended to U+FFFD as JsonAnswer mends them.
//   - An answer that ends inside the content is unreadable (Finish gives NotJson), and so is a
//     root object whose brackets, colons and commas are not where JSON has them, even where the
//     parser of the rest would let them pass; any other malformed answer shows when Rest() is
//     parsed.
//
// Not Boost.JSON's incremental parser: measured on a 200 MB answer it was as fast (within 3 %
// either way, both at about 90 % of MD5 and decoding alone), but Debian 12's Boost 1.81 refuses
// every answer holding a lone surrogate escape, which the answer reading takes as U+FFFD.
class FileMemberScanner {
  public:
    using BlockSink = std::function<void(const std::uint8_t* data, std::size_t size)>;
    // Asked as the content begins; empty to go on, otherwise why the answer is refused.
    using ContentCheck = std::function<std::string()>;

    enum class FileKind { Absent, String, Other };
    enum class Failure { None, NotJson, RestTooLarge, Refused };

    static constexpr std::size_t kDefaultBlockBytes = std::size_t{64} << 10;
    static constexpr std::size_t kDefaultRestLimit = std::size_t{4} << 20;

    // `restLimit` bounds Rest(): the answer's other members are small, so an answer whose
    // remainder outgrows it is refused instead of filling the memory.
    explicit FileMemberScanner(BlockSink sink, std::size_t blockBytes = kDefaultBlockBytes,
                               std::size_t restLimit = kDefaultRestLimit);
    ~FileMemberScanner();
    FileMemberScanner(const FileMemberScanner&) = delete;
    FileMemberScanner& operator=(const FileMemberScanner&) = delete;

    // Asked once, as the content of "FILE" begins (RestBeforeContent() is then known), before any
    // of it is read: a reason refuses the answer there (Failure::Refused, Error() the reason).
    void CheckContentWith(ContentCheck check) { contentCheck_ = std::move(check); }

    // Takes the next piece of the answer. False once the answer is refused (GetFailure, Error);
    // pieces after that are ignored. Exceptions of the sink pass through.
    bool Feed(std::string_view piece);
    // The answer has ended: hands the last decoded block to the sink and finishes the sum.
    bool Finish();

    Failure GetFailure() const { return failure_; }
    // Why the answer was refused, for the log; empty while it was not.
    const std::string& Error() const { return error_; }

    FileKind File() const { return fileKind_; }
    // Md5OfText of the content, uppercase; set by Finish when File() is String.
    const std::string& TextMd5() const { return textMd5_; }
    // Bytes of the content after escapes, and bytes decoded from it (half as many).
    std::uint64_t TextBytes() const { return textBytes_; }
    std::uint64_t DecodedBytes() const { return decodedBytes_; }

    const std::string& Rest() const { return rest_; }
    // The answer up to the start of the content (ending with `"FILE":"`), while the members that
    // come after it are still unknown; empty until the content begins.
    std::string_view RestBeforeContent() const {
        return std::string_view(rest_).substr(0, restBeforeContent_);
    }
    std::string TakeRest() { return std::move(rest_); }

  private:
    enum class State { Start, Object, String, BeforeFileValue, FileContent, Verbatim };
    // What may come next between the tokens of the root object.
    enum class Expect { KeyOrClose, Key, Colon, Value, ValueOrClose, CommaOrClose };
    enum class Escape { NeedMore, Done, Invalid };

    void Fail(Failure failure, std::string error);
    bool Keep(char c);
    void Structural(char c);
    void ObjectByte(char c);
    void Token(char c);
    void EndValue();
    void NotShapedAsJson();
    bool KeyIsFile() const;
    std::size_t Content(const char* data, std::size_t size);
    Escape ResolveEscape();
    bool PlainText(const char* data, std::size_t size);
    void MendUtf8(const char* data, std::size_t size);
    void EndPlainText();
    void EmitCodePoint(std::uint32_t cp);
    // `ascii`: the caller has seen that the text holds no byte above 0x7F.
    void Text(const char* data, std::size_t size, bool ascii = false);
    void DecodeText(const char* data, std::size_t size);
    void PutByte(std::uint8_t byte);
    void FlushBlock();

    BlockSink sink_;
    ContentCheck contentCheck_;
    std::size_t blockBytes_;
    std::size_t restLimit_;

    State state_ = State::Start;
    bool finished_ = false;
    Failure failure_ = Failure::None;
    std::string error_;
    std::string rest_;

    // Where the scanner stands in the answer's structure outside the content: the brackets
    // open, innermost last, and what may follow.
    std::string open_;
    Expect expect_ = Expect::Value;
    bool inScalar_ = false;
    bool keyIsFile_ = false;
    bool stringIsKey_ = false;
    bool stringIsRootKey_ = false;
    bool escapeNext_ = false;
    std::string key_;
    bool keyTooLong_ = false;

    FileKind fileKind_ = FileKind::Absent;
    std::size_t restBeforeContent_ = 0;
    // An escape of the content not yet complete, backslash first.
    std::string escape_;
    // A UTF-8 character of the content not yet complete, and what its bytes may be.
    std::string sequence_;
    std::size_t sequenceLength_ = 0;
    unsigned char sequenceLow_ = 0;
    unsigned char sequenceHigh_ = 0;
    std::string mended_;

    Md5OfTextStream textHash_;
    std::string textMd5_;
    std::uint64_t textBytes_ = 0;

    bool hasHalf_ = false;
    char half_ = 0;
    bool stopped_ = false;
    std::unique_ptr<std::uint8_t[]> block_;
    std::size_t blockFill_ = 0;
    std::uint64_t decodedBytes_ = 0;
};

}  // namespace talvik
