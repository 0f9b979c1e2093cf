#include "protocol/FileMemberScanner.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "protocol/Protocol.h"
#include "protocol/Utf8Lead.h"

namespace talvik {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// JSON strings cannot hold control characters raw, and the whole-answer reading refuses an
// answer whose strings do.
struct PlainKind {
    bool control = false;
    bool ascii = true;
};

PlainKind Classify(const char* data, std::size_t length) {
    // Eight bytes at a time: a byte below 0x20 leaves its high bit set in (w - 0x20...) & ~w.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t seen = 0;
    std::uint64_t below = 0;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        seen |= word;
        below |= (word - kOnes * 0x20) & ~word;
    }
    bool control = (below & kHigh) != 0;
    for (; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        control |= byte < 0x20;
        seen |= byte;
    }
    return {control, (seen & kHigh) == 0};
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

std::uint32_t Hex4(const char* s) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value * 16 + HexDigitValue(s[i]);
    return value;
}

// Enough for the longest spelling of "FILE": every letter as a \u escape.
constexpr std::size_t kMaxFileKeyBytes = 4 * 6;

}  // namespace

FileMemberScanner::FileMemberScanner(BlockSink sink, std::size_t blockBytes, std::size_t restLimit)
    : sink_(std::move(sink)),
      blockBytes_(std::max<std::size_t>(blockBytes, 1)),
      restLimit_(restLimit),
      block_(std::make_unique_for_overwrite<std::uint8_t[]>(blockBytes_)) {}

FileMemberScanner::~FileMemberScanner() = default;

void FileMemberScanner::Fail(Failure failure, std::string error) {
    failure_ = failure;
    error_ = std::move(error);
}

bool FileMemberScanner::Keep(char c) {
    if (rest_.size() >= restLimit_) {
        Fail(Failure::RestTooLarge, "the answer's members other than \"FILE\" take more than " +
                                        std::to_string(restLimit_) + " bytes");
        return false;
    }
    rest_.push_back(c);
    return true;
}

bool FileMemberScanner::Feed(std::string_view piece) {
    if (failure_ != Failure::None || finished_) return false;
    const char* data = piece.data();
    const std::size_t size = piece.size();
    std::size_t i = 0;
    while (i < size && failure_ == Failure::None) {
        if (state_ == State::FileContent) {
            i += Content(data + i, size - i);
        } else if (state_ == State::Verbatim) {
            // Past the root or in an answer that is no object: kept for the parser to judge.
            const std::size_t room = restLimit_ - std::min(restLimit_, rest_.size());
            const std::size_t taken = std::min(room, size - i);
            rest_.append(data + i, taken);
            i += taken;
            if (i < size) Keep(data[i]);
        } else {
            Structural(data[i++]);
        }
    }
    return failure_ == Failure::None;
}

void FileMemberScanner::Structural(char c) {
    if (!Keep(c)) return;
    switch (state_) {
        case State::Start:
            if (IsBlank(c)) return;
            if (c == '{') {
                open_.push_back('{');
                expect_ = Expect::KeyOrClose;
                state_ = State::Object;
            } else {
                state_ = State::Verbatim;
            }
            return;
        case State::String:
            if (escapeNext_) {
                escapeNext_ = false;
            } else if (c == '\\') {
                escapeNext_ = true;
            } else if (c == '"') {
                state_ = State::Object;
                if (stringIsKey_) {
                    keyIsFile_ = stringIsRootKey_ && KeyIsFile();
                    expect_ = Expect::Colon;
                } else {
                    EndValue();
                }
                return;
            }
            if (stringIsRootKey_) {
                if (key_.size() < kMaxFileKeyBytes) {
                    key_.push_back(c);
                } else {
                    keyTooLong_ = true;
                }
            }
            return;
        case State::BeforeFileValue:
            if (IsBlank(c)) return;
            if (c == '"') {
                fileKind_ = FileKind::String;
                restBeforeContent_ = rest_.size();
                state_ = State::FileContent;
                if (contentCheck_) {
                    if (std::string refusal = contentCheck_(); !refusal.empty()) {
                        Fail(Failure::Refused, std::move(refusal));
                    }
                }
                return;
            }
            fileKind_ = FileKind::Other;
            state_ = State::Object;
            ObjectByte(c);
            return;
        case State::Object:
            ObjectByte(c);
            return;
        case State::FileContent:
        case State::Verbatim:
            return;
    }
}

// Numbers and the literals are runs of characters up to the next blank or structural one; the
// parser of the rest judges their spelling.
void FileMemberScanner::ObjectByte(char c) {
    const bool structural = IsBlank(c) || c == '"' || c == '{' || c == '}' || c == '[' ||
                            c == ']' || c == ':' || c == ',';
    if (inScalar_) {
        if (!structural) return;
        inScalar_ = false;
        EndValue();
    }
    if (IsBlank(c)) return;
    Token(c);
}

// The parser of the rest skips the values it is not asked to read without checking what lies
// between them, so it could take another member for the "FILE" streamed here, or none; an answer
// whose brackets, colons and commas are not where JSON has them is refused instead.
void FileMemberScanner::Token(char c) {
    const bool key = expect_ == Expect::Key || expect_ == Expect::KeyOrClose;
    const bool value = expect_ == Expect::Value || expect_ == Expect::ValueOrClose;
    switch (c) {
        case '"':
            if (!key && !value) return NotShapedAsJson();
            stringIsKey_ = key;
            stringIsRootKey_ = key && open_.size() == 1;
            key_.clear();
            keyTooLong_ = false;
            escapeNext_ = false;
            state_ = State::String;
            return;
        case '{':
        case '[':
            if (!value) return NotShapedAsJson();
            open_.push_back(c);
            expect_ = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
            return;
        case '}':
        case ']': {
            const char opening = c == '}' ? '{' : '[';
            const Expect empty = c == '}' ? Expect::KeyOrClose : Expect::ValueOrClose;
            if (open_.back() != opening || (expect_ != Expect::CommaOrClose && expect_ != empty)) {
                return NotShapedAsJson();
            }
            open_.pop_back();
            if (open_.empty()) {
                state_ = State::Verbatim;
            } else {
                EndValue();
            }
            return;
        }
        case ',':
            if (expect_ != Expect::CommaOrClose) return NotShapedAsJson();
            expect_ = open_.back() == '{' ? Expect::Key : Expect::Value;
            return;
        case ':':
            if (expect_ != Expect::Colon) return NotShapedAsJson();
            expect_ = Expect::Value;
            if (keyIsFile_ && fileKind_ == FileKind::Absent) state_ = State::BeforeFileValue;
            keyIsFile_ = false;
            return;
        default:
            if (!value) return NotShapedAsJson();
            inScalar_ = true;
            return;
    }
}

void FileMemberScanner::EndValue() { expect_ = Expect::CommaOrClose; }

void FileMemberScanner::NotShapedAsJson() {
    Fail(Failure::NotJson, "the answer's brackets, colons and commas are not those of JSON");
}

// The letters of "FILE" can only be spelled as themselves or as \u escapes; any other escape
// stands for a character that is none of them.
bool FileMemberScanner::KeyIsFile() const {
    if (keyTooLong_) return false;
    std::string name;
    for (std::size_t i = 0; i < key_.size();) {
        if (key_[i] != '\\') {
            name.push_back(key_[i++]);
            continue;
        }
        if (i + 6 <= key_.size() && key_[i + 1] == 'u' && IsHexDigit(key_[i + 2]) &&
            IsHexDigit(key_[i + 3]) && IsHexDigit(key_[i + 4]) && IsHexDigit(key_[i + 5])) {
            const std::uint32_t cp = Hex4(key_.data() + i + 2);
            name.push_back(cp < 0x80 ? static_cast<char>(cp) : '\x80');
            i += 6;
        } else {
            name.push_back('\x80');
            i += 2;
        }
    }
    return name == protocol::kFile;
}

std::size_t FileMemberScanner::Content(const char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        if (!escape_.empty()) {
            escape_.push_back(data[i++]);
            if (ResolveEscape() == Escape::Invalid) {
                Fail(Failure::NotJson, "the \"FILE\" member holds an escape JSON does not have");
            }
            if (failure_ != Failure::None || state_ != State::FileContent) return i;
            continue;
        }
        // Searching for the backslash first keeps the search for the quote within the plain
        // text before it, so many escapes never rescan a long text.
        const std::size_t left = size - i;
        const void* slash = std::memchr(data + i, '\\', left);
        const std::size_t plain =
            slash ? static_cast<std::size_t>(static_cast<const char*>(slash) - (data + i)) : left;
        if (const void* quote = std::memchr(data + i, '"', plain)) {
            const auto length =
                static_cast<std::size_t>(static_cast<const char*>(quote) - (data + i));
            if (!PlainText(data + i, length)) return i;
            EndPlainText();
            i += length + 1;
            if (Keep('"')) {
                state_ = State::Object;
                EndValue();
            }
            return i;
        }
        if (!PlainText(data + i, plain)) return i;
        i += plain;
        if (i < size) {
            EndPlainText();
            escape_.push_back('\\');
            ++i;
        }
    }
    return i;
}

// Resolves escape_ as JsonAnswer resolves escapes, as far as its bytes allow: a high surrogate
// waits for the low one that may follow; when none does, it reads as U+FFFD and what followed
// it is read again.
FileMemberScanner::Escape FileMemberScanner::ResolveEscape() {
    const std::size_t size = escape_.size();
    if (size < 2) return Escape::NeedMore;
    if (escape_[1] != 'u') {
        char out;
        switch (escape_[1]) {
            case '"':
            case '\\':
            case '/':
                out = escape_[1];
                break;
            case 'b':
                out = '\b';
                break;
            case 'f':
                out = '\f';
                break;
            case 'n':
                out = '\n';
                break;
            case 'r':
                out = '\r';
                break;
            case 't':
                out = '\t';
                break;
            default:
                return Escape::Invalid;
        }
        escape_.clear();
        Text(&out, 1);
        return Escape::Done;
    }
    if (size <= 6) {
        if (size > 2 && !IsHexDigit(escape_[size - 1])) return Escape::Invalid;
        if (size < 6) return Escape::NeedMore;
        const std::uint32_t cp = Hex4(escape_.data() + 2);
        if (cp >= 0xD800 && cp <= 0xDBFF) return Escape::NeedMore;
        escape_.clear();
        EmitCodePoint(cp >= 0xDC00 && cp <= 0xDFFF ? 0xFFFD : cp);
        return Escape::Done;
    }
    const char last = escape_[size - 1];
    bool fits = size == 7 ? last == '\\' : size == 8 ? last == 'u' : IsHexDigit(last);
    if (fits && size < 12) return Escape::NeedMore;
    if (fits) {
        const std::uint32_t low = Hex4(escape_.data() + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            const std::uint32_t high = Hex4(escape_.data() + 2);
            escape_.clear();
            EmitCodePoint(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
            return Escape::Done;
        }
    }
    const std::string after = escape_.substr(6);
    escape_.clear();
    EmitCodePoint(0xFFFD);
    // At most six bytes, the last of them the one that broke the pair; a quote can only be that
    // last one, so nothing of the answer past the content is read here.
    Content(after.data(), after.size());
    return Escape::Done;
}

bool FileMemberScanner::PlainText(const char* data, std::size_t size) {
    const PlainKind kind = Classify(data, size);
    if (kind.control) {
        Fail(Failure::NotJson, "the \"FILE\" member holds a control character");
        return false;
    }
    if (kind.ascii && sequence_.empty()) {
        Text(data, size, true);
        return true;
    }
    MendUtf8(data, size);
    return true;
}

// The whole-answer reading mends text that is not UTF-8 before it reads it: every maximal part
// that is not well-formed becomes one U+FFFD. The same here, with a character cut between two
// pieces kept in sequence_ until its end arrives.
void FileMemberScanner::MendUtf8(const char* data, std::size_t size) {
    mended_.clear();
    for (std::size_t i = 0; i < size;) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (!sequence_.empty()) {
            const bool fits = sequence_.size() == 1 ? byte >= sequenceLow_ && byte <= sequenceHigh_
                                                    : byte >= 0x80 && byte <= 0xBF;
            if (!fits) {
                // The byte that broke the character is read again on its own.
                sequence_.clear();
                mended_ += kReplacement;
                continue;
            }
            sequence_.push_back(static_cast<char>(byte));
            ++i;
            if (sequence_.size() == sequenceLength_) {
                mended_ += sequence_;
                sequence_.clear();
            }
            continue;
        }
        ++i;
        if (byte < 0x80) {
            mended_.push_back(static_cast<char>(byte));
            continue;
        }
        std::size_t tail = 0;
        unsigned char low = 0, high = 0;
        if (!Utf8Lead(byte, tail, low, high)) {
            mended_ += kReplacement;
            continue;
        }
        sequence_.push_back(static_cast<char>(byte));
        sequenceLength_ = tail + 1;
        sequenceLow_ = low;
        sequenceHigh_ = high;
    }
    Text(mended_.data(), mended_.size());
}

// A quote or an escape ends the plain text: a character still incomplete never will be.
void FileMemberScanner::EndPlainText() {
    if (sequence_.empty()) return;
    sequence_.clear();
    Text(kReplacement, 3);
}

void FileMemberScanner::EmitCodePoint(std::uint32_t cp) {
    char out[4];
    std::size_t length;
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        length = 1;
    } else if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        length = 2;
    } else if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        length = 3;
    } else {
        out[0] = static_cast<char>(0xF0 | (cp >> 18));
        out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (cp & 0x3F));
        length = 4;
    }
    Text(out, length);
}

void FileMemberScanner::Text(const char* data, std::size_t size, bool ascii) {
    if (size == 0) return;
    textBytes_ += size;
    if (ascii) {
        textHash_.UpdateAscii(data, size);
    } else {
        textHash_.Update(data, size);
    }
    DecodeText(data, size);
}

// DecodeHexPayload's rule over a text that comes in pieces: a digit left over at the end of a
// piece pairs with the first of the next; once a pair holds a non-hex character every later
// byte is 0, and a last odd digit never yields a byte.
void FileMemberScanner::DecodeText(const char* data, std::size_t size) {
    std::size_t i = 0;
    if (hasHalf_) {
        hasHalf_ = false;
        const char pair[2] = {half_, data[0]};
        std::uint8_t byte = 0;
        if (!stopped_ && DecodeHexPairs(pair, 1, &byte) == 0) stopped_ = true;
        PutByte(byte);
        i = 1;
    }
    while (size - i >= 2) {
        const std::size_t pairs = std::min((size - i) / 2, blockBytes_ - blockFill_);
        std::uint8_t* dst = block_.get() + blockFill_;
        if (stopped_) {
            std::memset(dst, 0, pairs);
        } else if (DecodeHexPairs(data + i, pairs, dst) < pairs) {
            stopped_ = true;
        }
        blockFill_ += pairs;
        decodedBytes_ += pairs;
        i += 2 * pairs;
        if (blockFill_ == blockBytes_) FlushBlock();
    }
    if (i < size) {
        half_ = data[i];
        hasHalf_ = true;
    }
}

void FileMemberScanner::PutByte(std::uint8_t byte) {
    block_[blockFill_++] = byte;
    ++decodedBytes_;
    if (blockFill_ == blockBytes_) FlushBlock();
}

void FileMemberScanner::FlushBlock() {
    if (blockFill_ == 0) return;
    const std::size_t fill = blockFill_;
    blockFill_ = 0;
    sink_(block_.get(), fill);
}

bool FileMemberScanner::Finish() {
    if (failure_ != Failure::None || finished_) return false;
    finished_ = true;
    if (state_ == State::FileContent) {
        Fail(Failure::NotJson, "the answer ended inside its \"FILE\" member");
        return false;
    }
    FlushBlock();
    if (fileKind_ == FileKind::String) {
        textMd5_ = textHash_.Finish();
    }
    return true;
}

}  // namespace talvik
