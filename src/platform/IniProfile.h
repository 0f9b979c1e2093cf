#pragma once

#include <stdexcept>
#include <string>

namespace talvik {

// A write to a profile file that the system refused. Message: "Unable to write to <path>".
class EIniFileException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Windows profile semantics on a text file: every call opens the file by its path and is complete
// when it returns; nothing is cached. Section and key names match case-insensitively (ASCII),
// blanks around names and values are ignored, matching quotes around a value are dropped, lines
// starting with ';' are comments, the first key in the first section of a name wins.
class IniProfile {
  public:
    explicit IniProfile(std::string path);

    const std::string& Path() const { return path_; }

    // Absent file, section or key: the fallback. Values are cut to 2,047 characters (UTF-8 code
    // points, so a character is never split).
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& fallback) const;
    // Decimal, or hexadecimal with a "0x" prefix in either case; anything else: the fallback.
    int ReadInteger(const std::string& section, const std::string& key, int fallback) const;
    // An integer, non-zero is true; not an integer: the fallback.
    bool ReadBool(const std::string& section, const std::string& key, bool fallback) const;
    bool KeyExists(const std::string& section, const std::string& key) const;

    // Replaces the key's value in place, or adds the key (and the section); every other line
    // stays byte for byte. A value ends at its first line break. Where the directory allows it,
    // the new content replaces the file by a rename (crash-safe) with the old file's owner, group
    // and mode; where it does not, or the owner could not be given back, the file is rewritten in
    // place and flushed. Throws EIniFileException when the file cannot be written.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int value);
    void WriteBool(const std::string& section, const std::string& key, bool value);

  private:
    std::string path_;
};

}  // namespace talvik
