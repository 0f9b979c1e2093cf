/*
 * Builds the timestamp text, signs it with the online keys and hands out the same signed object
 * until half its lifetime has passed. The constructor reads the latest update's number and hashes
 * its manifest once, so later signings name that update whatever happens to the repository folder.
 * Current compares the clock with the timestamp it holds and has Sign make the next one under the
 * lock. RequireTimestampKeys stands apart: the signer consults no root, so a caller that serves
 * roots has to run this check itself.
 */
#include "Timestamps.h"

#include <set>
#include <stdexcept>

#include "RootMetadata.h"
#include "signing/Manifest.h"

using std::chrono::sys_seconds;

std::string TimestampText(std::int32_t latest, std::string_view manifestSha256, sys_seconds issued,
                          sys_seconds expires) {
    return "talvik-timestamp 1\nproduct talvik\nlatest " + std::to_string(latest) + "\nmanifest " +
           std::string(manifestSha256) + "\nissued " + FormatUtc(issued) + "\nexpires " +
           FormatUtc(expires) + "\n";
}

TimestampSigner::TimestampSigner(std::vector<MinisignSecretKey> keys, const Repository& repository,
                                 std::chrono::seconds lifetime, Clock clock, Log log)
    : keys_(std::move(keys)),
      lifetime_(lifetime),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::system_clock::now)),
      log_(std::move(log)) {
    if (keys_.empty()) throw std::invalid_argument("a timestamp needs a key");
    // With one second, lifetime_ / 2 is 0 in whole seconds, and Current would sign anew on nearly
    // every call.
    if (lifetime_ < std::chrono::seconds(2)) {
        throw std::invalid_argument("a timestamp lives two seconds at least");
    }
    const Update* latest = repository.Latest();
    if (latest == nullptr) {
        throw RepositoryError("the repository holds no update for a timestamp to name");
    }
    if (latest->manifest.empty()) {
        throw RepositoryError("update " + std::to_string(latest->number) +
                              ", the latest, has no manifest for the timestamp to name");
    }
    latest_ = latest->number;
    manifestSha256_ = talvik::Sha256OfBytes(latest->manifest);
    // Sign reads latest_ and manifestSha256_, so both must be set by now. Current relies on
    // current_ not being null.
    current_ = Sign(std::chrono::floor<std::chrono::seconds>(clock_()));
}

std::shared_ptr<const SignedTimestamp> TimestampSigner::Sign(sys_seconds now) const {
    auto timestamp = std::make_shared<SignedTimestamp>();
    timestamp->issued = now;
    timestamp->expires = now + lifetime_;
    timestamp->text =
        TimestampText(latest_, manifestSha256_, timestamp->issued, timestamp->expires);
    const std::string comment =
        "talvik timestamp latest " + std::to_string(latest_) + " issued " + FormatUtc(now);
    for (const MinisignSecretKey& key : keys_) {
        timestamp->signatures.push_back(key.Sign(timestamp->text, comment));
    }
    if (log_) {
        log_("timestamp signed: latest " + std::to_string(latest_) + ", issued " +
             FormatUtc(timestamp->issued) + ", expires " + FormatUtc(timestamp->expires));
    }
    return timestamp;
}

// With a lifetime of 24 hours, a call 11:59:59 after issue gets the held timestamp and one at
// 12:00:00 a new one. The shared pointer keeps a replaced timestamp alive for callers still
// sending it.
std::shared_ptr<const SignedTimestamp> TimestampSigner::Current() {
    const sys_seconds now = std::chrono::floor<std::chrono::seconds>(clock_());
    std::lock_guard guard(lock_);
    // A clock set back keeps the timestamp it has: stations refuse one issued before the last
    // they took.
    if (now - current_->issued >= lifetime_ / 2) current_ = Sign(now);
    return current_;
}

void RequireTimestampKeys(const RootChain& roots, const std::vector<MinisignSecretKey>& keys,
                          const std::vector<std::string>& keyFiles) {
    const ServedRoot& newest = roots.Newest();
    const std::vector<talvik::MinisignKey> trusted = newest.metadata.KeysOf(kTimestampRole);
    const std::string where =
        "root " + std::to_string(newest.version) + " (" + newest.path.string() + ")";
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const talvik::MinisignKey& key = keys[i].PublicKey();
        bool found = false;
        for (const talvik::MinisignKey& known : trusted) {
            // The id is only a label; the key bytes must match too, or another key under the same
            // id would pass.
            found = found || (known.id == key.id && known.publicKey == key.publicKey);
        }
        const std::string name = i < keyFiles.size() ? keyFiles[i] : key.IdText();
        if (!found) {
            throw RepositoryError(name + ": key " + key.IdText() + " is not a timestamp key of " +
                                  where + ": stations would refuse every timestamp it signs");
        }
        // Distinct ids are counted, not files: one key given twice against a threshold of 2 counts
        // as 1 and is refused below.
        distinct.insert(key.IdText());
    }
    if (static_cast<int>(distinct.size()) < newest.metadata.thresholdTimestamp) {
        throw RepositoryError(where + " asks for " +
                              std::to_string(newest.metadata.thresholdTimestamp) +
                              " timestamp signatures, and --timestamp-key gives " +
                              std::to_string(distinct.size()) + " of its keys");
    }
}
