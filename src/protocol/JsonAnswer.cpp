#include "protocol/JsonAnswer.h"

#include <simdjson.h>

#include <cstring>
#include <optional>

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
    auto digits = [&] {
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > start;
    };
    if (i < s.size() && s[i] == '-') ++i;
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

}  // namespace

const JsonValue* JsonValue::Get(std::string_view name) const {
    if (type != Type::Object) return nullptr;
    for (const auto& [key, value] : members_) {
        if (key == name) return &value;
    }
    return nullptr;
}

struct JsonAnswer::Impl {
    // Only used when the caller's buffer lacks the padding simdjson reads past the end.
    std::optional<simdjson::padded_string> copy;

    class Walker {
      public:
        Walker(ondemand::document& doc, const char* end) : doc_(doc), end_(end) {}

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
            const char* stop = end_;
            const char* location = nullptr;
            if (!doc_.current_location().get(location)) stop = location;
            while (stop > start && IsBlank(stop[-1])) --stop;
            out.text_ = std::string_view(start, static_cast<std::size_t>(stop - start));
        }

        template <typename Source>
        bool Any(Source& src, ondemand::json_type type, std::string_view token, JsonValue& out,
                 int depth) {
            switch (type) {
                case ondemand::json_type::object:
                    return Object(src, token.data(), out, depth);
                case ondemand::json_type::array:
                    return Array(src, token.data(), out, depth);
                case ondemand::json_type::string:
                    return String(src, token, out);
                case ondemand::json_type::number:
                    out.type = JsonValue::Type::Number;
                    out.text_ = TrimRight(token);
                    return IsJsonNumber(out.text_);
                case ondemand::json_type::boolean:
                    out.type = JsonValue::Type::Bool;
                    out.text_ = TrimRight(token);
                    return out.text_ == "true" || out.text_ == "false";
                case ondemand::json_type::null:
                    out.type = JsonValue::Type::Null;
                    out.text_ = TrimRight(token);
                    return out.text_ == "null";
            }
            return false;
        }

        template <typename Source>
        bool String(Source& src, std::string_view token, JsonValue& out) {
            token = TrimRight(token);
            if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
            out.type = JsonValue::Type::String;
            std::string_view content = token.substr(1, token.size() - 2);
            // The "FILE" member can be hundreds of megabytes of plain hex: it must stay a view.
            if (std::memchr(content.data(), '\\', content.size()) == nullptr) {
                out.text_ = content;
                return true;
            }
            std::string_view unescaped;
            if (src.get_string().get(unescaped)) return false;
            out.unescaped_.assign(unescaped);
            out.text_ = {};
            return true;
        }

        template <typename Source>
        bool Object(Source& src, const char* start, JsonValue& out, int depth) {
            if (depth >= kMaxDepth) return false;
            out.type = JsonValue::Type::Object;
            ondemand::object object;
            if (src.get_object().get(object)) return false;
            for (auto field : object) {
                std::string_view key;
                if (field.unescaped_key().get(key)) return false;
                ondemand::value value;
                if (field.value().get(value)) return false;
                out.members_.emplace_back(std::string(key), JsonValue{});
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

        bool Child(ondemand::value& value, JsonValue& out, int depth) {
            ondemand::json_type type;
            if (value.type().get(type)) return false;
            return Any(value, type, value.raw_json_token(), out, depth + 1);
        }

        ondemand::document& doc_;
        const char* end_;
    };
};

JsonAnswer::JsonAnswer() : impl_(std::make_unique<Impl>()) {}
JsonAnswer::~JsonAnswer() = default;

std::size_t JsonAnswer::RequiredPadding() { return simdjson::SIMDJSON_PADDING; }

bool JsonAnswer::Parse(std::string_view text, std::size_t spareCapacity) {
    root_ = JsonValue{};
    parsed_ = false;
    impl_->copy.reset();
    if (text.empty()) return false;

    // One parser per thread keeps its index buffers between answers.
    thread_local ondemand::parser parser;

    simdjson::padded_string_view input;
    if (spareCapacity >= RequiredPadding()) {
        input = simdjson::padded_string_view(text.data(), text.size(), text.size() + spareCapacity);
    } else {
        impl_->copy.emplace(text);
        input = simdjson::padded_string_view(*impl_->copy);
    }
    const char* end = input.data() + input.size();

    ondemand::document doc;
    if (parser.iterate(input).get(doc)) return false;

    JsonValue root;
    Impl::Walker walker(doc, end);
    const char* tokenEnd = nullptr;
    if (!walker.Root(root, tokenEnd)) return false;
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
