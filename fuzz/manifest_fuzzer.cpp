// Arbitrary bytes as a manifest: whatever the reader accepts must be the one text the writer
// makes of it, so a manifest has exactly one signed spelling.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signing/Manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto manifest = talvik::ParseManifest(text, error);
    if (!manifest) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (!error.empty()) std::abort();
    if (talvik::WriteManifest(*manifest) != text) std::abort();
    for (const talvik::ManifestFile& file : manifest->files) {
        if (manifest->Find(file.nameApp) != &file) std::abort();
    }
    return 0;
}
