/*
 * Reads and writes two signed text formats, the root (keys and a threshold for each role) and the
 * timestamp, and decides whether signed texts are accepted. ExtendRootChain moves from a held root
 * to newer ones, one version at a time; the root reached then supplies the keys and thresholds for
 * VerifyTimestamp and VerifyReleaseManifest. All three count signatures with CountSignatures over
 * the exact bytes received. The parsers take one fixed line order, which the writers produce.
 * RootExpiry is a separate question that none of these checks asks, so a caller has to put it
 * itself.
 */
#include "signing/TrustRoots.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <stdexcept>

#include "platform/DateTime.h"
#include "platform/IntegerText.h"

namespace talvik {

namespace {

constexpr std::string_view kRootHeader = "talvik-root 1";
// The header without its number. HeaderError uses it to tell a root of another format from a text
// that is no root.
constexpr std::string_view kRootFormatPrefix = "talvik-root ";
constexpr std::string_view kTimestampHeader = "talvik-timestamp 1";
constexpr std::string_view kTimestampFormatPrefix = "talvik-timestamp ";
constexpr std::string_view kProductLine = "product talvik";
constexpr std::string_view kKeyPrefix = "key ";
constexpr std::int64_t kSecondsPerDay = 86'400;
// Days from 1899-12-30 (day 0 of TDateTime) to 1970-01-01.
constexpr std::int64_t kUnixEpochDay = 25'569;
// The upper limit for versions read from text, so that they fit the std::int32_t fields.
constexpr std::int32_t kMostVersion = std::numeric_limits<std::int32_t>::max();
// More keys than any maker holds: a threshold is an int, and so is a count of keys.
constexpr int kMostThreshold = 1'000'000;

constexpr const char* kTimeSpelling = "ГГГГ-ММ-ДДTЧЧ:ММ:ССZ";

// The spelling of a role inside signed texts, used both to write and to read them. Changing a word
// here changes the format.
std::string_view RoleName(KeyRole role) {
    switch (role) {
        case KeyRole::Release:
            return "release";
        case KeyRole::Root:
            return "root";
        case KeyRole::Timestamp:
            return "timestamp";
    }
    return {};
}

// For texts in Russian: "ключей <role>".
std::string_view RoleKeysText(KeyRole role) {
    switch (role) {
        case KeyRole::Release:
            return "ключей выпуска";
        case KeyRole::Root:
            return "ключей корня";
        case KeyRole::Timestamp:
            return "ключей метки свежести";
    }
    return {};
}

// Compares with RoleName, so reading and writing share one spelling; the match is exact, including
// case.
std::optional<KeyRole> ParseRole(std::string_view text) {
    for (const KeyRole role : {KeyRole::Release, KeyRole::Root, KeyRole::Timestamp}) {
        if (text == RoleName(role)) return role;
    }
    return std::nullopt;
}

// Uppercase digits are refused, so one hash has one spelling and can be compared as text.
bool IsSha256Text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// `number` counts from 1, while the vectors of lines are indexed from 0.
std::string LineError(std::size_t number, std::string_view problem) {
    return "строка " + std::to_string(number) + ": " + std::string(problem);
}

// The checks every signed text of ours shares before its lines are read; `what` names it in the
// genitive ("корня", "метки свежести").
bool WholeLines(std::string_view text, std::string_view what, std::string& error) {
    const std::string name(what);
    // The order matters: the empty case must come first because text.back() below needs at least
    // one character.
    if (text.empty()) {
        error = "текст " + name + " пуст";
    } else if (text.starts_with("\xEF\xBB\xBF")) {
        error = "текст " + name + " начинается с метки порядка байтов (BOM)";
    } else if (text.find('\r') != std::string_view::npos) {
        error = "в тексте " + name + " есть символ CR: строки должны завершаться только LF";
    } else if (text.back() != '\n') {
        error = "последняя строка " + name + " не завершена LF";
    } else {
        return true;
    }
    return false;
}

// Needs a text that passed WholeLines. Each line must end in LF: with no LF left, `end + 1` would
// wrap to 0, nothing would be removed and the loop would not end. The views point into `text`, and
// a text that is not empty gives at least one line.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The value after `prefix` on `line`, or nothing when the line does not begin with it.
std::optional<std::string_view> After(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix)) return std::nullopt;
    return line.substr(prefix.size());
}

std::string HeaderError(std::string_view line, std::string_view header, std::string_view prefix,
                        std::string_view what) {
    // Named outright: a text of another format means the maker's tools and the client differ.
    const auto format = After(line, prefix);
    // "talvik-root " followed by a number is reported as an unsupported format; anything else just
    // gets the header that was expected.
    if (format && ParseCanonicalNumber<std::int32_t>(*format, kMostVersion)) {
        return LineError(1, "неподдерживаемый формат " + std::string(what) + " «" +
                                std::string(line) + "», ожидался «" + std::string(header) + "»");
    }
    return LineError(1, "ожидалось «" + std::string(header) + "»");
}

std::optional<MinisignKey> ParseKeyText(std::string_view text) {
    // One base64 token: blanks, comments and other lines that a key file allows are no part of
    // a key line.
    if (text.empty() || text.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    std::string problems;
    const std::vector<MinisignKey> keys = ReadTrustedKeys(text, problems);
    // ReadTrustedKeys returns good keys even when other input was bad, so both its result and its
    // error text have to be checked.
    if (keys.size() != 1 || !problems.empty()) return std::nullopt;
    return keys.front();
}

// Must match what ParseRoot takes apart: the prefix, the role, one blank, the key.
std::string KeyLine(const RootKey& key) {
    return std::string(kKeyPrefix) + std::string(RoleName(key.role)) + " " +
           key.key.PublicKeyLine();
}

}  // namespace

// Accepts one spelling only: 20 characters, zero-padded, ending in Z, with no fraction or offset.
// Nothing is returned for any other shape, or when the date or time cannot be encoded.
std::optional<UnixTime> ParseUtcTime(std::string_view text) {
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != kShape.size()) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // Where the shape has 'd' a digit must stand; anywhere else the very character of the
        // shape.
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
    }
    // Reads digits already checked above. The longest field has four, so the int cannot overflow.
    const auto number = [&](std::size_t at, std::size_t digits) {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    TDateTime date = 0;
    TDateTime time = 0;
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // `time` is filled only to learn whether the time of day is valid. The result uses the whole
    // integers, so no fraction of a day enters it.
    if (!TryEncodeDate(number(0, 4), number(5, 2), number(8, 2), date) ||
        !TryEncodeTime(hour, minute, second, 0, time)) {
        return std::nullopt;
    }
    // 1970-01-02T00:00:01Z is day 25570, so (25570 - 25569) * 86400 + 1 = 86401.
    return (static_cast<std::int64_t>(date) - kUnixEpochDay) * kSecondsPerDay + hour * 3600 +
           minute * 60 + second;
}

std::string UtcTimeText(UnixTime time) {
    std::int64_t days = time / kSecondsPerDay;
    std::int64_t seconds = time % kSecondsPerDay;
    // Division truncates toward zero, so times before 1970 need a step back. For -1, days is 0 and
    // seconds is -1; they become -1 and 86399, which is 1969-12-31T23:59:59Z.
    if (seconds < 0) {
        seconds += kSecondsPerDay;
        --days;
    }
    // Only the whole day goes through TDateTime; the time of day is worked out from the integer
    // seconds.
    const DateTimeParts parts = DecodeDateTime(static_cast<TDateTime>(days + kUnixEpochDay));
    char text[32];
    // %04d sets a least width and not a limit: a five-digit year makes the text longer than
    // ParseUtcTime accepts. The writers detect such times by reading the text back.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.year, parts.month,
                  parts.day, static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60));
    return text;
}

// Copies the keys of one role in the order they are listed. A key listed under two roles is
// returned for either.
std::vector<MinisignKey> RootMetadata::KeysOf(KeyRole role) const {
    std::vector<MinisignKey> of;
    for (const RootKey& key : keys) {
        if (key.role == role) of.push_back(key.key);
    }
    return of;
}

// Must name the same field for each role as the assignment in ParseRoot, or a role would be judged
// by the threshold of another.
int RootMetadata::Threshold(KeyRole role) const {
    switch (role) {
        case KeyRole::Release:
            return releaseThreshold;
        case KeyRole::Root:
            return rootThreshold;
        case KeyRole::Timestamp:
            return timestampThreshold;
    }
    return 0;
}

std::optional<RootMetadata> ParseRoot(std::string_view text, std::string& error) {
    if (!WholeLines(text, "корня", error)) return std::nullopt;
    const std::vector<std::string_view> lines = SplitLines(text);
    // Takes a line number from 1 and gives nothing past the end, so a text cut short is reported
    // as a missing line instead of being read out of bounds.
    const auto line = [&](std::size_t number) {
        return number <= lines.size() ? std::optional(lines[number - 1]) : std::nullopt;
    };
    const auto missing = [&](std::string_view expected) {
        error = "в корне нет строки «" + std::string(expected) + "»";
        return std::nullopt;
    };

    if (lines[0] != kRootHeader) {
        error = HeaderError(lines[0], kRootHeader, kRootFormatPrefix, "корня");
        return std::nullopt;
    }
    if (!line(2)) return missing(kProductLine);
    if (*line(2) != kProductLine) {
        error = LineError(2, line(2)->starts_with("product ")
                                 ? "корень другого продукта, ожидалось «product talvik»"
                                 : "ожидалось «product talvik»");
        return std::nullopt;
    }

    RootMetadata root;
    if (!line(3)) return missing("version N");
    const auto versionText = After(*line(3), "version ");
    const auto version =
        versionText ? ParseCanonicalNumber<std::int32_t>(*versionText, kMostVersion) : std::nullopt;
    // Versions begin at 1; WriteRoot holds to the same limit.
    if (!version || *version < 1) {
        error = LineError(3, "ожидалось «version N» с числом N от 1");
        return std::nullopt;
    }
    root.version = *version;

    if (!line(4)) return missing("expires ...");
    const auto expiresText = After(*line(4), "expires ");
    const auto expires = expiresText ? ParseUtcTime(*expiresText) : std::nullopt;
    if (!expires) {
        error = LineError(4, std::string("ожидалось «expires ") + kTimeSpelling + "»");
        return std::nullopt;
    }
    root.expires = *expires;

    // The order of the threshold lines is part of the format, and WriteRoot writes the same one.
    // It differs from the order of the key lines, which are sorted as text and so put release
    // before root.
    const KeyRole order[] = {KeyRole::Root, KeyRole::Release, KeyRole::Timestamp};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t number = 5 + i;
        const std::string prefix = "threshold " + std::string(RoleName(order[i])) + " ";
        if (!line(number)) return missing(prefix + "N");
        const auto thresholdText = After(*line(number), prefix);
        const auto threshold = thresholdText
                                   ? ParseCanonicalNumber<int>(*thresholdText, kMostThreshold)
                                   : std::nullopt;
        // A threshold of 0 would be met without a single signature, so it is refused here.
        if (!threshold || *threshold < 1) {
            error = LineError(number, "ожидалось «" + prefix + "N» с числом N от 1");
            return std::nullopt;
        }
        (order[i] == KeyRole::Root      ? root.rootThreshold
         : order[i] == KeyRole::Release ? root.releaseThreshold
                                        : root.timestampThreshold) = *threshold;
    }

    // Shared by all roles. The same key may therefore stand under two roles, but one id with two
    // different keys is refused even when their roles differ.
    std::map<std::array<std::uint8_t, 8>, std::array<std::uint8_t, 32>> keysById;
    for (std::size_t number = 8; number <= lines.size(); ++number) {
        const std::string_view keyLine = lines[number - 1];
        const auto rest = After(keyLine, kKeyPrefix);
        // A line without "key " and a line without a second blank both end up as npos and get the
        // same message.
        const std::size_t blank = rest ? rest->find(' ') : std::string_view::npos;
        if (blank == std::string_view::npos) {
            error = LineError(number, "ожидалось «key <роль> <открытый ключ>»");
            return std::nullopt;
        }
        // Split at the first blank. Any further blank falls into the key text, where ParseKeyText
        // refuses it.
        const auto role = ParseRole(rest->substr(0, blank));
        if (!role) {
            error = LineError(number, "неизвестная роль «" + std::string(rest->substr(0, blank)) +
                                          "», ожидалось root, release или timestamp");
            return std::nullopt;
        }
        const auto key = ParseKeyText(rest->substr(blank + 1));
        if (!key) {
            error = LineError(number, "не открытый ключ minisign");
            return std::nullopt;
        }
        if (number > 8 && !(lines[number - 2] < keyLine)) {
            error =
                LineError(number, lines[number - 2] == keyLine ? "ключ указан дважды"
                                                               : "строки ключей не упорядочены");
            return std::nullopt;
        }
        // A signature names its key by id: one id for two keys would let either count as the
        // other.
        const auto [known, added] = keysById.emplace(key->id, key->publicKey);
        // emplace leaves an existing entry alone, so `known` still points at the key first seen
        // with this id and can be compared with the new one.
        if (!added && known->second != key->publicKey) {
            error = LineError(number, "номер ключа " + key->IdText() + " уже у другого ключа");
            return std::nullopt;
        }
        root.keys.push_back({*role, *key});
    }
    // A threshold above the number of keys could never be met. As thresholds are at least 1, this
    // also refuses a root that has no key for some role.
    for (const KeyRole role : order) {
        const std::size_t count = root.KeysOf(role).size();
        if (static_cast<std::size_t>(root.Threshold(role)) > count) {
            error = "порог " + std::string(RoleKeysText(role)) + " " +
                    std::to_string(root.Threshold(role)) + " больше их числа " +
                    std::to_string(count);
            return std::nullopt;
        }
    }
    error.clear();
    return root;
}

// Checks first and builds afterwards. A root that breaks one of the rules tested here throws
// std::invalid_argument, so no partial text is returned.
std::string WriteRoot(const RootMetadata& root) {
    if (root.version < 1) {
        throw std::invalid_argument("root version " + std::to_string(root.version) + " is below 1");
    }
    const std::string expires = UtcTimeText(root.expires);
    // Reading the text back shows whether the time has a valid spelling. The year 10000 makes 21
    // characters, ParseUtcTime returns nothing, and nothing is unequal to any time.
    if (ParseUtcTime(expires) != root.expires) {
        throw std::invalid_argument("root expiry outside the years 0001 to 9999");
    }
    std::vector<std::string> keyLines;
    for (const RootKey& key : root.keys) keyLines.push_back(KeyLine(key));
    // Sorts whole lines, as ParseRoot compares them, so the order of `root.keys` has no effect on
    // the text. It also puts equal lines side by side for the duplicate check.
    std::sort(keyLines.begin(), keyLines.end());
    if (std::adjacent_find(keyLines.begin(), keyLines.end()) != keyLines.end()) {
        throw std::invalid_argument("root lists a key twice in one role");
    }
    for (const KeyRole role : {KeyRole::Root, KeyRole::Release, KeyRole::Timestamp}) {
        const int threshold = root.Threshold(role);
        // The test for below 1 comes first, so the cast to an unsigned type sees only positive
        // numbers.
        if (threshold < 1 || static_cast<std::size_t>(threshold) > root.KeysOf(role).size()) {
            throw std::invalid_argument("root threshold " + std::to_string(threshold) + " of " +
                                        std::string(RoleName(role)) + " keys is out of range");
        }
    }
    // Signatures cover these exact bytes: a change in order, blanks or line ends makes a different
    // text and voids existing signatures.
    std::string text;
    text.append(kRootHeader).append("\n");
    text.append(kProductLine).append("\n");
    text.append("version ").append(std::to_string(root.version)).append("\n");
    text.append("expires ").append(expires).append("\n");
    text.append("threshold root ").append(std::to_string(root.rootThreshold)).append("\n");
    text.append("threshold release ").append(std::to_string(root.releaseThreshold)).append("\n");
    text.append("threshold timestamp ")
        .append(std::to_string(root.timestampThreshold))
        .append("\n");
    for (const std::string& line : keyLines) text.append(line).append("\n");
    return text;
}

// The text has exactly six lines in a fixed order. This reads and checks the form only;
// signatures, the clock and the previously accepted timestamp are left to VerifyTimestamp.
std::optional<Timestamp> ParseTimestamp(std::string_view text, std::string& error) {
    if (!WholeLines(text, "метки свежести", error)) return std::nullopt;
    const std::vector<std::string_view> lines = SplitLines(text);
    if (lines[0] != kTimestampHeader) {
        error = HeaderError(lines[0], kTimestampHeader, kTimestampFormatPrefix, "метки свежести");
        return std::nullopt;
    }
    // Serves as both the number of lines and their names. With four lines present, expected[4] is
    // "issued ...", the first one missing.
    const std::string_view expected[] = {kTimestampHeader,    kProductLine, "latest N",
                                         "manifest <sha256>", "issued ...", "expires ..."};
    if (lines.size() < std::size(expected)) {
        error = "в метке свежести нет строки «" + std::string(expected[lines.size()]) + "»";
        return std::nullopt;
    }
    if (lines.size() > std::size(expected)) {
        error = LineError(std::size(expected) + 1, "лишняя строка");
        return std::nullopt;
    }
    if (lines[1] != kProductLine) {
        error = LineError(2, lines[1].starts_with("product ")
                                 ? "метка свежести другого продукта, ожидалось «product talvik»"
                                 : "ожидалось «product talvik»");
        return std::nullopt;
    }
    Timestamp timestamp;
    const auto latestText = After(lines[2], "latest ");
    const auto latest =
        latestText ? ParseCanonicalNumber<std::int32_t>(*latestText, kMostVersion) : std::nullopt;
    // No lower limit of 1 as for a root version: `latest 0` is accepted.
    if (!latest) {
        error = LineError(3, "ожидалось «latest N» с неотрицательным числом N");
        return std::nullopt;
    }
    timestamp.latest = *latest;
    const auto sha = After(lines[3], "manifest ");
    if (!sha || !IsSha256Text(*sha)) {
        error = LineError(4, "ожидалось «manifest <sha256>» из 64 строчных шестнадцатеричных цифр");
        return std::nullopt;
    }
    // Copied, since the lines are views into `text` and the timestamp may outlive it.
    timestamp.manifestSha256 = std::string(*sha);
    const auto issuedText = After(lines[4], "issued ");
    const auto issued = issuedText ? ParseUtcTime(*issuedText) : std::nullopt;
    if (!issued) {
        error = LineError(5, std::string("ожидалось «issued ") + kTimeSpelling + "»");
        return std::nullopt;
    }
    timestamp.issued = *issued;
    const auto expiresText = After(lines[5], "expires ");
    const auto expires = expiresText ? ParseUtcTime(*expiresText) : std::nullopt;
    if (!expires) {
        error = LineError(6, std::string("ожидалось «expires ") + kTimeSpelling + "»");
        return std::nullopt;
    }
    // Equal times pass. The comparison waits until both lines are read, and a failure is reported
    // on the second.
    if (*expires < timestamp.issued) {
        error = LineError(6, "метка свежести истекает раньше, чем выпущена");
        return std::nullopt;
    }
    timestamp.expires = *expires;
    error.clear();
    return timestamp;
}

// Applies the limits of ParseTimestamp before writing and throws std::invalid_argument when one is
// broken.
std::string WriteTimestamp(const Timestamp& timestamp) {
    if (timestamp.latest < 0) {
        throw std::invalid_argument("timestamp names the negative version " +
                                    std::to_string(timestamp.latest));
    }
    if (!IsSha256Text(timestamp.manifestSha256)) {
        throw std::invalid_argument("timestamp manifest SHA-256 is not 64 lowercase digits");
    }
    const std::string issued = UtcTimeText(timestamp.issued);
    const std::string expires = UtcTimeText(timestamp.expires);
    // The same reading back as in WriteRoot: a time whose text does not give the same number again
    // is refused.
    if (ParseUtcTime(issued) != timestamp.issued || ParseUtcTime(expires) != timestamp.expires) {
        throw std::invalid_argument("timestamp time outside the years 0001 to 9999");
    }
    if (timestamp.expires < timestamp.issued) {
        throw std::invalid_argument("timestamp expires before it is issued");
    }
    return std::string(kTimestampHeader) + "\n" + std::string(kProductLine) + "\nlatest " +
           std::to_string(timestamp.latest) + "\nmanifest " + timestamp.manifestSha256 +
           "\nissued " + issued + "\nexpires " + expires + "\n";
}

// Counts the distinct key ids with a valid signature over `message`. The caller chooses the role
// by passing only that role's keys, and compares the count with the threshold itself.
SignatureCount CountSignatures(std::string_view message, const std::vector<std::string>& signatures,
                               const std::vector<MinisignKey>& keys) {
    SignatureCount count;
    if (signatures.empty()) count.problem = "нет подписи";
    for (const std::string& signature : signatures) {
        const SignatureCheck check = VerifyMinisign(message, signature, keys);
        if (!check.ok()) {
            // Keeps the first reason only. A bad signature is no failure in itself: the rest are
            // still checked, and the count may yet reach the threshold.
            if (count.problem.empty()) count.problem = check.reason;
            continue;
        }
        // One key signing several times counts once. Two valid signatures by one key and a broken
        // one give one id, so a threshold of 2 is not met.
        if (std::find(count.keyIds.begin(), count.keyIds.end(), check.keyId) ==
            count.keyIds.end()) {
            count.keyIds.push_back(check.keyId);
        }
    }
    return count;
}

// The reason is left out when every signature was valid but there were too few: one key signing
// twice against a threshold of 2 gives just "1 из 2".
std::string ShortOfThreshold(const SignatureCount& count, int threshold) {
    std::string text = std::to_string(count.keyIds.size()) + " из " + std::to_string(threshold);
    if (!count.problem.empty()) text += " (" + count.problem + ")";
    return text;
}

// Returns the newly verified roots in ascending order, or nothing if any step fails, even after
// earlier steps succeeded. An empty chain is a success: nothing newer was offered. `offered` must
// be in ascending order for each new version to be reached.
std::optional<std::vector<VerifiedRoot>> ExtendRootChain(const RootMetadata& held,
                                                         const std::vector<SignedRoot>& offered,
                                                         std::string& error) {
    std::vector<VerifiedRoot> chain;
    // The root that must approve the next one: `held` at first, then the last element of `chain`.
    const RootMetadata* current = &held;
    for (const SignedRoot& entry : offered) {
        std::string problem;
        std::optional<RootMetadata> next = ParseRoot(entry.text, problem);
        if (!next) {
            error = "корень не читается: " + problem;
            return std::nullopt;
        }
        // Roots already passed are skipped without checking their signatures, though they must
        // still parse. With version 3 held and 2, 3, 4, 5 offered, the chain becomes 4, 5.
        if (next->version <= current->version) continue;
        const std::string name = "корень версии " + std::to_string(next->version);
        // No version may be left out, since each root is approved by the keys of the one just
        // before it. The sum cannot overflow: at the largest version the line above skips
        // everything.
        if (next->version != current->version + 1) {
            error = "после корня версии " + std::to_string(current->version) + " получен " + name;
            return std::nullopt;
        }
        // The keys the station trusts hand over to the new ones, and the new ones accept the
        // handover: neither a stolen old set nor a made-up new set alone makes a root.
        const SignatureCount byOld =
            CountSignatures(entry.text, entry.signatures, current->KeysOf(KeyRole::Root));
        if (static_cast<int>(byOld.keyIds.size()) < current->rootThreshold) {
            error = name + " не подписан порогом ключей корня версии " +
                    std::to_string(current->version) + ": " +
                    ShortOfThreshold(byOld, current->rootThreshold);
            return std::nullopt;
        }
        // The same signatures are counted again with the new root's own keys and threshold. A key
        // that belongs to both roots counts on both sides.
        const SignatureCount byNew =
            CountSignatures(entry.text, entry.signatures, next->KeysOf(KeyRole::Root));
        if (static_cast<int>(byNew.keyIds.size()) < next->rootThreshold) {
            error = name + " не подписан порогом своих ключей корня: " +
                    ShortOfThreshold(byNew, next->rootThreshold);
            return std::nullopt;
        }
        // `next` is moved from here, so its version, keys and threshold must be used before this
        // line.
        chain.push_back({std::move(*next), entry});
        // Set again after every push_back: growing the vector may move its elements and leave the
        // old pointer dangling. `current` is not read in between.
        current = &chain.back().metadata;
    }
    return chain;
}

// Empty while the root is in force. It counts as expired from the very second of `expires`, with
// no allowance for clock differences, unlike VerifyTimestamp.
std::string RootExpiry(const RootMetadata& root, UnixTime now) {
    if (now < root.expires) return {};
    return "корень версии " + std::to_string(root.version) + " истёк " + UtcTimeText(root.expires);
}

// Signatures are counted before the times and version are judged, so those come from a text that
// met the threshold. `last` is the timestamp accepted before, if any; without it the two
// comparisons at the end are skipped. `reason` is written only on refusal.
std::optional<Timestamp> VerifyTimestamp(std::string_view text,
                                         const std::vector<std::string>& signatures,
                                         const RootMetadata& root,
                                         const std::optional<Timestamp>& last, UnixTime now,
                                         std::string& reason) {
    if (text.empty()) {
        reason = "метка свежести отсутствует";
        return std::nullopt;
    }
    std::string problem;
    const std::optional<Timestamp> timestamp = ParseTimestamp(text, problem);
    if (!timestamp) {
        reason = "метка свежести не читается: " + problem;
        return std::nullopt;
    }
    const SignatureCount count = CountSignatures(text, signatures, root.KeysOf(KeyRole::Timestamp));
    if (static_cast<int>(count.keyIds.size()) < root.timestampThreshold) {
        reason = "метка свежести не подписана порогом ключей: " +
                 ShortOfThreshold(count, root.timestampThreshold);
        return std::nullopt;
    }
    // kClockTolerance is granted in both directions, here for a clock that runs ahead and below
    // for one that runs behind. Exactly `expires + kClockTolerance` is still accepted.
    if (now > timestamp->expires + kClockTolerance) {
        reason = "метка свежести истекла " + UtcTimeText(timestamp->expires);
        return std::nullopt;
    }
    if (timestamp->issued > now + kClockTolerance) {
        reason = "метка свежести выпущена в будущем: " + UtcTimeText(timestamp->issued);
        return std::nullopt;
    }
    // Equal times pass, so the timestamp accepted last can be presented again; only an older one
    // is refused.
    if (last && timestamp->issued < last->issued) {
        reason = "метка свежести старше принятой: выпущена " + UtcTimeText(timestamp->issued) +
                 ", принятая — " + UtcTimeText(last->issued);
        return std::nullopt;
    }
    // Checked apart from the time: a timestamp issued later may still not name a lower version.
    // After version 7 was accepted, a newer timestamp naming 6 is refused and one naming 7 passes.
    if (last && timestamp->latest < last->latest) {
        reason = "метка свежести называет версию " + std::to_string(timestamp->latest) +
                 " ниже принятой " + std::to_string(last->latest);
        return std::nullopt;
    }
    return timestamp;
}

// The manifest is handed to ReadSignedManifest only once the release threshold is met, so a text
// short of signatures is refused before it is read.
std::optional<VerifiedManifest> VerifyReleaseManifest(std::string_view manifestText,
                                                      const std::vector<std::string>& signatures,
                                                      const RootMetadata& root,
                                                      std::string& reason) {
    const SignatureCount count =
        CountSignatures(manifestText, signatures, root.KeysOf(KeyRole::Release));
    if (static_cast<int>(count.keyIds.size()) < root.releaseThreshold) {
        reason = "манифест не подписан порогом ключей выпуска: " +
                 ShortOfThreshold(count, root.releaseThreshold);
        return std::nullopt;
    }
    std::string keys;
    // Joins the ids of the keys that signed with ", ", in the order their signatures were given.
    for (const std::string& id : count.keyIds) keys += (keys.empty() ? "" : ", ") + id;
    // The threshold alone does not accept the manifest: the outcome here, refusal included, is
    // that of ReadSignedManifest, which is also given `reason`.
    return ReadSignedManifest(manifestText, std::move(keys), reason);
}

}  // namespace talvik
