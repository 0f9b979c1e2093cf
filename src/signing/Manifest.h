#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvik {

// One file of an update as the maker signed it.
struct ManifestFile {
    // SHA-256 of the content as installed, lowercase hexadecimal.
    std::string sha256;
    std::uint64_t size = 0;
    // Exactly the "nameApp" text the server sends: levels joined with "^".
    std::string nameApp;

    bool operator==(const ManifestFile&) const = default;
};

// The list of files of one update. Its text is what the maker signs:
//
//   talvik-manifest 1
//   version N
//   file <sha256> <size> <nameApp>      one line per file, sorted by nameApp byte by byte
//
// UTF-8, every line ended by LF, nothing else. There is exactly one text for each manifest, so
// the text a server writes and the text a maker signed can be compared byte for byte.
struct Manifest {
    std::int32_t version = 0;
    std::vector<ManifestFile> files;

    // The line of `nameApp` compared byte for byte, or null when the update has no such file.
    const ManifestFile* Find(std::string_view nameApp) const;

    bool operator==(const Manifest&) const = default;
};

// Reads a manifest text and refuses anything that is not exactly the format above: `error` then
// says, in Russian, which line is wrong and why.
std::optional<Manifest> ParseManifest(std::string_view text, std::string& error);

// The manifest's text, files sorted by nameApp. The same manifest always gives the same bytes.
// Throws std::invalid_argument for a manifest that has no text: a negative version, a SHA-256
// that is not 64 lowercase hexadecimal digits, an empty name, a name with a control character or
// invalid UTF-8, or a name listed twice.
std::string WriteManifest(const Manifest& manifest);

// SHA-256 in lowercase hexadecimal.
std::string Sha256OfBytes(std::string_view bytes);
// SHA-256 of a regular file read to its end; empty when the file cannot be read.
std::string Sha256OfFile(const std::string& path);

}  // namespace talvik
