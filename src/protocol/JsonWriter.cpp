/*
 * Builds a JSON text by appending to one string, while a stack of open levels decides what may
 * come next. Calls that add a value go through BeginValue, which checks the scope and writes the
 * comma; calls that end a level go through Close. A call out of order throws std::logic_error. The
 * top level holds a single object, and Take hands the text over once that object is closed.
 * Strings are escaped on the way, and ill-formed UTF-8 becomes U+FFFD.
 */
#include "protocol/JsonWriter.h"

#include <cstdio>
#include <stdexcept>

#include "protocol/Utf8Lead.h"

namespace talvik {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence that starts `text` (not empty), or 0 when there is
// none; then `bad` is the length of its longest ill-formed prefix, which is replaced as one
// character, as Unicode recommends, so a broken sequence never swallows the character after it.
std::size_t SequenceLength(std::string_view text, std::size_t& bad) {
    // `bad` is set only when 0 is returned, and is then at least 1, so a caller that skips it
    // always moves forward.
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return 1;
    std::size_t trailing = 0;
    unsigned char low = 0, high = 0;
    if (!Utf8Lead(lead, trailing, low, high)) {
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= trailing; ++i) {
        const auto byte = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
        if (i >= text.size() || byte < low || byte > high) {
            // The bytes before i were accepted: for E2 82 41 the third one fails, `bad` is 2, and
            // 41 is read next as a character of its own.
            bad = i;
            return 0;
        }
        // The range given by the lead byte applies to the second byte only.
        low = 0x80;
        high = 0xBF;
    }
    return trailing + 1;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    while (!text.empty()) {
        std::size_t bad = 0;
        const std::size_t length = SequenceLength(text, bad);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string JsonWriter::Quoted(std::string_view text) {
    std::string out;
    AppendString(out, text);
    return out;
}

// Appends without clearing `out`, so names and values go straight into the growing text.
void JsonWriter::AppendString(std::string& out, std::string_view text) {
    out += '"';
    while (!text.empty()) {
        const char c = text[0];
        std::size_t bad = 0;
        const std::size_t length = SequenceLength(text, bad);
        if (length == 0) {
            out += kReplacementCharacter;
            text.remove_prefix(bad);
            continue;
        }
        if (length > 1) {
            out.append(text.substr(0, length));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
        text.remove_prefix(length);
    }
    out += '"';
}

// `expected` is the scope the new value has to sit in. With no level open, only an unnamed value
// on an empty text passes, so a member or a second object at the top throws. The checks come
// before any writing, so a refused call leaves the text as it was.
void JsonWriter::BeginValue(Scope expected) {
    if (levels_.empty()) {
        if (expected != Scope::Array || !text_.empty()) {
            throw std::logic_error("JsonWriter: one object at the top only");
        }
        return;
    }
    Level& level = levels_.back();
    if (level.scope != expected) throw std::logic_error("JsonWriter: value in the wrong scope");
    if (!level.empty) text_ += ',';
    level.empty = false;
}

JsonWriter& JsonWriter::BeginObject() {
    BeginValue(Scope::Array);
    text_ += '{';
    // Pushed after BeginValue, so that the comma is settled in the enclosing level and not in the
    // new one.
    levels_.push_back({Scope::Object});
    return *this;
}

JsonWriter& JsonWriter::Member(std::string_view name, std::string_view value) {
    BeginValue(Scope::Object);
    AppendString(text_, name);
    text_ += ':';
    AppendString(text_, value);
    return *this;
}

// Writes the number as a JSON string: 5 becomes "5" in quotes, while NumberMember writes it bare.
JsonWriter& JsonWriter::Member(std::string_view name, long long value) {
    return Member(name, std::to_string(value));
}

JsonWriter& JsonWriter::NumberMember(std::string_view name, long long value) {
    BeginValue(Scope::Object);
    AppendString(text_, name);
    text_ += ':';
    text_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::BeginArray(std::string_view name) {
    BeginValue(Scope::Object);
    AppendString(text_, name);
    text_ += ":[";
    levels_.push_back({Scope::Array});
    return *this;
}

JsonWriter& JsonWriter::Element(std::string_view value) {
    // BeginValue lets an unnamed value start the text, which is meant for BeginObject; without
    // this check a bare string could stand at the top.
    if (levels_.empty()) throw std::logic_error("JsonWriter: an element outside an array");
    BeginValue(Scope::Array);
    AppendString(text_, value);
    return *this;
}

// The bracket must match the innermost open level, so EndArray right after BeginObject throws.
void JsonWriter::Close(Scope scope, char bracket) {
    if (levels_.empty() || levels_.back().scope != scope) {
        throw std::logic_error("JsonWriter: unmatched end");
    }
    levels_.pop_back();
    text_ += bracket;
}

JsonWriter& JsonWriter::EndObject() {
    Close(Scope::Object, '}');
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    Close(Scope::Array, ']');
    return *this;
}

std::string JsonWriter::Take() {
    if (!levels_.empty() || text_.empty()) throw std::logic_error("JsonWriter: text not finished");
    std::string out = std::move(text_);
    // A moved-from string has unspecified content. BeginValue and Take both test for an empty
    // text_, so it is cleared to let the writer start a new object.
    text_.clear();
    return out;
}

}  // namespace talvik
