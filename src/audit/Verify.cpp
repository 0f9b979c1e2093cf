#include "audit/Verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "audit/Journal.h"
#include "install/Installer.h"
#include "platform/Files.h"

namespace talvik {

std::optional<std::string> InstalledPath(const std::string& directory, const std::string& nameApp) {
    if (nameApp.empty() || nameApp.front() == '\\' || nameApp.front() == '/' ||
        nameApp.back() == '\\' || nameApp.back() == '/' ||
        nameApp.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::string relative = nameApp;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    for (std::size_t start = 0;;) {
        const std::size_t end = relative.find('/', start);
        if (relative.compare(start, end == std::string::npos ? std::string::npos : end - start,
                             "..") == 0) {
            return std::nullopt;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return directory + "/" + relative;
}

std::optional<FileState> ReadFileState(const std::string& path) {
    // Without O_NONBLOCK a FIFO put in the file's place would block the open itself.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    FileState state;
    constexpr std::size_t kBuffer = 1 << 16;
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBuffer);
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.get(), kBuffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        state.size += static_cast<std::uint64_t>(got);
        if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(got)) != 1) {
            return std::nullopt;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        state.sha256 += kHex[digest[i] >> 4];
        state.sha256 += kHex[digest[i] & 0x0f];
    }
    return state;
}

namespace {

// The "file" lines that stand for what is installed now, by nameApp.
std::map<std::string, const JournalEntry*> InstalledFiles(const std::vector<JournalEntry>& lines) {
    FillResultMessages();
    const std::string updated = resultMessages.at(resultUpdated);
    const std::string current = resultMessages.at(resultAlreadyUpdated);
    std::map<std::string, const JournalEntry*> installed;
    // Walked from the end: a rollback seen so far came later than every line still ahead.
    std::vector<std::string> undone;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const std::string event = line->Event();
        if (event == "rollback") {
            if (line->Get("result") == "выполнен") undone.push_back(line->Get("from").value_or(""));
            continue;
        }
        if (event != "file") continue;
        const std::optional<std::string> nameApp = line->Get("nameApp");
        const std::string result = line->Get("result").value_or("");
        if (!nameApp || installed.contains(*nameApp) || (result != updated && result != current)) {
            continue;
        }
        const std::string to = line->Get("to").value_or("");
        if (std::find(undone.begin(), undone.end(), to) != undone.end()) continue;
        installed.emplace(*nameApp, &*line);
    }
    return installed;
}

}  // namespace

Verification VerifyInstallation(const std::string& journalPath,
                                const std::string& installationDirectory) {
    const std::vector<JournalEntry> lines = ReadJournal(journalPath);
    Verification verification;
    for (const auto& [nameApp, line] : InstalledFiles(lines)) {
        ++verification.checked;
        const std::optional<std::string> path = InstalledPath(installationDirectory, nameApp);
        const std::optional<FileState> state = path ? ReadFileState(*path) : std::nullopt;
        if (!state) {
            ++verification.missing;
            verification.differences.push_back({nameApp, true, {}});
            continue;
        }
        std::string why;
        const std::optional<std::string> size = line->Get("size");
        if (size && *size != std::to_string(state->size)) {
            why = "size " + std::to_string(state->size) + " bytes, installed " + *size;
        } else if (const std::optional<std::string> sha256 = line->Get("sha256");
                   sha256 && *sha256 != state->sha256) {
            why = "SHA-256 differs from the installed file's";
        }
        if (!why.empty()) {
            ++verification.changed;
            verification.differences.push_back({nameApp, false, why});
        }
    }
    try {
        Journal(journalPath)
            .Append(JournalLine("verify")
                        .Number("checked", static_cast<long long>(verification.checked))
                        .Number("missing", static_cast<long long>(verification.missing))
                        .Number("changed", static_cast<long long>(verification.changed)));
    } catch (const JournalError& e) {
        verification.journalError = e.what();
    }
    return verification;
}

}  // namespace talvik
