// The streaming "FILE" finder against the whole-answer reading of the same answer. The first
// bytes of the input are a cutting plan, the rest is the answer:
//   bytes 0-2  lengths of the pieces the answer is fed in, taken in turn (byte + 1)
//   byte 3     below 0x80: the scanner's block size (1 to 8 bytes) with the usual limit on the
//              rest; from 0x80 on: a limit on the rest of (byte - 0x80) bytes
// The answer is read once in one piece, once as the plan cuts it and, when short, one byte at a
// time. Whatever the cutting, the scanner must yield what JsonAnswer, DecodeHexPayload and
// Md5OfText make of the whole answer, or refuse where that reading refuses too; it may refuse
// more only where the answer is not shaped as JSON, which that reading does not always notice.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/FileMemberScanner.h"
#include "protocol/HexPayload.h"
#include "protocol/JsonAnswer.h"

using namespace talvik;

namespace {

using Kind = FileMemberScanner::FileKind;
using Failure = FileMemberScanner::Failure;

constexpr std::size_t kPlanBytes = 4;
constexpr std::size_t kBlockBytes = 7;
constexpr std::size_t kByteAtATimeUpTo = 1024;

void Require(bool condition) {
    if (!condition) std::abort();
}

struct Scan {
    Failure failure = Failure::None;
    Kind kind = Kind::Absent;
    std::vector<std::uint8_t> decoded;
    std::uint64_t decodedBytes = 0;
    std::uint64_t textBytes = 0;
    std::string md5;
    std::string rest;
};

// Feeds `answer` in pieces of the given lengths, taken in turn.
Scan Read(std::string_view answer, const std::vector<std::size_t>& pieces, std::size_t blockBytes,
          std::size_t restLimit) {
    Scan scan;
    FileMemberScanner scanner(
        [&](const std::uint8_t* data, std::size_t size) {
            Require(size > 0 && size <= blockBytes);
            scan.decoded.insert(scan.decoded.end(), data, data + size);
        },
        blockBytes, restLimit);
    bool refused = false;
    for (std::size_t at = 0, turn = 0; at < answer.size(); ++turn) {
        const std::size_t length = std::min(pieces[turn % pieces.size()], answer.size() - at);
        const bool fed = scanner.Feed(answer.substr(at, length));
        at += length;
        // Once refused, the scanner stays refused.
        Require(!(refused && fed));
        Require(fed == (scanner.GetFailure() == Failure::None));
        refused = !fed;
    }
    const bool finished = scanner.Finish();
    Require(finished == (scanner.GetFailure() == Failure::None) && !(refused && finished));
    Require(finished == scanner.Error().empty());
    Require(!scanner.Feed("x") && !scanner.Finish());

    scan.failure = scanner.GetFailure();
    scan.kind = scanner.File();
    scan.decodedBytes = scanner.DecodedBytes();
    scan.textBytes = scanner.TextBytes();
    scan.md5 = scanner.TextMd5();
    scan.rest = scanner.TakeRest();
    Require(scan.rest.size() <= restLimit);
    if (finished) {
        Require(scan.decodedBytes == scan.decoded.size());
        Require(scan.kind == Kind::String || (scan.decoded.empty() && scan.md5.empty()));
    }
    return scan;
}

// An independent reading of JSON's shape: one value with blanks around it, strings ending at the
// first quote not escaped, numbers and literals as runs of any other characters (their spelling is
// not judged).
class Shape {
  public:
    explicit Shape(std::string_view text) : text_(text) {}

    bool OneValue() {
        Blanks();
        if (!Value()) return false;
        Blanks();
        return at_ == text_.size();
    }

  private:
    bool Value() {
        if (Next('{')) return Container('}', true);
        if (Next('[')) return Container(']', false);
        if (At('"')) return String();
        const std::size_t start = at_;
        while (at_ < text_.size() &&
               std::string_view(" \t\n\r\"{}[]:,").find(text_[at_]) == std::string_view::npos) {
            ++at_;
        }
        return at_ > start;
    }

    bool Container(char close, bool object) {
        Blanks();
        if (Next(close)) return true;
        for (;;) {
            if (object) {
                if (!String()) return false;
                Blanks();
                if (!Next(':')) return false;
                Blanks();
            }
            if (!Value()) return false;
            Blanks();
            if (Next(close)) return true;
            if (!Next(',')) return false;
            Blanks();
        }
    }

    bool String() {
        if (!Next('"')) return false;
        for (; at_ < text_.size(); ++at_) {
            if (text_[at_] == '\\') {
                ++at_;
            } else if (text_[at_] == '"') {
                ++at_;
                return true;
            }
        }
        return false;
    }

    bool At(char c) const { return at_ < text_.size() && text_[at_] == c; }
    bool Next(char c) {
        if (!At(c)) return false;
        ++at_;
        return true;
    }
    void Blanks() {
        while (At(' ') || At('\t') || At('\n') || At('\r')) ++at_;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

bool IsPrefix(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    const auto& shorter = a.size() <= b.size() ? a : b;
    const auto& longer = a.size() <= b.size() ? b : a;
    return std::equal(shorter.begin(), shorter.end(), longer.begin());
}

// The same value, member by member and element by element. `streamed` is the member of `rest`
// that stands for the streamed "FILE": it must be an empty string whatever `whole` holds there.
bool SameValue(const JsonValue& whole, const JsonValue& rest, const JsonValue* streamed = nullptr) {
    if (whole.type != rest.type) return false;
    if (whole.IsObject()) {
        if (whole.Members().size() != rest.Members().size()) return false;
        for (std::size_t i = 0; i < whole.Members().size(); ++i) {
            const auto& [name, value] = whole.Members()[i];
            const auto& [restName, restValue] = rest.Members()[i];
            if (name != restName) return false;
            if (&restValue == streamed) {
                if (!value.IsString() || !restValue.IsString() || !restValue.Text().empty()) {
                    return false;
                }
            } else if (!SameValue(value, restValue)) {
                return false;
            }
        }
        return true;
    }
    if (whole.IsArray()) {
        if (whole.Elements().size() != rest.Elements().size()) return false;
        for (std::size_t i = 0; i < whole.Elements().size(); ++i) {
            if (!SameValue(whole.Elements()[i], rest.Elements()[i])) return false;
        }
        return true;
    }
    return whole.Text() == rest.Text();
}

// The one-piece reading with the usual limit against the whole-answer reading.
void CompareWithWholeAnswer(const std::string& answer, const Scan& scan) {
    // Fuzzed answers are far below the limit on the rest.
    Require(scan.failure != Failure::RestTooLarge);
    JsonAnswer whole;
    if (!whole.Parse(answer)) {
        // Refused while read, or left to the parser of the rest, which must refuse it as well.
        if (scan.failure == Failure::None) {
            JsonAnswer rest;
            Require(!rest.Parse(scan.rest));
        }
        return;
    }
    if (scan.failure == Failure::NotJson) {
        Require(!Shape(answer).OneValue());
        return;
    }
    Require(scan.failure == Failure::None);
    JsonAnswer rest;
    Require(rest.Parse(scan.rest));
    const JsonValue* file = whole.Root()->Get("FILE");
    if (file == nullptr || !file->IsString()) {
        Require(scan.kind == (file == nullptr ? Kind::Absent : Kind::Other));
        Require(SameValue(*whole.Root(), *rest.Root()));
        return;
    }
    Require(scan.kind == Kind::String);
    const std::string_view text = file->Text();
    Require(scan.textBytes == text.size());
    Require(scan.md5 == Md5OfText(text));
    const Bytes decoded = DecodeHexPayload(text);
    Require(std::equal(decoded.begin(), decoded.end(), scan.decoded.begin(), scan.decoded.end()));
    Require(SameValue(*whole.Root(), *rest.Root(), rest.Root()->Get("FILE")));
}

// Another reading of the same answer against the one-piece reading with the usual limit: the same
// in all, unless its own limit on the rest is smaller than the rest; then it is refused for that,
// with the rest cut at its limit.
void CompareWithOnePiece(const Scan& scan, const Scan& onePiece, std::size_t restLimit) {
    if (onePiece.rest.size() > restLimit) {
        Require(scan.failure == Failure::RestTooLarge);
        Require(scan.rest == std::string_view(onePiece.rest).substr(0, restLimit));
        Require(IsPrefix(scan.decoded, onePiece.decoded));
        return;
    }
    Require(scan.failure == onePiece.failure && scan.kind == onePiece.kind &&
            scan.rest == onePiece.rest);
    if (scan.failure != Failure::None) {
        // Bytes already handed on before the refusal depend on where the pieces were cut.
        Require(IsPrefix(scan.decoded, onePiece.decoded));
        return;
    }
    Require(scan.decoded == onePiece.decoded && scan.decodedBytes == onePiece.decodedBytes &&
            scan.textBytes == onePiece.textBytes && scan.md5 == onePiece.md5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kPlanBytes) return 0;
    const std::vector<std::size_t> pieces = {std::size_t{data[0]} + 1, std::size_t{data[1]} + 1,
                                             std::size_t{data[2]} + 1};
    const bool smallLimit = data[3] >= 0x80;
    const std::size_t blockBytes = smallLimit ? kBlockBytes : 1 + (data[3] & 7);
    const std::size_t restLimit =
        smallLimit ? std::size_t{data[3]} - 0x80 : FileMemberScanner::kDefaultRestLimit;
    const std::string answer(reinterpret_cast<const char*>(data) + kPlanBytes, size - kPlanBytes);
    const std::size_t whole = std::max<std::size_t>(answer.size(), 1);

    const Scan onePiece = Read(answer, {whole}, kBlockBytes, FileMemberScanner::kDefaultRestLimit);
    CompareWithWholeAnswer(answer, onePiece);
    CompareWithOnePiece(Read(answer, pieces, blockBytes, restLimit), onePiece, restLimit);
    if (answer.size() <= kByteAtATimeUpTo) {
        CompareWithOnePiece(Read(answer, {1}, 1, FileMemberScanner::kDefaultRestLimit), onePiece,
                            FileMemberScanner::kDefaultRestLimit);
    }
    return 0;
}
