#pragma once

// Helpers of the reference server's tests: a scratch directory, a repository model that writes
// itself to disk and knows what every range must contain, HTTP posts and zip reading.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Utf8Locale.h"
#include "protocol/JsonAnswer.h"

namespace talvik {

namespace e2e {

class TempDirectory {
  public:
    TempDirectory() {
        std::string pattern = std::filesystem::temp_directory_path() / "talvik-server-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, std::string_view contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// What a repository holds, written to disk by Write(). Files by "/"-separated path; std::map
// orders them byte by byte, the order the server promises.
struct RepositoryModel {
    struct UpdateModel {
        std::string date;             // as in the meta file
        std::string dateText;         // as the server sends it by default
        std::string metaDescription;  // as in the meta file
        std::string description;      // as the client reads it
        std::map<std::string, std::string> files;
    };
    std::map<int, UpdateModel> updates;

    void Write(const std::filesystem::path& root) const {
        for (const auto& [number, update] : updates) {
            const auto folder = root / std::to_string(number);
            WriteFile(folder / "meta",
                      "date=" + update.date + "\ndescription=" + update.metaDescription + "\n");
            std::filesystem::create_directories(folder / "files");
            for (const auto& [path, contents] : update.files) {
                WriteFile(folder / "files" / path, contents);
            }
        }
    }

    // Every file of the updates above `after` up to `upTo`, from the newest update holding it.
    std::map<std::string, std::string> Range(int after, int upTo) const {
        std::map<std::string, std::string> files;
        for (const auto& [number, update] : updates) {
            if (number <= after || number > upTo) continue;
            for (const auto& [path, contents] : update.files) files[path] = contents;
        }
        return files;
    }
};

struct HttpAnswer {
    int status = 0;
    std::string body;
    std::string contentType;
};

inline HttpAnswer Post(int port, const std::string& body) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    const auto result = client.Post("/update/", body, "application/json");
    if (!result) throw std::runtime_error("no answer: " + httplib::to_string(result.error()));
    return {result->status, result->body, result->get_header_value("Content-Type")};
}

// A parsed answer that keeps its text alive for the views into it.
class Parsed {
  public:
    explicit Parsed(std::string text) : text_(std::move(text)) { ok_ = json_.Parse(text_); }
    bool ok() const { return ok_ && json_.Root() != nullptr; }
    const JsonValue& root() const { return *json_.Root(); }
    // The text of a member, or "<missing>".
    std::string operator[](std::string_view name) const {
        const JsonValue* value = ok() ? root().Get(name) : nullptr;
        return value ? std::string(value->Text()) : std::string("<missing>");
    }
    bool Has(std::string_view name) const { return ok() && root().Get(name) != nullptr; }

  private:
    std::string text_;
    JsonAnswer json_;
    bool ok_ = false;
};

// Entries of a zip archive: name and contents, in archive order. Reads the zip format only, as
// the client does, and like the client takes a warning for a failure. Throws when the bytes are
// not a cleanly readable archive.
inline std::vector<std::pair<std::string, std::string>> Unzip(const void* data, std::size_t size) {
    const Utf8Locale utf8Names;
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                  &archive_read_free);
    archive_read_support_format_zip(reader.get());
    archive_read_set_options(reader.get(), "zip:hdrcharset=UTF-8");
    if (archive_read_open_memory(reader.get(), data, size) != ARCHIVE_OK) {
        throw std::runtime_error("not a zip archive");
    }
    std::vector<std::pair<std::string, std::string>> entries;
    archive_entry* entry = nullptr;
    int result = ARCHIVE_OK;
    while ((result = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname_utf8(entry);
        std::string contents;
        char buffer[65536];
        la_ssize_t n = 0;
        while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) {
            contents.append(buffer, static_cast<std::size_t>(n));
        }
        if (n < 0) throw std::runtime_error(archive_error_string(reader.get()));
        entries.emplace_back(name ? name : "", std::move(contents));
    }
    if (result != ARCHIVE_EOF) throw std::runtime_error(archive_error_string(reader.get()));
    return entries;
}

// Request bodies as the client writes them, for the kinds that take numbers.
inline std::string Kind(int kind) { return "{\"requestKey\":\"" + std::to_string(kind) + "\"}"; }

inline std::string FileRequest(int kind, int version, int index) {
    return "{\"requestKey\":\"" + std::to_string(kind) + "\",\"idVersion\":\"" +
           std::to_string(version) + "\",\"IndexFile\":\"" + std::to_string(index) + "\"}";
}

inline std::string RangeRequest(int start, int end) {
    return "{\"requestKey\":\"7\",\"StartVersion\":\"" + std::to_string(start) +
           "\",\"EndVersion\":\"" + std::to_string(end) + "\"}";
}

inline std::string RangeFileRequest(int start, int end, int index) {
    return "{\"requestKey\":\"8\",\"StartVersion\":\"" + std::to_string(start) +
           "\",\"EndVersion\":\"" + std::to_string(end) + "\",\"IndexFile\":\"" +
           std::to_string(index) + "\"}";
}

}  // namespace e2e

}  // namespace talvik
