// Arbitrary bytes as a root of the maker's keys: whatever the reader accepts must be the one text
// the writer makes of it, with thresholds its keys can meet; and no text becomes the next root of
// a chain without the signatures of root keys.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "signing/TrustRoots.h"
#include "unit/signing/MinisignFixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const talvik::RootMetadata held = [] {
        std::string error;
        auto root = talvik::ParseRoot(
            "talvik-root 1\nproduct talvik\nversion 1\n"
            "expires 2030-01-01T00:00:00Z\nthreshold root 1\n"
            "threshold release 1\nthreshold timestamp 1\nkey release " +
                fixtures::kKeyALine + "\nkey root " + fixtures::kKeyBLine + "\nkey timestamp " +
                fixtures::kKeyALine + "\n",
            error);
        if (!root) std::abort();
        return *root;
    }();

    std::string error;
    const auto root = talvik::ParseRoot(text, error);
    if (root.has_value() == !error.empty()) std::abort();
    if (root) {
        if (talvik::WriteRoot(*root) != text) std::abort();
        for (const talvik::KeyRole role :
             {talvik::KeyRole::Root, talvik::KeyRole::Release, talvik::KeyRole::Timestamp}) {
            const int threshold = root->Threshold(role);
            if (threshold < 1 || static_cast<std::size_t>(threshold) > root->KeysOf(role).size()) {
                std::abort();
            }
        }
        if (root->version < 1) std::abort();
    }

    // Unsigned, or signed by the release key that signed the fixtures' manifest: never a root.
    for (const std::vector<std::string>& signatures :
         {std::vector<std::string>{}, std::vector<std::string>{fixtures::kSignatureA}}) {
        std::string chainError;
        const auto chain =
            talvik::ExtendRootChain(held, {{std::string(text), signatures}}, chainError);
        if (chain.has_value() == !chainError.empty()) std::abort();
        if (chain && !chain->empty()) std::abort();
    }
    return 0;
}
