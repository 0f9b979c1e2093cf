#include "audit/Journal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/Files.h"
#include "protocol/JsonAnswer.h"
#include "protocol/JsonWriter.h"
#include "signing/Manifest.h"

namespace talvik {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw JournalError(what + " " + path + ": " + std::strerror(errno));
}

// The last line of the file (without its line end, if it has one) and whether the file ends with
// a line end. Lines are short, so only the tail is read.
std::pair<std::string, bool> LastLine(int fd, const std::string& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) Fail("cannot examine the journal", path);
    off_t end = info.st_size;
    if (end == 0) return {{}, true};
    std::string tail;
    constexpr off_t kStep = 64 * 1024;
    for (off_t start = end;;) {
        const off_t from = start > kStep ? start - kStep : 0;
        std::string chunk(static_cast<std::size_t>(start - from), '\0');
        if (::pread(fd, chunk.data(), chunk.size(), from) != static_cast<ssize_t>(chunk.size())) {
            Fail("cannot read the journal", path);
        }
        tail.insert(0, chunk);
        start = from;
        const bool endsWithLine = tail.back() == '\n';
        const std::size_t lastEnd = endsWithLine ? tail.size() - 1 : tail.size();
        const std::size_t previous = tail.rfind('\n', lastEnd == 0 ? 0 : lastEnd - 1);
        if (previous != std::string::npos && previous < lastEnd) {
            return {tail.substr(previous + 1, lastEnd - previous - 1), endsWithLine};
        }
        if (from == 0) return {tail.substr(0, lastEnd), endsWithLine};
    }
}

}  // namespace

std::string JournalBeside(const std::string& settingsFile) {
    return (std::filesystem::path(settingsFile).parent_path() / kJournalFileName).string();
}

std::string JournalTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    // %z gives +0300; ISO 8601 in its extended form wants +03:00.
    std::string time(text);
    if (time.size() >= 5) time.insert(time.size() - 2, ":");
    return time;
}

std::string CurrentUserName() {
    const uid_t uid = ::geteuid();
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

void Journal::Append(const JournalLine& line) const {
    FileDescriptor file(
        ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0664));
    if (file.get() < 0) Fail("cannot open the journal", path_);
    if (::flock(file.get(), LOCK_EX) != 0) Fail("cannot lock the journal", path_);
    const auto [last, endsWithLine] = LastLine(file.get(), path_);

    JsonWriter writer;
    writer.BeginObject()
        .Member("time", JournalTime())
        .Member("event", line.event)
        .Member("user", CurrentUserName());
    for (const auto& [name, value] : line.texts) writer.Member(name, value);
    for (const auto& [name, value] : line.numbers) writer.NumberMember(name, value);
    writer.Member("prev", last.empty() && endsWithLine ? std::string() : Sha256OfBytes(last));
    std::string text = writer.EndObject().Take();
    // A line cut off by a crash stays a line of its own: it breaks the chain where it is.
    if (!endsWithLine) text.insert(0, "\n");
    text += '\n';
    if (!WriteAll(file.get(), text.data(), text.size())) Fail("cannot write the journal", path_);
    if (::fsync(file.get()) != 0) Fail("cannot flush the journal", path_);
}

std::optional<std::string> JournalEntry::Get(const std::string& name) const {
    for (const auto& [member, value] : members) {
        if (member == name) return value;
    }
    return std::nullopt;
}

namespace {

// A journal not written yet reads as empty.
std::string ReadWhole(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0 && errno == ENOENT) return {};
    if (file.get() < 0) Fail("cannot open the journal", path);
    std::string text;
    if (!ReadAll(file.get(), text)) Fail("cannot read the journal", path);
    return text;
}

// Splits at line ends; a last line without one is a line too.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool ParseLine(std::string_view line, JournalEntry& entry) {
    JsonAnswer parsed;
    if (!parsed.Parse(line) || !parsed.Root()->IsObject()) return false;
    for (const auto& [name, value] : parsed.Root()->Members()) {
        entry.members.emplace_back(name, std::string(value.Text()));
    }
    return true;
}

}  // namespace

std::vector<JournalEntry> ReadJournal(const std::string& path) {
    const std::string text = ReadWhole(path);
    std::vector<JournalEntry> entries;
    std::size_t number = 0;
    for (const std::string_view line : Lines(text)) {
        JournalEntry entry;
        entry.lineNumber = ++number;
        if (!ParseLine(line, entry)) {
            throw JournalError("line " + std::to_string(number) + " of the journal " + path +
                               " is no JSON object");
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

JournalCheck CheckJournal(const std::string& path) {
    const std::string text = ReadWhole(path);
    JournalCheck check;
    std::string expected;  // "prev" of the next line
    for (const std::string_view line : Lines(text)) {
        ++check.lines;
        JournalEntry entry;
        std::string reason;
        if (!ParseLine(line, entry)) {
            reason = "no JSON object";
        } else if (const std::optional<std::string> prev = entry.Get("prev"); !prev) {
            reason = "no \"prev\"";
        } else if (*prev != expected) {
            reason = "\"prev\" is not the SHA-256 of the line before it";
        }
        if (!reason.empty() && check.intact) {
            check.intact = false;
            check.firstBadLine = check.lines;
            check.reason = reason;
        }
        expected = Sha256OfBytes(line);
    }
    if (check.intact && !text.empty() && text.back() != '\n') {
        check.intact = false;
        check.firstBadLine = check.lines;
        check.reason = "the last line is cut off";
    }
    return check;
}

}  // namespace talvik
