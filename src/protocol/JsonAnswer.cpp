/*
 * Turns one received JSON text into a tree of JsonValue nodes. Parse chooses the buffer to read
 * (the caller's own, a padded copy or a mended text), has simdjson index it, and a recursive
 * Walker then goes through the document once, front to back, filling the tree. On-Demand leaves
 * scalars unchecked, so the helpers here check numbers, literals and escapes. The tree holds views
 * into the chosen buffer, so that buffer must stay in place as long as the tree is read. The
 * parser is shared per thread, but no document outlives the Parse call that made it.
 */
#include "protocol/JsonAnswer.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "platform/HttpClient.h"
#include "protocol/Utf8Lead.h"

namespace talvik {

namespace ondemand = simdjson::ondemand;

namespace {

// Deeper answers are refused instead of risking the stack: a real answer nests two levels.
constexpr int kMaxDepth = 256;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// simdjson's tokens run up to the next structural character, blanks included.
std::string_view TrimRight(std::string_view token) {
    while (!token.empty() && IsBlank(token.back())) token.remove_suffix(1);
    return token;
}

// On-Demand does not check numbers it is not asked to convert, and we keep them as text.
bool IsJsonNumber(std::string_view s) {
    std::size_t i = 0;
    // Consumes a run of digits and tells whether there was at least one, which is what refuses
    // "1." and "1e".
    auto digits = [&] {
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    // A leading zero stands alone: for "012" the index stops at 1, and the final comparison with
    // the size 3 refuses the text.
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Expects a code point that is not a surrogate; Unescape has replaced those before calling. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Needs exactly four digits from `at` on, in either case: "00e9" gives 233. On false `value` may
// hold a partial number and must not be used.
bool Hex4(std::string_view s, std::size_t at, std::uint32_t& value) {
    if (at + 4 > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = s[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
}

// The content of a JSON string (between its quotes) with its escapes resolved. simdjson refuses a
// whole string for one lone surrogate; here it reads as U+FFFD like any other text that cannot be
// decoded. False for an escape that JSON does not have.
bool Unescape(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        if (in[i] != '\\') {
            // Copies everything up to the next backslash in one step; min turns the npos of "none
            // left" into the end of the text.
            const std::size_t next = std::min(in.find('\\', i), in.size());
            out.append(in, i, next - i);
            i = next;
            continue;
        }
        if (i + 1 >= in.size()) return false;
        const char escape = in[i + 1];
        i += 2;
        switch (escape) {
            case '"':
            case '\\':
            case '/':
                out += escape;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!Hex4(in, i, cp)) return false;
                i += 4;
                std::uint32_t low = 0;
                // A high surrogate means something only together with a low one in the escape
                // right after it. The length test comes first, so that in[i] and in[i + 1] are
                // within the text.
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (i + 6 <= in.size() && in[i] == '\\' && in[i + 1] == 'u' &&
                        Hex4(in, i + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                AppendUtf8(out, cp);
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

// A string whose structure simdjson has checked ends at the first quote not escaped.
std::string_view RawStringContent(const char* start) {
    // `start` is the character after the opening quote. There is no bound here: the loop relies on
    // the closing quote being present. Stepping two characters at a backslash skips an escaped
    // quote, so a\"b" ends at the last quote and not at the first.
    const char* p = start;
    while (*p != '"') p += *p == '\\' ? 2 : 1;
    return std::string_view(start, static_cast<std::size_t>(p - start));
}

// `in` with every maximal part that is not well-formed UTF-8 replaced by one U+FFFD, as the
// Unicode standard recommends; `padding` readable bytes follow the result.
void MendUtf8(std::string_view in, std::string& out, std::size_t padding) {
    out.clear();
    // Room for moderate growth only: a single bad byte becomes three, so a badly broken text can
    // still make the string grow later.
    out.reserve(in.size() + in.size() / 2 + padding);
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            std::size_t j = i + 1;
            while (j < n && s[j] < 0x80) ++j;
            out.append(in, i, j - i);
            i = j;
            continue;
        }
        const unsigned char c = s[i];
        std::size_t tail = 0;
        unsigned char low = 0, high = 0;
        if (!Utf8Lead(c, tail, low, high)) {
            out += kReplacement;
            ++i;
            continue;
        }
        // k counts the lead byte and the trailing bytes accepted so far. Only the first trailing
        // byte has the lead's own range; the later ones take 0x80 to 0xBF.
        std::size_t k = 1;
        while (k <= tail && i + k < n) {
            const unsigned char b = s[i + k];
            if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) break;
            ++k;
        }
        // For E2 82 41 the third byte is refused with k at 2: one U+FFFD stands for the first two
        // bytes, and 41 is read next as an ordinary "A".
        if (k == tail + 1) {
            out.append(in, i, k);
        } else {
            out += kReplacement;
        }
        i += k;
    }
    // Appending may have used up the room reserved at the start. Parse passes the capacity to
    // simdjson as readable memory, so the padding has to be ensured again at the final size.
    out.reserve(out.size() + padding);
}

// Gives a reference to the one limit of the process, so a value written through it applies to
// later Parse calls on any thread.
std::uint64_t& MaxTextBytesSetting() {
    static std::uint64_t max = simdjson::SIMDJSON_MAXSIZE_BYTES;
    return max;
}

// One parser per thread keeps its index buffers between answers.
ondemand::parser& ThreadParser() {
    // A document works on its parser's buffers, so a thread can have one document in use at a
    // time. Parse keeps to this by finishing its walk before it returns.
    thread_local ondemand::parser parser;
    return parser;
}

std::string TooLarge(std::size_t size) {
    return "the answer of " + std::to_string(size) + " bytes is larger than the " +
           std::to_string(MaxTextBytesSetting()) + " bytes the client reads";
}

}  // namespace

// Searches in the order of the text. Repeated names are all kept in members_, and the first one
// wins here. The pointer leads into members_, so it is valid only while this value stays
// unchanged.
const JsonValue* JsonValue::Get(std::string_view name) const {
    if (type != Type::Object) return nullptr;
    for (const auto& [key, value] : members_) {
        if (key == name) return &value;
    }
    return nullptr;
}

// Keeps simdjson's types out of the header and owns the buffers that views in root_ may point
// into, so both have to live as long as the tree.
struct JsonAnswer::Impl {
    // Only used when the caller's buffer lacks the padding simdjson reads past the end.
    std::optional<simdjson::padded_string> copy;
    // Only used when the text is not all UTF-8: the text with U+FFFD in place of what is not.
    std::string mended;

    // Goes forward only: a value's type and token are read before the value is entered, because
    // entering it moves the shared cursor on. A false from any level ends the whole walk and may
    // leave `out` half filled.
    class Walker {
      public:
        Walker(ondemand::document& doc, const char* end) : doc_(doc), end_(end) {}

        // Also hands back the end of the first token, which Parse needs to find text after a
        // scalar.
        bool Root(JsonValue& out, const char*& tokenEnd) {
            ondemand::json_type type;
            if (doc_.type().get(type)) return false;
            std::string_view token;
            if (doc_.raw_json_token().get(token)) return false;
            tokenEnd = token.data() + token.size();
            return Any(doc_, type, token, out, 0);
        }

      private:
        // The text form of objects and arrays only ever shows up in conversion errors, so it is
        // taken as the span between the opening bracket and the closing one found after the walk.
        void SetContainerText(JsonValue& out, const char* start) {
            // After a container is walked, the cursor stands on the token behind it. In [{"a":1} ,
            // 2] the inner object's span first reaches the comma, and trimming then ends it at its
            // bracket. At the end of the text there is no location, so end_ serves instead.
            const char* stop = end_;
            const char* location = nullptr;
            if (!doc_.current_location().get(location)) stop = location;
            while (stop > start && IsBlank(stop[-1])) --stop;
            out.text_ = std::string_view(start, static_cast<std::size_t>(stop - start));
        }

        // Source is the document for the root and a value for anything nested; both offer
        // get_object and get_array. Scalars are judged from their token's text alone, without
        // asking simdjson to convert them.
        template <typename Source>
        bool Any(Source& src, ondemand::json_type type, std::string_view token, JsonValue& out,
                 int depth) {
            switch (type) {
                case ondemand::json_type::object:
                    return Object(src, token.data(), out, depth);
                case ondemand::json_type::array:
                    return Array(src, token.data(), out, depth);
                case ondemand::json_type::string:
                    return String(token, out);
                case ondemand::json_type::number:
                    out.type = JsonValue::Type::Number;
                    out.text_ = TrimRight(token);
                    return IsJsonNumber(out.text_);
                case ondemand::json_type::boolean:
                    out.type = JsonValue::Type::Bool;
                    out.text_ = TrimRight(token);
                    // The type is told from the first character, so a misspelt "trux" also arrives
                    // here and the whole word has to be compared.
                    return out.text_ == "true" || out.text_ == "false";
                case ondemand::json_type::null:
                    out.type = JsonValue::Type::Null;
                    out.text_ = TrimRight(token);
                    return out.text_ == "null";
            }
            return false;
        }

        static bool String(std::string_view token, JsonValue& out) {
            token = TrimRight(token);
            // The size test matters for a lone quote, which would otherwise count as both the
            // opening and the closing one.
            if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
            out.type = JsonValue::Type::String;
            std::string_view content = token.substr(1, token.size() - 2);
            // The "FILE" member can be hundreds of megabytes of plain hex: it must stay a view.
            if (std::memchr(content.data(), '\\', content.size()) == nullptr) {
                out.text_ = content;
                return true;
            }
            // An escape yields at least one byte, so unescaped_ is not empty after success, and
            // that is how Text() knows to use it instead of text_.
            out.text_ = {};
            return Unescape(content, out.unescaped_);
        }

        template <typename Source>
        bool Object(Source& src, const char* start, JsonValue& out, int depth) {
            // The root has depth 0, so 256 nested containers are accepted and the 257th is
            // refused.
            if (depth >= kMaxDepth) return false;
            out.type = JsonValue::Type::Object;
            ondemand::object object;
            if (src.get_object().get(object)) return false;
            for (auto member : object) {
                ondemand::field field;
                if (std::move(member).get(field)) return false;
                // The raw key comes as a bare pointer without a length, so its end has to be
                // searched for.
                const std::string_view rawKey = RawStringContent(field.key().raw());
                std::string key;
                if (rawKey.find('\\') == std::string_view::npos) {
                    key = rawKey;
                } else if (!Unescape(rawKey, key)) {
                    return false;
                }
                ondemand::value& value = field.value();
                // The member is added first and filled in place. The reference from back() holds
                // during the recursion, because the nested calls add only to the child's own
                // vectors.
                out.members_.emplace_back(std::move(key), JsonValue{});
                if (!Child(value, out.members_.back().second, depth)) return false;
            }
            SetContainerText(out, start);
            return true;
        }

        template <typename Source>
        bool Array(Source& src, const char* start, JsonValue& out, int depth) {
            if (depth >= kMaxDepth) return false;
            out.type = JsonValue::Type::Array;
            ondemand::array array;
            if (src.get_array().get(array)) return false;
            for (auto element : array) {
                ondemand::value value;
                if (element.get(value)) return false;
                out.elements_.emplace_back();
                if (!Child(value, out.elements_.back(), depth)) return false;
            }
            SetContainerText(out, start);
            return true;
        }

        // The one place where the depth grows, shared by members and elements.
        bool Child(ondemand::value& value, JsonValue& out, int depth) {
            ondemand::json_type type;
            if (value.type().get(type)) return false;
            return Any(value, type, value.raw_json_token(), out, depth + 1);
        }

        ondemand::document& doc_;
        const char* end_;
    };
};

// Constructor and destructor are defined here because unique_ptr needs the complete Impl to create
// and delete it.
JsonAnswer::JsonAnswer() : impl_(std::make_unique<Impl>()) {}
JsonAnswer::~JsonAnswer() = default;

std::size_t JsonAnswer::RequiredPadding() { return simdjson::SIMDJSON_PADDING; }

std::uint64_t& JsonAnswer::MaxTextBytes() { return MaxTextBytesSetting(); }

// Replacing the parser frees its buffers. Trees already built stay readable, since their views
// lead into the text and not into the parser.
void JsonAnswer::ReleaseParser(std::size_t keptBytes) {
    if (ThreadParser().capacity() > keptBytes) ThreadParser() = ondemand::parser{};
}

std::size_t JsonAnswer::ParserCapacity() { return ThreadParser().capacity(); }

bool JsonAnswer::Parse(std::string_view text, std::size_t spareCapacity) {
    // Everything from the previous answer is dropped before any check, so after a false or an
    // exception Root() is null, and views taken from the earlier tree must no longer be used.
    root_ = JsonValue{};
    parsed_ = false;
    impl_->copy.reset();
    impl_->mended = std::string();
    if (text.empty()) return false;
    if (text.size() > MaxTextBytesSetting()) {
        throw AnswerError(Failure::AnswerTooLarge, TooLarge(text.size()));
    }

    ondemand::parser& parser = ThreadParser();
    simdjson::padded_string_view input;
    // The last argument is the size of the whole buffer, not of the spare part: 100 bytes of text
    // with 64 spare are passed as 164.
    if (spareCapacity >= RequiredPadding()) {
        input = simdjson::padded_string_view(text.data(), text.size(), text.size() + spareCapacity);
    } else {
        impl_->copy.emplace(text);
        // padded_string reports a failed allocation by a null pointer instead of throwing, and the
        // text is known not to be empty here.
        if (impl_->copy->data() == nullptr) {
            throw AnswerError(Failure::NoMemory, "cannot allocate memory to read an answer of " +
                                                     std::to_string(text.size()) + " bytes");
        }
        input = simdjson::padded_string_view(*impl_->copy);
    }

    ondemand::document doc;
    simdjson::error_code error = parser.iterate(input).get(doc);
    // Indexing checks the UTF-8 of the whole text, so this is known before any value is read, and
    // a well-formed text pays nothing for the mending.
    if (error == simdjson::UTF8_ERROR) {
        try {
            MendUtf8(text, impl_->mended, RequiredPadding());
        } catch (const std::bad_alloc&) {
            throw AnswerError(Failure::NoMemory,
                              "cannot allocate memory to mend the UTF-8 of an answer of " +
                                  std::to_string(text.size()) + " bytes");
        }
        // The second attempt reads the mended text, so the padded copy is freed before the parser
        // may need more memory.
        impl_->copy.reset();
        const std::string& mended = impl_->mended;
        // Mending can lengthen the text up to three times, so a text that passed the first check
        // may exceed the limit now.
        if (mended.size() > MaxTextBytesSetting()) {
            throw AnswerError(Failure::AnswerTooLarge, TooLarge(mended.size()));
        }
        input = simdjson::padded_string_view(mended.data(), mended.size(), mended.capacity());
        error = parser.iterate(input).get(doc);
    }
    // These checks cover both attempts, so they report the size of `input`, which may be the
    // mended text.
    if (error == simdjson::MEMALLOC) {
        throw AnswerError(Failure::NoMemory, "cannot allocate memory to read an answer of " +
                                                 std::to_string(input.size()) + " bytes");
    }
    if (error == simdjson::CAPACITY) {
        throw AnswerError(Failure::AnswerTooLarge, TooLarge(input.size()));
    }
    if (error) return false;
    const char* end = input.data() + input.size();

    // The tree is built in a local value, so a walk that fails halfway leaves root_ empty.
    JsonValue root;
    Impl::Walker walker(doc, end);
    const char* tokenEnd = nullptr;
    if (!walker.Root(root, tokenEnd)) return false;
    // Two tests are needed because a walked container leaves the cursor behind it, while a scalar
    // is never consumed. The first refuses {} 1 and the second refuses 1 2.
    if (root.IsObject() || root.IsArray()) {
        // Past the last token there is no location; anything else is trailing text.
        if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return false;
    } else if (tokenEnd != end) {
        // A scalar's token reaches the end of the text unless another token follows it.
        return false;
    }
    root_ = std::move(root);
    parsed_ = true;
    return true;
}

}  // namespace talvik
