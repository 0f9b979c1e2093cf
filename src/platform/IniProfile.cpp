#include "platform/IniProfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "platform/IntegerText.h"

namespace talvik {

namespace {

// GetPrivateProfileString's buffer in the original: longer values are cut on reading. We count
// characters (UTF-8 code points, i.e. bytes that do not continue a sequence), so a cut never
// splits a character.
constexpr size_t kMaxValueChars = 2047;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Read-modify-write cycles of this process never interleave, so no write is lost between threads.
std::mutex gWriteMutex;
std::atomic<unsigned> gTempCounter{0};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view Trim(std::string_view s) {
    s = TrimLeft(s);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& content) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return false;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    content.clear();
    return ReadAll(file.get(), content);
}

// One line of the file: [begin, end) is its text without the line ending, [end, next) the ending.
struct Line {
    size_t begin = 0, end = 0, next = 0;
};

std::vector<Line> SplitLines(const std::string& c) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < c.size()) {
        const size_t nl = c.find('\n', pos);
        Line line;
        line.begin = pos;
        if (nl == std::string::npos) {
            line.end = line.next = c.size();
        } else {
            line.end = nl > pos && c[nl - 1] == '\r' ? nl - 1 : nl;
            line.next = nl + 1;
        }
        lines.push_back(line);
        pos = line.next;
    }
    return lines;
}

// The line's text as the profile parser sees it: leading blanks and a UTF-8 BOM ignored.
std::string_view Text(const std::string& c, const std::vector<Line>& lines, size_t i) {
    std::string_view text(c.data() + lines[i].begin, lines[i].end - lines[i].begin);
    if (i == 0 && text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
    return TrimLeft(text);
}

bool SectionHeader(std::string_view text, std::string_view& name) {
    if (text.empty() || text.front() != '[') return false;
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    name = Trim(text.substr(1, close - 1));
    return true;
}

// A "key=value" line; `equals` is the position of '=' within `text`.
bool KeyLine(std::string_view text, std::string_view& key, size_t& equals) {
    if (text.empty() || text.front() == ';' || text.front() == '[') return false;
    equals = text.find('=');
    if (equals == std::string_view::npos) return false;
    key = Trim(text.substr(0, equals));
    return !key.empty();
}

struct Location {
    bool sectionFound = false;
    size_t header = 0;
    size_t lastNonBlank = 0;  // the last non-blank line of the section (the header if none)
    bool keyFound = false;
    size_t keyLine = 0;
    size_t valueOffset = 0;  // from the line's begin: the first character after '=' and blanks
};

Location Locate(const std::string& c, const std::vector<Line>& lines, std::string_view section,
                std::string_view key) {
    Location loc;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view text = Text(c, lines, i);
        std::string_view name;
        if (SectionHeader(text, name)) {
            if (loc.sectionFound) break;  // the first matching section alone counts
            if (EqualsNoCase(name, section)) {
                loc.sectionFound = true;
                loc.header = loc.lastNonBlank = i;
            }
            continue;
        }
        if (!loc.sectionFound) continue;
        if (!Trim(text).empty()) loc.lastNonBlank = i;
        std::string_view lineKey;
        size_t equals = 0;
        if (!loc.keyFound && KeyLine(text, lineKey, equals) && EqualsNoCase(lineKey, key)) {
            loc.keyFound = true;
            loc.keyLine = i;
            size_t offset =
                static_cast<size_t>(text.data() - (c.data() + lines[i].begin)) + equals + 1;
            while (lines[i].begin + offset < lines[i].end &&
                   (c[lines[i].begin + offset] == ' ' || c[lines[i].begin + offset] == '\t')) {
                ++offset;
            }
            loc.valueOffset = offset;
        }
    }
    return loc;
}

bool FindValue(const std::string& path, const std::string& section, const std::string& key,
               std::string& value) {
    std::string c;
    if (!ReadWholeFile(path, c)) return false;
    const std::vector<Line> lines = SplitLines(c);
    const Location loc = Locate(c, lines, section, key);
    if (!loc.keyFound) return false;
    const Line& line = lines[loc.keyLine];
    std::string_view v = Trim(std::string_view(c).substr(line.begin + loc.valueOffset,
                                                         line.end - line.begin - loc.valueOffset));
    // Like GetPrivateProfileString: matching quotes around the whole value are dropped.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    size_t chars = 0, cut = v.size();
    for (size_t i = 0; i < v.size(); ++i) {
        if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80 && ++chars > kMaxValueChars) {
            cut = i;
            break;
        }
    }
    value.assign(v.substr(0, cut));
    return true;
}

std::string LineEndingOf(const std::string& c) {
    const size_t nl = c.find('\n');
    return nl != std::string::npos && nl > 0 && c[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::string WithKey(const std::string& c, const std::string& section, const std::string& key,
                    std::string_view value) {
    const std::vector<Line> lines = SplitLines(c);
    const Location loc = Locate(c, lines, section, key);
    const std::string eol = LineEndingOf(c);
    std::string out;
    out.reserve(c.size() + key.size() + value.size() + section.size() + 8);
    if (loc.keyFound) {
        const Line& line = lines[loc.keyLine];
        out.append(c, 0, line.begin + loc.valueOffset);
        out.append(value);
        out.append(c, line.end, std::string::npos);
    } else if (loc.sectionFound) {
        const Line& after = lines[loc.lastNonBlank];
        out.append(c, 0, after.next);
        if (after.next == after.end) out += eol;  // the section's last line ends the file
        out += key;
        out += '=';
        out.append(value);
        out += eol;
        out.append(c, after.next, std::string::npos);
    } else {
        out = c;
        if (!out.empty() && out.back() != '\n') out += eol;
        out += '[';
        out += section;
        out += ']';
        out += eol;
        out += key;
        out += '=';
        out.append(value);
        out += eol;
    }
    return out;
}

enum class Replaced { Yes, NotAllowed, Failed };

bool PermissionRefused(int error) { return error == EACCES || error == EPERM; }

// Writes `content` to a temporary file beside `target` and renames it over `target`, so a crash
// leaves either the old file or the new one, never a torn one. The new file gets the old one's
// owner, group and mode; NotAllowed when the directory takes no new file or the owner cannot be
// given back (only root may give a file away), and then nothing has changed. With
// `ownerMayChange` the writer keeps the new file where the owner cannot be given back, and the
// group may write it, so that the next of the group can too.
Replaced ReplaceFile(const std::string& target, const std::string& content, const struct stat* old,
                     bool ownerMayChange) {
    namespace fs = std::filesystem;
    const fs::path targetPath(target);
    fs::path dir = targetPath.parent_path();
    if (dir.empty()) dir = ".";
    const std::string base = targetPath.filename().string();

    std::string temp;
    FileDescriptor file;
    for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
        temp = (dir / ("." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(gTempCounter.fetch_add(1))))
                   .string();
        file = FileDescriptor(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file.get() < 0 && errno != EEXIST) {
            return PermissionRefused(errno) ? Replaced::NotAllowed : Replaced::Failed;
        }
    }
    if (file.get() < 0) return Replaced::Failed;
    const int fd = file.get();

    Replaced result = Replaced::Yes;
    if (old != nullptr) {
        struct stat made {};
        if (::fstat(fd, &made) != 0) {
            result = Replaced::Failed;
        } else if ((made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
                   ::fchown(fd, old->st_uid, old->st_gid) != 0 &&
                   (!ownerMayChange ||
                    (made.st_gid != old->st_gid && ::fchown(fd, -1, old->st_gid) != 0))) {
            result = Replaced::NotAllowed;
        } else if (::fchmod(fd, (old->st_mode & 07777) | (ownerMayChange ? S_IWGRP : 0)) !=
                   0) {  // after fchown, which clears set-id
            result = Replaced::Failed;
        }
    }
    if (result == Replaced::Yes &&
        (!WriteAll(fd, content.data(), content.size()) || ::fsync(fd) != 0)) {
        result = Replaced::Failed;
    }
    if (file.Close() != 0 && result == Replaced::Yes) result = Replaced::Failed;
    if (result == Replaced::Yes && ::rename(temp.c_str(), target.c_str()) != 0) {
        // A sticky directory lets no one but the owner replace a file.
        result = PermissionRefused(errno) ? Replaced::NotAllowed : Replaced::Failed;
    }
    if (result != Replaced::Yes) {
        ::unlink(temp.c_str());
        return result;
    }
    FlushDirectory(dir.string());  // makes the rename itself durable
    return Replaced::Yes;
}

// Rewrites an existing file through its own inode, as the profile functions of the original
// platform do: the way that remains when the directory takes no new file. Only the bytes from
// the first change on are written, so a crash can tear no more than the changed line and the
// lines after it.
bool WriteInPlace(const std::string& target, const std::string& old, const std::string& content) {
    FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (file.get() < 0) return false;
    const int fd = file.get();
    const size_t same = static_cast<size_t>(
        std::mismatch(old.begin(), old.end(), content.begin(), content.end()).first - old.begin());
    size_t done = same;
    bool ok = true;
    while (ok && done < content.size()) {
        const ssize_t n =
            ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    if (ok) ok = ::ftruncate(fd, static_cast<off_t>(content.size())) == 0;
    if (ok) ok = ::fsync(fd) == 0;
    ok = file.Close() == 0 && ok;
    return ok;
}

}  // namespace

IniProfile::IniProfile(std::string path) : path_(std::move(path)) {}

std::string IniProfile::ReadString(const std::string& section, const std::string& key,
                                   const std::string& fallback) const {
    std::string value;
    return FindValue(path_, section, key, value) ? value : fallback;
}

int IniProfile::ReadInteger(const std::string& section, const std::string& key,
                            int fallback) const {
    std::string text;
    int value = 0;
    // "0x"/"0X" and Delphi's "$" are hexadecimal; out of the 32-bit range is not an integer.
    return FindValue(path_, section, key, text) && TryStrToInt(text, value) ? value : fallback;
}

bool IniProfile::ReadBool(const std::string& section, const std::string& key, bool fallback) const {
    return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

bool IniProfile::KeyExists(const std::string& section, const std::string& key) const {
    std::string value;
    return FindValue(path_, section, key, value);
}

void IniProfile::WriteString(const std::string& section, const std::string& key,
                             const std::string& value) {
    // A line break would end the line and could forge other keys; the value stops before it.
    const std::string_view line(value.data(), value.find_first_of("\r\n") == std::string::npos
                                                  ? value.size()
                                                  : value.find_first_of("\r\n"));
    const EIniFileException refused("Unable to write to " + path_);
    std::lock_guard lock(gWriteMutex);

    std::string target = path_;
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        const auto resolved = std::filesystem::canonical(target, ec);
        if (!ec) target = resolved.string();  // write through the link, keep the link itself
    }
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    std::string content;
    // A file another account left that this one may not write, in a folder where it may replace
    // it: the shared folder of a station's operators, where root's first start wrote the file.
    bool onlyReplaceable = false;
    if (exists) {
        if (!S_ISREG(st.st_mode)) throw refused;
        if (::access(target.c_str(), W_OK) != 0) {
            const std::string folder = std::filesystem::path(target).parent_path().string();
            if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0) throw refused;
            onlyReplaceable = true;
        }
        if (!ReadWholeFile(target, content)) throw refused;
    }
    const std::string updated = WithKey(content, section, key, line);
    switch (ReplaceFile(target, updated, exists ? &st : nullptr, onlyReplaceable)) {
        case Replaced::Yes:
            return;
        case Replaced::NotAllowed:
            // A file the operator may write in a folder he may not (the usual setup for an
            // installation directory) must still take its settings.
            if (exists && WriteInPlace(target, content, updated)) return;
            throw refused;
        case Replaced::Failed:
            throw refused;
    }
}

void IniProfile::WriteInteger(const std::string& section, const std::string& key, int value) {
    WriteString(section, key, std::to_string(value));
}

void IniProfile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

}  // namespace talvik
