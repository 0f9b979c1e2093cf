/*
 * Collects archive entries through chained calls and turns them into zip bytes only when the
 * archive is built. Each entry method just records what was asked for. Building is const and makes
 * its own libarchive writer, which hands finished bytes to a callback that appends them to the
 * result, so one builder can produce several archives. The mode patcher works afterwards on
 * finished bytes, walking from the end record to the central directory. Failures come out as
 * std::runtime_error, with libarchive's own text where it has one.
 */
#pragma once

// Builds zip archives in memory with libarchive's writer, so tests make exactly the archive they
// need instead of carrying binary fixtures.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"

namespace talvik {

class ZipBuilder {
  public:
    enum class Method { Deflate, Store };

    ZipBuilder& File(std::string name, std::string data, Method method = Method::Deflate) {
        entries_.push_back({std::move(name), std::move(data), AE_IFREG, {}, method});
        return *this;
    }
    ZipBuilder& Directory(std::string name) {
        entries_.push_back({std::move(name), {}, AE_IFDIR, {}, Method::Store});
        return *this;
    }
    ZipBuilder& Symlink(std::string name, std::string target) {
        entries_.push_back({std::move(name), {}, AE_IFLNK, std::move(target), Method::Store});
        return *this;
    }

    // The zip writer keeps no link target, so this shows what becomes of a hard link entry.
    ZipBuilder& Hardlink(std::string name, std::string target) {
        entries_.push_back({std::move(name), {}, AE_IFREG, std::move(target), Method::Store});
        return *this;
    }

    Bytes Build() const {
        std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                       &archive_write_free);
        // The writer gets the address of this buffer as its client pointer, and Append fills it.
        Bytes out;
        Check(writer.get(), archive_write_set_format_zip(writer.get()));
        // A last block size of 1 stops libarchive from padding the output to a whole block, so no
        // filler follows the end record.
        Check(writer.get(), archive_write_set_bytes_in_last_block(writer.get(), 1));
        Check(writer.get(),
              archive_write_open2(writer.get(), &out, nullptr, &Append, nullptr, nullptr));
        for (const Entry& e : entries_) {
            // Chosen per entry; the format option is accepted only before the first header.
            Check(writer.get(), e.method == Method::Store
                                    ? archive_write_zip_set_compression_store(writer.get())
                                    : archive_write_zip_set_compression_deflate(writer.get()));
            std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(
                archive_entry_new(), &archive_entry_free);
            archive_entry_set_pathname_utf8(entry.get(), e.name.c_str());
            archive_entry_set_filetype(entry.get(), e.type);
            archive_entry_set_perm(entry.get(), e.type == AE_IFDIR ? 0755 : 0644);
            // The size must be set before the header is written, because the writer takes it as
            // the limit for the data that follows.
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
            if (e.type == AE_IFLNK) archive_entry_set_symlink_utf8(entry.get(), e.link.c_str());
            // File leaves the link empty, so a regular entry with a link can only have come from
            // Hardlink.
            if (e.type == AE_IFREG && !e.link.empty()) {
                archive_entry_set_hardlink_utf8(entry.get(), e.link.c_str());
            }
            Check(writer.get(), archive_write_header(writer.get(), entry.get()));
            // archive_write_data returns a byte count instead of ARCHIVE_OK, so Check cannot judge
            // it; a short count is treated as a failure, like a negative one.
            if (!e.data.empty() && archive_write_data(writer.get(), e.data.data(), e.data.size()) !=
                                       static_cast<la_ssize_t>(e.data.size())) {
                throw std::runtime_error(archive_error_string(writer.get()));
            }
        }
        // Closing writes the central directory and flushes what is still buffered, so it must come
        // before the buffer is returned.
        Check(writer.get(), archive_write_close(writer.get()));
        return out;
    }

    // Rewrites the Unix file type and permissions that the central directory records for entry
    // `index`, to make entries the writer refuses to produce (FIFOs, devices).
    static void SetUnixMode(Bytes& zip, std::size_t index, std::uint32_t mode) {
        constexpr std::size_t kEndRecordSize = 22;
        if (zip.size() < kEndRecordSize) throw std::runtime_error("not a zip archive");
        std::size_t end = zip.size() - kEndRecordSize;
        // Searches backwards for the end record's signature, starting where the record lies if the
        // archive has no comment. The start is 22 bytes before the end, so the four-byte read
        // stays in range.
        while (Read32(zip, end) != 0x06054b50) {
            if (end == 0) throw std::runtime_error("no end of central directory");
            --end;
        }
        // Offset 16 of the end record holds the position of the first central directory header.
        std::size_t at = Read32(zip, end + 16);
        for (std::size_t i = 0;; ++i) {
            // Stepping past the last entry lands on a different signature, which is how an index
            // that is too large is noticed.
            if (Read32(zip, at) != 0x02014b50) throw std::runtime_error("no such entry");
            if (i == index) {
                // The upper 16 bits hold the Unix mode and the lower 16 are kept. Mode 0010644, a
                // FIFO, is 0x11A4 and becomes 0x11A40000 plus the old low half.
                const std::uint32_t attributes = (mode << 16) | (Read32(zip, at + 38) & 0xFFFF);
                std::memcpy(&zip[at + 38], &attributes, 4);
                return;
            }
            // A central header is 46 fixed bytes followed by name, extra field and comment. With a
            // 5-byte name, a 24-byte extra field and no comment, the next header is 75 bytes
            // further on.
            at += 46 + Read16(zip, at + 28) + Read16(zip, at + 30) + Read16(zip, at + 32);
        }
    }

  private:
    struct Entry {
        std::string name;
        std::string data;
        int type;
        std::string link;
        Method method;
    };

    // Anything but ARCHIVE_OK throws, warnings included, so a test never goes on with an archive
    // that differs from its request. The error text may be null, hence the fallback.
    static void Check(archive* writer, int result) {
        if (result != ARCHIVE_OK) {
            const char* text = archive_error_string(writer);
            throw std::runtime_error(text ? text : "libarchive writer failed");
        }
    }
    // Returning the full size tells libarchive that the whole block was taken.
    static la_ssize_t Append(archive*, void* client, const void* data, std::size_t size) {
        auto* out = static_cast<Bytes*>(client);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out->insert(out->end(), bytes, bytes + size);
        return static_cast<la_ssize_t>(size);
    }
    // Zip fields are little-endian, like every machine these tests run on.
    static std::uint32_t Read32(const Bytes& zip, std::size_t at) {
        if (at + 4 > zip.size()) throw std::runtime_error("zip field out of range");
        std::uint32_t value = 0;
        std::memcpy(&value, zip.data() + at, 4);
        return value;
    }
    // Returns std::size_t so that the header lengths add up to an offset without narrowing.
    static std::size_t Read16(const Bytes& zip, std::size_t at) {
        if (at + 2 > zip.size()) throw std::runtime_error("zip field out of range");
        std::uint16_t value = 0;
        std::memcpy(&value, zip.data() + at, 2);
        return value;
    }

    std::vector<Entry> entries_;
};

}  // namespace talvik
