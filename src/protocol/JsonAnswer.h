#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvik {

// A parsed answer. Strings without escapes stay views into the received text, so the one large
// member ("FILE") is never copied; everything else is small.
class JsonValue {
  public:
    enum class Type { Null, Bool, Number, String, Object, Array };

    Type type = Type::Null;

    bool IsObject() const { return type == Type::Object; }
    bool IsArray() const { return type == Type::Array; }
    bool IsString() const { return type == Type::String; }

    // The text form: the content of a string, the number as written for a number, the JSON text
    // of anything else ("true", "null", "{...}").
    std::string_view Text() const { return unescaped_.empty() ? text_ : unescaped_; }
    // The first member of that name (exact, case-sensitive), or null; null for non-objects.
    const JsonValue* Get(std::string_view name) const;
    const std::vector<std::pair<std::string, JsonValue>>& Members() const { return members_; }
    const std::vector<JsonValue>& Elements() const { return elements_; }

  private:
    friend class JsonAnswer;
    std::string_view text_;
    // The content of a string that had escapes. Text() reads it directly, so that copying or
    // moving a value (vectors grow while an answer is walked) never leaves a view into a moved
    // string.
    std::string unescaped_;
    std::vector<std::pair<std::string, JsonValue>> members_;
    std::vector<JsonValue> elements_;
};

// Parses one answer text. The text must outlive the JsonAnswer and every view taken from it.
class JsonAnswer {
  public:
    JsonAnswer();
    ~JsonAnswer();
    JsonAnswer(const JsonAnswer&) = delete;
    JsonAnswer& operator=(const JsonAnswer&) = delete;

    // False when the text is not exactly one complete JSON value (blanks around it are allowed).
    // `spareCapacity` is how many readable bytes follow the text in its buffer; with enough of
    // them the text is parsed in place, otherwise it is copied into a padded buffer first.
    // Decoding never fails: bytes that are not UTF-8 and escapes of lone surrogates read as
    // U+FFFD. Throws AnswerError when the text is longer than MaxTextBytes() or the memory to
    // read it cannot be had, so a text that could not be read is never taken for an empty one.
    bool Parse(std::string_view text, std::size_t spareCapacity = 0);
    const JsonValue* Root() const { return parsed_ ? &root_ : nullptr; }

    // Bytes that must follow a text for it to be parsed in place.
    static std::size_t RequiredPadding();
    // The longest text Parse reads: the parser indexes it with 32-bit positions. Tests lower it.
    static std::uint64_t& MaxTextBytes();
    // The parser of the calling thread keeps its buffers between texts; this drops them when they
    // are larger than `keptBytes` of text need.
    static void ReleaseParser(std::size_t keptBytes);
    static std::size_t ParserCapacity();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    JsonValue root_;
    bool parsed_ = false;
};

}  // namespace talvik
