#include "Repository.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "RepositoryManifests.h"
#include "platform/ConvertError.h"
#include "platform/DateTime.h"
#include "protocol/JsonWriter.h"

using talvik::DayOfTheWeek;
using talvik::EConvertError;
using talvik::EncodeDate;
using talvik::EncodeDateTime;
using talvik::IsValidUtf8;
using talvik::TDateTime;

namespace fs = std::filesystem;

namespace {

// The client keeps file sizes in 32 bits.
constexpr std::uintmax_t kMaxFileSize = (std::uintmax_t{2} << 30) - 1;

std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Canonical decimal only, so "7" and "007" can never name the same update twice.
bool ParseUpdateNumber(const std::string& name, std::int32_t& number) {
    if (name.empty() || name[0] < '1' || name[0] > '9') return false;
    const char* end = name.data() + name.size();
    const auto [stop, error] = std::from_chars(name.data(), end, number);
    return error == std::errc{} && stop == end;
}

bool ParseFixedDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool ParseDate(std::string_view text, UpdateDate& date) {
    // YYYY-MM-DD HH:MM:SS
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':') {
        return false;
    }
    UpdateDate d;
    if (!ParseFixedDigits(text, 0, 4, d.year) || !ParseFixedDigits(text, 5, 2, d.month) ||
        !ParseFixedDigits(text, 8, 2, d.day) || !ParseFixedDigits(text, 11, 2, d.hour) ||
        !ParseFixedDigits(text, 14, 2, d.minute) || !ParseFixedDigits(text, 17, 2, d.second)) {
        return false;
    }
    try {
        EncodeDateTime(d.year, d.month, d.day, d.hour, d.minute, d.second);
    } catch (const EConvertError&) {
        return false;
    }
    date = d;
    return true;
}

std::string Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
            out += text[i + 1] == 'n' ? '\n' : '\\';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RepositoryError(path.string() + ": cannot be read");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw RepositoryError(path.string() + ": cannot be read");
    return text;
}

}  // namespace

std::optional<std::string> ReadRepositoryFile(const fs::path& path) {
    std::error_code error;
    const fs::file_type type = fs::symlink_status(path, error).type();
    if (type == fs::file_type::not_found) return std::nullopt;
    if (type != fs::file_type::regular) {
        throw RepositoryError(path.string() + ": not a regular file");
    }
    return ReadText(path);
}

namespace {

std::vector<RepositoryFile> ScanFiles(const fs::path& folder) {
    std::vector<RepositoryFile> files;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    if (status.type() == fs::file_type::not_found) return files;
    if (status.type() != fs::file_type::directory) {
        throw RepositoryError(folder.string() + ": not a directory");
    }
    fs::recursive_directory_iterator it(folder, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        const fs::file_type type = it->symlink_status(error).type();
        if (error) break;
        if (type == fs::file_type::directory) continue;
        if (type != fs::file_type::regular) {
            throw RepositoryError(path.string() + ": not a regular file or directory");
        }
        std::string relative = path.lexically_relative(folder).generic_string();
        if (!IsValidUtf8(relative)) {
            throw RepositoryError(path.string() + ": the name is not UTF-8");
        }
        if (relative.find_first_of("^\\") != std::string::npos) {
            throw RepositoryError(path.string() +
                                  ": the name holds \"^\" or \"\\\", which the client takes for "
                                  "directory separators");
        }
        const std::uintmax_t size = it->file_size(error);
        if (error) break;
        if (size > kMaxFileSize) {
            throw RepositoryError(path.string() +
                                  ": 2 GiB or more, more than the server packs: it holds each "
                                  "archive in memory as text twice the archive's size");
        }
        files.push_back({std::move(relative), path});
    }
    if (error) throw RepositoryError(folder.string() + ": " + error.message());
    std::sort(files.begin(), files.end(), [](const RepositoryFile& a, const RepositoryFile& b) {
        return a.relativePath < b.relativePath;
    });
    return files;
}

}  // namespace

void ParseMeta(std::string_view text, const std::string& origin, Update& update) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    bool haveDate = false;
    bool haveDescription = false;
    int lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string where = origin + ", line " + std::to_string(lineNumber) + ": ";
        if (Trim(line).empty() || Trim(line).starts_with('#')) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) throw RepositoryError(where + "expected key=value");
        const std::string_view key = Trim(line.substr(0, equals));
        const std::string_view value = Trim(line.substr(equals + 1));
        if (key == "date") {
            if (haveDate) throw RepositoryError(where + "a second date");
            if (!ParseDate(value, update.date)) {
                throw RepositoryError(where + "the date is not a valid YYYY-MM-DD HH:MM:SS");
            }
            haveDate = true;
        } else if (key == "description") {
            if (haveDescription) throw RepositoryError(where + "a second description");
            if (!IsValidUtf8(value)) throw RepositoryError(where + "the description is not UTF-8");
            update.description = Unescape(value);
            haveDescription = true;
        } else {
            throw RepositoryError(where + "unknown key \"" + std::string(key) + "\"");
        }
    }
    if (!haveDate) throw RepositoryError(origin + ": no date");
}

std::string FormatUpdateDate(const UpdateDate& date, const std::string& pattern) {
    std::tm tm{};
    tm.tm_year = date.year - 1900;
    tm.tm_mon = date.month - 1;
    tm.tm_mday = date.day;
    tm.tm_hour = date.hour;
    tm.tm_min = date.minute;
    tm.tm_sec = date.second;
    const TDateTime day = EncodeDate(date.year, date.month, date.day);
    tm.tm_wday = DayOfTheWeek(day) % 7;
    tm.tm_yday = static_cast<int>(day - EncodeDate(date.year, 1, 1));
    // strftime cannot tell a full buffer from an empty result; a pattern this long is a mistake.
    std::string out(4096, '\0');
    out.resize(std::strftime(out.data(), out.size(), pattern.c_str(), &tm));
    return out;
}

Repository Repository::Scan(const fs::path& root,
                            const std::function<void(const std::string&)>& warn,
                            Manifests manifests) {
    std::error_code error;
    if (!fs::is_directory(root, error)) {
        throw RepositoryError(root.string() + ": no such directory");
    }
    auto updates = std::make_shared<std::vector<Update>>();
    fs::directory_iterator it(root, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        Update update;
        if (!ParseUpdateNumber(name, update.number) || !it->is_directory(error)) {
            // Hidden entries (".git", the demo's marker) are expected company, not mistakes.
            if (warn && !name.starts_with('.')) warn("ignored: " + it->path().string());
            continue;
        }
        const fs::path meta = it->path() / "meta";
        if (!fs::is_regular_file(meta, error)) throw RepositoryError(meta.string() + ": missing");
        ParseMeta(ReadText(meta), meta.string(), update);
        update.files = ScanFiles(it->path() / "files");
        updates->push_back(std::move(update));
    }
    if (error) throw RepositoryError(root.string() + ": " + error.message());
    std::sort(updates->begin(), updates->end(),
              [](const Update& a, const Update& b) { return a.number < b.number; });
    if (manifests == Manifests::Check) {
        // The manifest of a version lists the files of every update before it too, so each is
        // checked against all of them, in order.
        VersionManifests versions;
        for (Update& update : *updates) {
            versions.Add(update);
            ReadManifest(root / std::to_string(update.number), update, versions, warn);
        }
    }
    Repository repository;
    repository.updates_ = std::move(updates);
    return repository;
}

const Update* Repository::Find(std::int32_t number) const {
    const auto it =
        std::lower_bound(updates_->begin(), updates_->end(), number,
                         [](const Update& update, std::int32_t n) { return update.number < n; });
    return it != updates_->end() && it->number == number ? &*it : nullptr;
}

const Update* Repository::Latest() const { return updates_->empty() ? nullptr : &updates_->back(); }

std::shared_ptr<const std::vector<VersionFile>> Repository::FilesOfRange(std::int64_t after,
                                                                         std::int64_t upTo) const {
    const std::vector<Update>& all = *updates_;
    const auto first =
        std::upper_bound(all.begin(), all.end(), after,
                         [](std::int64_t n, const Update& u) { return n < u.number; });
    auto last = std::upper_bound(all.begin(), all.end(), upTo,
                                 [](std::int64_t n, const Update& u) { return n < u.number; });
    if (last < first) last = first;
    const std::pair key{static_cast<std::size_t>(first - all.begin()),
                        static_cast<std::size_t>(last - all.begin())};

    std::lock_guard guard(ranges_->lock);
    auto& cached = ranges_->lists[key];
    if (!cached) {
        // Newest update first, so the first time a path is seen is the version that counts.
        std::map<std::string_view, VersionFile> newest;
        for (auto u = std::make_reverse_iterator(last); u != std::make_reverse_iterator(first);
             ++u) {
            for (const RepositoryFile& file : u->files) {
                newest.try_emplace(file.relativePath, VersionFile{&*u, &file});
            }
        }
        auto list = std::make_shared<std::vector<VersionFile>>();
        list->reserve(newest.size());
        for (const auto& [path, versionFile] : newest) list->push_back(versionFile);
        cached = std::move(list);
    }
    return cached;
}
