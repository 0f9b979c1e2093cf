#pragma once

// Zip archives whose output is far larger than themselves, built without compressing that output:
// one megabyte of zeros is deflated once with a full flush (which makes it a self-contained,
// byte-aligned piece of a deflate stream) and repeated, so gigabytes of output cost a few
// megabytes of archive and a few milliseconds.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Bytes.h"

namespace talvik {

class ZipBomb {
  public:
    // `entries` files named b0, b1, ... (the first `firstName` when given) of `entryMiB` MiB of
    // zeros each. With `honest` false the headers declare 1 KiB per entry, as an archive would
    // that hides its size.
    static Bytes Build(int entries, std::uint32_t entryMiB, bool honest = true,
                       const std::string& firstName = {}) {
        const Piece piece = DeflatedMiB();
        std::uint32_t crc = 0;
        for (std::uint32_t i = 0; i < entryMiB; ++i) {
            crc = static_cast<std::uint32_t>(crc32_combine(crc, piece.crc, kMiB));
        }
        const std::uint64_t compressed =
            std::uint64_t{piece.data.size()} * entryMiB + piece.end.size();
        const std::uint64_t size = honest ? std::uint64_t{entryMiB} * kMiB : 1024;
        if (compressed > 0xFFFFFFFFu || size > 0xFFFFFFFFu) {
            throw std::runtime_error("ZipBomb: entries must stay below 4 GiB");
        }

        Bytes zip;
        Bytes central;
        for (int e = 0; e < entries; ++e) {
            const std::string name =
                e == 0 && !firstName.empty() ? firstName : "b" + std::to_string(e);
            const auto offset = static_cast<std::uint32_t>(zip.size());
            Put32(zip, 0x04034b50);
            Common(zip, crc, static_cast<std::uint32_t>(compressed),
                   static_cast<std::uint32_t>(size), name);
            Put16(zip, 0);  // extra field length
            zip.insert(zip.end(), name.begin(), name.end());
            for (std::uint32_t i = 0; i < entryMiB; ++i) {
                zip.insert(zip.end(), piece.data.begin(), piece.data.end());
            }
            zip.insert(zip.end(), piece.end.begin(), piece.end.end());

            Put32(central, 0x02014b50);
            Put16(central, 0x031E);  // made on Unix, zip 3.0
            Common(central, crc, static_cast<std::uint32_t>(compressed),
                   static_cast<std::uint32_t>(size), name);
            Put16(central, 0);               // extra field length
            Put16(central, 0);               // comment length
            Put16(central, 0);               // disk
            Put16(central, 0);               // internal attributes
            Put32(central, 0100644u << 16);  // regular file, rw-r--r--
            Put32(central, offset);
            central.insert(central.end(), name.begin(), name.end());
        }
        const auto centralOffset = static_cast<std::uint32_t>(zip.size());
        zip.insert(zip.end(), central.begin(), central.end());
        Put32(zip, 0x06054b50);
        Put16(zip, 0);
        Put16(zip, 0);
        Put16(zip, static_cast<std::uint16_t>(entries));
        Put16(zip, static_cast<std::uint16_t>(entries));
        Put32(zip, static_cast<std::uint32_t>(central.size()));
        Put32(zip, centralOffset);
        Put16(zip, 0);
        return zip;
    }

    // The start of an entry `name` whose deflate stream is nothing but `blocks` empty stored
    // blocks, none of them the last: it writes nothing and does not end, however long it goes on.
    // Its sizes are left to a data descriptor that never comes.
    static Bytes EmptyBlocks(const std::string& name, std::size_t blocks) {
        Bytes zip;
        Put32(zip, 0x04034b50);
        Put16(zip, 20);      // version needed
        Put16(zip, 0x0008);  // sizes in a data descriptor after the data
        Put16(zip, 8);       // deflate
        Put16(zip, 0);       // time
        Put16(zip, 0x21);    // 1980-01-01
        Put32(zip, 0);       // CRC-32
        Put32(zip, 0);       // compressed size
        Put32(zip, 0);       // size
        Put16(zip, static_cast<std::uint16_t>(name.size()));
        Put16(zip, 0);  // extra field length
        zip.insert(zip.end(), name.begin(), name.end());
        // Not the last block, stored; the rest of its byte, then a length of 0 and its complement.
        static constexpr std::uint8_t kEmpty[] = {0x00, 0x00, 0x00, 0xFF, 0xFF};
        for (std::size_t i = 0; i < blocks; ++i) zip.insert(zip.end(), kEmpty, kEmpty + 5);
        return zip;
    }

  private:
    static constexpr std::uint32_t kMiB = 1u << 20;

    struct Piece {
        std::vector<std::uint8_t> data;  // one MiB of zeros, deflated, ending in a full flush
        std::vector<std::uint8_t> end;   // the final empty block that closes the stream
        std::uint32_t crc = 0;           // CRC-32 of one MiB of zeros
    };

    static Piece DeflatedMiB() {
        std::vector<std::uint8_t> zeros(kMiB, 0);
        Piece piece;
        piece.crc = static_cast<std::uint32_t>(crc32(0, zeros.data(), kMiB));
        z_stream z{};
        if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("ZipBomb: deflateInit2 failed");
        }
        std::vector<std::uint8_t> out(kMiB);
        z.next_in = zeros.data();
        z.avail_in = kMiB;
        z.next_out = out.data();
        z.avail_out = kMiB;
        deflate(&z, Z_FULL_FLUSH);
        piece.data.assign(out.data(), out.data() + (kMiB - z.avail_out));
        const std::size_t before = kMiB - z.avail_out;
        deflate(&z, Z_FINISH);
        piece.end.assign(out.data() + before, out.data() + (kMiB - z.avail_out));
        deflateEnd(&z);
        return piece;
    }

    // The fields local and central headers share, from "version needed" to the name's length.
    static void Common(Bytes& out, std::uint32_t crc, std::uint32_t compressed, std::uint32_t size,
                       const std::string& name) {
        Put16(out, 20);    // version needed
        Put16(out, 0);     // flags
        Put16(out, 8);     // deflate
        Put16(out, 0);     // time
        Put16(out, 0x21);  // 1980-01-01
        Put32(out, crc);
        Put32(out, compressed);
        Put32(out, size);
        Put16(out, static_cast<std::uint16_t>(name.size()));
    }
    static void Put16(Bytes& out, std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    static void Put32(Bytes& out, std::uint32_t v) {
        Put16(out, static_cast<std::uint16_t>(v));
        Put16(out, static_cast<std::uint16_t>(v >> 16));
    }
};

}  // namespace talvik
