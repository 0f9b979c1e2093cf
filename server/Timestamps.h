#pragma once

// The timestamp: the server's signed word that the newest release is N, with that manifest, as
// of a time, valid for a while. A station takes no version answer without a fresh one, so a
// server in an attacker's hands can neither hide a release nor replay old answers for long.
//
//     talvik-timestamp 1
//     product talvik
//     latest <N>
//     manifest <sha256 of the bytes of manifest N, lowercase hexadecimal>
//     issued <YYYY-MM-DDTHH:MM:SSZ>
//     expires <YYYY-MM-DDTHH:MM:SSZ>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "MinisignSecretKey.h"
#include "Repository.h"

class RootChain;

std::string TimestampText(std::int32_t latest, std::string_view manifestSha256,
                          std::chrono::sys_seconds issued, std::chrono::sys_seconds expires);

struct SignedTimestamp {
    std::string text;
    // One signature file's text per key.
    std::vector<std::string> signatures;
    std::chrono::sys_seconds issued{};
    std::chrono::sys_seconds expires{};
};

// Signs the repository's timestamp with the online keys: once when made, and again whenever half
// the lifetime of the one it holds has passed, so a station that checks at any time gets one
// with at least half its lifetime ahead. Safe to call from several threads at once.
class TimestampSigner {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Log = std::function<void(const std::string&)>;

    // The latest update of `repository` and its manifest are what every timestamp names.
    // Throws RepositoryError when the repository has no update, or its latest has no manifest
    // (stations in root mode need both); std::invalid_argument for no keys or a lifetime below
    // two seconds. `log` hears of each timestamp signed.
    TimestampSigner(std::vector<MinisignSecretKey> keys, const Repository& repository,
                    std::chrono::seconds lifetime, Clock clock = {}, Log log = {});

    // The timestamp to send now.
    std::shared_ptr<const SignedTimestamp> Current();

    std::chrono::seconds Lifetime() const { return lifetime_; }
    const std::vector<MinisignSecretKey>& Keys() const { return keys_; }

  private:
    std::shared_ptr<const SignedTimestamp> Sign(std::chrono::sys_seconds now) const;

    std::vector<MinisignSecretKey> keys_;
    std::int32_t latest_ = 0;
    std::string manifestSha256_;
    std::chrono::seconds lifetime_;
    Clock clock_;
    Log log_;
    std::mutex lock_;
    std::shared_ptr<const SignedTimestamp> current_;
};

// Throws RepositoryError unless the keys are timestamp keys of `roots`' newest root, enough of
// them for its threshold: otherwise every station in root mode would refuse every timestamp.
// `keyFiles` name the keys, in the same order, for the message.
void RequireTimestampKeys(const RootChain& roots, const std::vector<MinisignSecretKey>& keys,
                          const std::vector<std::string>& keyFiles);
