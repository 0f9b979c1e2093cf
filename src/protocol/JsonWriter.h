#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvik {

// Writes compact JSON text: no whitespace, members in the order they are written, every value a
// string (numbers are written as strings too, as the protocol wants them). Text that is not
// valid UTF-8 is written with U+FFFD in place of each bad sequence: the client's parser refuses
// a whole answer that holds a single invalid byte.
//
//     JsonWriter w;
//     w.BeginObject().Member("answerKey", 6).BeginArray("updates");
//     w.BeginObject().Member("idVersion", 1).EndObject();
//     w.EndArray().EndObject();
//
// Calls out of order (a member outside an object, an unmatched end) throw std::logic_error.
class JsonWriter {
  public:
    // At the top, or as the next element of an array.
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& Member(std::string_view name, std::string_view value);
    // The protocol's numbers travel as strings: "answerKey":"6".
    JsonWriter& Member(std::string_view name, long long value);
    // A number as JSON spells it: "size":3.
    JsonWriter& NumberMember(std::string_view name, long long value);
    // An array-valued member of the current object; its elements are objects or strings.
    JsonWriter& BeginArray(std::string_view name);
    // A string as the next element of the current array.
    JsonWriter& Element(std::string_view value);
    JsonWriter& EndArray();

    // The text written so far.
    const std::string& Text() const { return text_; }
    // The finished text; the writer is empty afterwards. Throws when a scope is still open.
    std::string Take();

    // Appends `text` as a quoted, escaped JSON string.
    static void AppendString(std::string& out, std::string_view text);
    // `text` as a quoted, escaped JSON string.
    static std::string Quoted(std::string_view text);

  private:
    enum class Scope { Object, Array };
    struct Level {
        Scope scope;
        bool empty = true;
    };
    void BeginValue(Scope expected);
    void Close(Scope scope, char bracket);

    std::string text_;
    std::vector<Level> levels_;
};

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace talvik
