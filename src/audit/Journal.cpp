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

#include "audit/SystemJournal.h"
#include "install/Installer.h"
#include "install/ZipArchive.h"
#include "platform/Files.h"
#include "platform/HttpClient.h"
#include "protocol/JsonAnswer.h"
#include "protocol/JsonWriter.h"
#include "signing/Manifest.h"

namespace talvik {

namespace {

constexpr const char* kNoJsonObject = "no JSON object";
constexpr const char* kCutOff = "the last line is cut off";

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw JournalError(what + " " + path + ": " + std::strerror(errno));
}

// What an append needs to know of the file before it: its size, how many lines it holds, its
// first line (which names the journal in the system journal) and its last (which the new line
// chains on from, without its line end).
struct Shape {
    off_t size = 0;
    std::size_t lines = 0;
    std::string first;
    std::string last;
    bool endsWithLine = true;
};

Shape ShapeOf(int fd, const std::string& path) {
    Shape shape;
    bool inFirst = true;
    std::string chunk(std::size_t{1} << 16, '\0');
    for (;;) {
        const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), shape.size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) Fail("cannot read the journal", path);
        if (got == 0) break;
        shape.size += got;
        std::string_view rest(chunk.data(), static_cast<std::size_t>(got));
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view piece = rest.substr(0, end);
            if (shape.endsWithLine) shape.last.clear();
            shape.last.append(piece);
            if (inFirst) shape.first.append(piece);
            if (end == std::string_view::npos) {
                shape.endsWithLine = false;
                break;
            }
            ++shape.lines;
            shape.endsWithLine = true;
            inFirst = false;
            rest.remove_prefix(end + 1);
        }
    }
    if (!shape.endsWithLine) ++shape.lines;
    return shape;
}

int FlushOf(int fd) { return ZipArchive::FileSystemCallsForTesting().flush(fd); }

// The system journal's priority for a line: what an operator watching it should notice.
int PriorityOf(const JournalLine& line) {
    constexpr int kError = 3;
    constexpr int kWarning = 4;
    constexpr int kNotice = 5;
    constexpr int kInfo = 6;
    const auto text = [&line](const std::string& name) -> std::string {
        for (const auto& [member, value] : line.texts) {
            if (member == name) return value;
        }
        return {};
    };
    const auto number = [&line](const std::string& name) -> long long {
        for (const auto& [member, value] : line.numbers) {
            if (member == name) return value;
        }
        return 0;
    };
    const std::string& event = line.event;
    if (event == "record" || event == "commit" || event == "root") return kNotice;
    if (event == "rollback") return text("result") == "выполнен" ? kNotice : kWarning;
    if (event == "verify")
        return number("missing") == 0 && number("changed") == 0 ? kNotice : kError;
    if (event == "file") {
        FillResultMessages();
        const std::string result = text("result");
        return result == resultMessages.at(resultUpdated) ||
                       result == resultMessages.at(resultAlreadyUpdated)
                   ? kInfo
                   : kWarning;
    }
    if (event == "outcome") {
        // "Нет доступных обновлений", a held version passed by or one installed already are no
        // failure; a version not installed or an answer refused is.
        const std::string result = text("result");
        if (result.find(" не установлено") != std::string::npos ||
            result.starts_with("Обновление отклонено")) {
            return kWarning;
        }
        if (result == "Обновление " + std::to_string(number("to")) + " установлено") return kNotice;
    }
    return kInfo;
}

// A line as a person reads it in journalctl: the event and its members, without the sums.
std::string MessageOf(const JournalLine& line) {
    std::string message = line.event;
    for (const auto& [name, value] : line.texts) {
        if (name == "md5" || name == "sha256" || name == "key") continue;
        message += " " + name + "=" + value;
    }
    for (const auto& [name, value] : line.numbers) {
        message += " " + name + "=" + std::to_string(value);
    }
    return message;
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

std::string UserName(unsigned uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

std::string CurrentUserName() { return UserName(::geteuid()); }

Journal::Journal(std::string path) : Journal(std::move(path), DefaultSystemJournal()) {}

Journal::Journal(std::string path, SystemJournal& system)
    : path_(std::move(path)), system_(&system) {}

void Journal::Append(const JournalLine& line) const {
    FileDescriptor file(
        ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0664));
    if (file.get() < 0) Fail("cannot open the journal", path_);
    if (::flock(file.get(), LOCK_EX) != 0) Fail("cannot lock the journal", path_);
    const Shape shape = ShapeOf(file.get(), path_);

    JsonWriter writer;
    writer.BeginObject()
        .Member("time", JournalTime())
        .Member("event", line.event)
        .Member("user", CurrentUserName());
    for (const auto& [name, value] : line.texts) writer.Member(name, value);
    for (const auto& [name, value] : line.numbers) writer.NumberMember(name, value);
    writer.Member("prev", shape.size == 0 ? std::string() : Sha256OfBytes(shape.last));
    const std::string own = writer.EndObject().Take();
    std::string text = own;
    // A line cut off by a crash stays a line of its own: it breaks the chain where it is.
    if (!shape.endsWithLine) text.insert(0, "\n");
    text += '\n';
    // A line that is not on the disk whole must not stay: a full disk would otherwise leave a
    // cut line that every later line has to chain on from.
    const auto cutBack = [&](const char* what) {
        const int error = errno;
        if (::ftruncate(file.get(), shape.size) == 0) FlushOf(file.get());
        errno = error;
        Fail(what, path_);
    };
    if (!WriteAll(file.get(), text.data(), text.size())) cutBack("cannot write the journal");
    if (FlushOf(file.get()) != 0) cutBack("cannot flush the journal");
    // The journal's first line: its name must outlast a crash of the system as the line does.
    if (shape.size == 0) {
        const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
        const FileDescriptor directory(
            ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.get() >= 0) FlushOf(directory.get());
    }

    AnchorMessage message;
    message.entry.journal = Sha256OfBytes(shape.size == 0 ? own : shape.first);
    message.entry.path = AnchoredPath(path_);
    message.entry.line = shape.lines + 1;
    message.entry.sha256 = Sha256OfBytes(own);
    message.event = line.event;
    message.message = MessageOf(line);
    message.priority = PriorityOf(line);
    system_->Send(message);
}

std::optional<std::string> JournalEntry::Get(const std::string& name) const {
    for (const auto& [member, value] : members) {
        if (member == name) return value;
    }
    return std::nullopt;
}

std::string ReadJournalText(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0 && errno == ENOENT) return {};
    if (file.get() < 0) Fail("cannot open the journal", path);
    if (::flock(file.get(), LOCK_SH) != 0) Fail("cannot lock the journal", path);
    std::string text;
    if (!ReadAll(file.get(), text)) Fail("cannot read the journal", path);
    return text;
}

std::vector<std::string_view> SplitJournalLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool ParseJournalLine(std::string_view line, JournalEntry& entry) {
    JsonAnswer parsed;
    try {
        if (!parsed.Parse(line) || !parsed.Root()->IsObject()) return false;
    } catch (const AnswerError&) {
        return false;  // longer than any line the journal writes
    }
    for (const auto& [name, value] : parsed.Root()->Members()) {
        entry.members.emplace_back(name, std::string(value.Text()));
    }
    return true;
}

JournalRead ReadJournal(const std::string& path) {
    const std::string text = ReadJournalText(path);
    const std::vector<std::string_view> lines = SplitJournalLines(text);
    JournalRead read;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        JournalEntry entry;
        entry.lineNumber = index + 1;
        if (!ParseJournalLine(lines[index], entry)) {
            read.damaged.push_back({entry.lineNumber, kNoJsonObject});
        } else if (index + 1 == lines.size() && text.back() != '\n') {
            // A whole object without its line end: the write that made it did not finish.
            read.damaged.push_back({entry.lineNumber, kCutOff});
        } else {
            read.entries.push_back(std::move(entry));
        }
    }
    return read;
}

JournalCheck CheckJournal(const std::string& path) {
    const std::string text = ReadJournalText(path);
    JournalCheck check;
    std::string expected;  // "prev" of the next line
    for (const std::string_view line : SplitJournalLines(text)) {
        ++check.lines;
        JournalEntry entry;
        std::string reason;
        if (!ParseJournalLine(line, entry)) {
            reason = kNoJsonObject;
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
        check.reason = kCutOff;
    }
    return check;
}

}  // namespace talvik
