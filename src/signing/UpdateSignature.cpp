#include "signing/UpdateSignature.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace talvik {

TrustedKeys ReadTrustedKeysFile(const std::string& path) {
    TrustedKeys trusted;
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !error) return trusted;
    trusted.present = true;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        trusted.error = "файл доверенных ключей не читается: " + path;
        return trusted;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        trusted.error = "файл доверенных ключей не читается: " + path;
        return trusted;
    }
    std::string problems;
    std::vector<MinisignKey> keys = ReadTrustedKeys(text, problems);
    if (!problems.empty()) {
        trusted.error = "файл доверенных ключей непригоден: " + problems;
        return trusted;
    }
    trusted.keys = std::move(keys);
    return trusted;
}

std::optional<VerifiedManifest> VerifyManifest(std::string_view manifestText,
                                               std::string_view signatureText,
                                               const TrustedKeys& trusted, std::string& reason) {
    if (trusted.keys.empty()) {
        reason = trusted.error.empty() ? "нет доверенных ключей" : trusted.error;
        return std::nullopt;
    }
    const SignatureCheck check = VerifyMinisign(manifestText, signatureText, trusted.keys);
    if (!check.ok()) {
        reason = check.reason;
        return std::nullopt;
    }
    std::string error;
    std::optional<Manifest> manifest = ParseManifest(manifestText, error);
    if (!manifest) {
        reason = "манифест не читается: " + error;
        return std::nullopt;
    }
    return VerifiedManifest{std::move(*manifest), check.keyId};
}

}  // namespace talvik
