// Arbitrary bytes as the server's timestamp: whatever the reader accepts must be the one text the
// writer makes of it and expire no earlier than it was issued; and no text is a fresh timestamp
// without the signature of a timestamp key.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "signing/TrustRoots.h"
#include "unit/signing/MinisignFixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const talvik::RootMetadata root = [] {
        std::string error;
        auto parsed = talvik::ParseRoot(
            "talvik-root 1\nproduct talvik\nversion 1\n"
            "expires 2030-01-01T00:00:00Z\nthreshold root 1\n"
            "threshold release 1\nthreshold timestamp 1\nkey release " +
                fixtures::kKeyALine + "\nkey root " + fixtures::kKeyALine + "\nkey timestamp " +
                fixtures::kKeyBLine + "\n",
            error);
        if (!parsed) std::abort();
        return *parsed;
    }();

    std::string error;
    const auto timestamp = talvik::ParseTimestamp(text, error);
    if (timestamp.has_value() == !error.empty()) std::abort();
    if (timestamp) {
        if (talvik::WriteTimestamp(*timestamp) != text) std::abort();
        if (timestamp->expires < timestamp->issued || timestamp->latest < 0) std::abort();
    }

    // Signed by a key that is no timestamp key, or not at all: never fresh, at any time.
    for (const talvik::UnixTime now : {talvik::UnixTime{0}, talvik::UnixTime{1797328800}}) {
        for (const std::vector<std::string>& signatures :
             {std::vector<std::string>{}, std::vector<std::string>{fixtures::kSignatureA}}) {
            std::string reason;
            const auto verified =
                talvik::VerifyTimestamp(text, signatures, root, timestamp, now, reason);
            if (verified || !reason.starts_with("метка свежести ")) std::abort();
        }
    }
    return 0;
}
