#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvik {

// The one product whose manifests this client takes.
inline constexpr std::string_view kManifestProduct = "talvik";

// One file of the product at a version, as the maker signed it.
struct ManifestFile {
    // SHA-256 of the content as installed, lowercase hexadecimal.
    std::string sha256;
    std::uint64_t size = 0;
    // The version in which this content came: at least 1, at most the manifest's version.
    std::int32_t changed = 0;
    // Exactly the "nameApp" text the server sends: levels joined with "^".
    std::string nameApp;

    bool operator==(const ManifestFile&) const = default;
};

// Every file of the product at one version, whichever update last changed it, so that a run
// can tell what the installation must hold at that version. Its text is what the maker signs:
//
//   talvik-manifest 2
//   product talvik
//   version N
//   file <sha256> <size> <changed> <nameApp>    one line per file, sorted by nameApp byte by byte
//
// UTF-8, every line ended by LF, nothing else. There is exactly one text for each manifest, so
// the text a server writes and the text a maker signed can be compared byte for byte.
struct Manifest {
    std::string product{kManifestProduct};
    std::int32_t version = 0;
    std::vector<ManifestFile> files;

    // The line of `nameApp` compared byte for byte, or null when the product has no such file.
    const ManifestFile* Find(std::string_view nameApp) const;

    bool operator==(const Manifest&) const = default;
};

// Reads a manifest text and refuses anything that is not exactly the format above: `error` then
// says, in Russian, which line is wrong and why.
std::optional<Manifest> ParseManifest(std::string_view text, std::string& error);

// The manifest's text, files sorted by nameApp. The same manifest always gives the same bytes.
// Throws std::invalid_argument for a manifest that has no text: another product, a negative
// version, a SHA-256 that is not 64 lowercase hexadecimal digits, a `changed` below 1 or above
// the version, an empty name, a name with a control character or invalid UTF-8, or a name listed
// twice.
std::string WriteManifest(const Manifest& manifest);

// SHA-256 in lowercase hexadecimal.
std::string Sha256OfBytes(std::string_view bytes);
// SHA-256 of a regular file read to its end; empty when the file cannot be read.
std::string Sha256OfFile(const std::string& path);

}  // namespace talvik
