/*
 * Reads and writes the manifest: a header line, a product line, a version line, then one line for
 * each file with its SHA-256, size, version of last change and name. ParseManifest is strict about
 * bytes and order and reports the first problem as text with its line number, while WriteManifest
 * sorts the files itself and throws on content it cannot write. Both use the same helpers for
 * names, digests and change versions, so a rule changed there changes for both sides. No signature
 * is checked here. The two digest functions at the end report failure as an empty string.
 */
#include "signing/Manifest.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "platform/IntegerText.h"
#include "platform/Md5.h"
#include "protocol/JsonWriter.h"

namespace talvik {

namespace {

// The header without its format number, used to tell a manifest of another format from text that
// is no manifest. It must stay the beginning of kHeader.
constexpr std::string_view kFormatPrefix = "talvik-manifest ";
constexpr std::string_view kHeader = "talvik-manifest 2";
constexpr std::string_view kProductPrefix = "product ";
constexpr std::string_view kVersionPrefix = "version ";
constexpr std::string_view kFilePrefix = "file ";
constexpr std::size_t kSha256Digits = 64;

// Capital letters are refused, so a digest has one spelling and can be compared as plain text.
bool IsSha256Text(std::string_view text) {
    return text.size() == kSha256Digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Why `name` cannot stand in a manifest, or empty when it can.
std::string NameProblem(std::string_view name) {
    // Blanks are allowed, because the name is the last field of its line. The cast in the check
    // below matters where char is signed: a byte such as 0xD0 of a Cyrillic letter would otherwise
    // be negative and pass for a control character.
    if (name.empty()) return "пустое имя файла";
    // Windows refuses these in file names, and a CR or LF would end the line.
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return "управляющий символ в имени файла";
    }
    if (!IsValidUtf8(name)) return "имя файла не в UTF-8";
    return {};
}

// Why a file cannot have changed in `changed` as the manifest of `version` lists it, or empty.
std::string ChangedProblem(std::int32_t changed, std::int32_t version) {
    // In a manifest of version 5 the values 1 to 5 pass, while 0 and 6 do not. It follows that a
    // manifest of version 0 can list no files.
    if (changed < 1) return "версия изменения файла меньше 1";
    if (changed > version) {
        return "версия изменения файла " + std::to_string(changed) + " больше версии манифеста " +
               std::to_string(version);
    }
    return {};
}

std::string LineError(std::size_t number, std::string_view problem) {
    return "строка " + std::to_string(number) + ": " + std::string(problem);
}

}  // namespace

// Compares names byte for byte, case included. The pointer leads into `files` and is good only
// while the manifest lives and that vector is not changed.
const ManifestFile* Manifest::Find(std::string_view nameApp) const {
    const auto found = std::find_if(files.begin(), files.end(), [nameApp](const ManifestFile& f) {
        return f.nameApp == nameApp;
    });
    return found == files.end() ? nullptr : &*found;
}

// Every failure sets `error` and returns nothing, never a partly read manifest.
std::optional<Manifest> ParseManifest(std::string_view text, std::string& error) {
    if (text.empty()) {
        error = "манифест пуст";
        return std::nullopt;
    }
    // Tested ahead of the header, which would fail too but with a message that hides the cause.
    if (text.starts_with("\xEF\xBB\xBF")) {
        error = "манифест начинается с метки порядка байтов (BOM)";
        return std::nullopt;
    }
    // With CRLF line ends the CR would otherwise remain as the last byte of each line, file names
    // included.
    if (text.find('\r') != std::string_view::npos) {
        error = "в манифесте есть символ CR: строки должны завершаться только LF";
        return std::nullopt;
    }
    // The loop below relies on this: every line it cuts has an LF to find. Without one, `end`
    // would be npos, `end + 1` would wrap to 0, and nothing would be removed from `rest`, so the
    // loop would never finish.
    if (text.back() != '\n') {
        error = "последняя строка манифеста не завершена LF";
        return std::nullopt;
    }

    Manifest manifest;
    std::size_t number = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        ++number;

        if (number == 1) {
            if (line != kHeader) {
                // Named outright: a manifest of another format means the repository must be
                // written and signed again, which "expected" alone would not tell its maker.
                const bool otherFormat =
                    line.starts_with(kFormatPrefix) &&
                    ParseCanonicalNumber<std::int32_t>(line.substr(kFormatPrefix.size()),
                                                       std::numeric_limits<std::int32_t>::max());
                // "talvik-manifest 3" gets the first message, "talvik-manifest x" or any other
                // line the second.
                error = LineError(number, otherFormat ? "неподдерживаемый формат манифеста «" +
                                                            std::string(line) +
                                                            "», ожидался «talvik-manifest 2»"
                                                      : "ожидалось «talvik-manifest 2»");
                return std::nullopt;
            }
            continue;
        }
        if (number == 2) {
            if (!line.starts_with(kProductPrefix) ||
                line.substr(kProductPrefix.size()) != kManifestProduct) {
                error = LineError(number, line.starts_with(kProductPrefix)
                                              ? "манифест другого продукта, ожидалось «product "
                                                "talvik»"
                                              : "ожидалось «product talvik»");
                return std::nullopt;
            }
            continue;
        }
        if (number == 3) {
            const auto version =
                line.starts_with(kVersionPrefix)
                    ? ParseCanonicalNumber<std::int32_t>(line.substr(kVersionPrefix.size()),
                                                         std::numeric_limits<std::int32_t>::max())
                    : std::nullopt;
            if (!version) {
                error = LineError(number, "ожидалось «version N» с неотрицательным числом N");
                return std::nullopt;
            }
            // Set before any file line is reached, since the check of each file's change version
            // needs it.
            manifest.version = *version;
            continue;
        }

        // The fields up to the name end at a blank each; the name takes the rest, blanks and all.
        std::string_view fields = line;
        // For "file <64 digits> 1024 3 My App.exe" the blanks counted after the prefix are at 64,
        // 69 and 71, and the name starts at 72. Each search runs only if the one before it
        // succeeded, because npos + 1 would start again at 0; testing changedEnd alone therefore
        // covers all three.
        std::size_t shaEnd = std::string_view::npos;
        std::size_t sizeEnd = std::string_view::npos;
        std::size_t changedEnd = std::string_view::npos;
        if (line.starts_with(kFilePrefix)) {
            fields.remove_prefix(kFilePrefix.size());
            shaEnd = fields.find(' ');
            if (shaEnd != std::string_view::npos) sizeEnd = fields.find(' ', shaEnd + 1);
            if (sizeEnd != std::string_view::npos) changedEnd = fields.find(' ', sizeEnd + 1);
        }
        if (changedEnd == std::string_view::npos) {
            error = LineError(number, "ожидалось «file <sha256> <размер> <изменён> <имя>»");
            return std::nullopt;
        }
        ManifestFile file;
        file.sha256 = std::string(fields.substr(0, shaEnd));
        if (!IsSha256Text(file.sha256)) {
            error = LineError(number, "сумма SHA-256 не из 64 строчных шестнадцатеричных цифр");
            return std::nullopt;
        }
        // The field lies between two blanks: with them at 64 and 69 it starts at 65 and is 69 - 64
        // - 1 = 4 characters long.
        const auto size =
            ParseCanonicalNumber<std::uint64_t>(fields.substr(shaEnd + 1, sizeEnd - shaEnd - 1),
                                                std::numeric_limits<std::uint64_t>::max());
        if (!size) {
            error = LineError(number, "размер не десятичное число");
            return std::nullopt;
        }
        file.size = *size;
        const auto changed =
            ParseCanonicalNumber<std::int32_t>(fields.substr(sizeEnd + 1, changedEnd - sizeEnd - 1),
                                               std::numeric_limits<std::int32_t>::max());
        if (!changed) {
            error = LineError(number, "версия изменения файла не десятичное число");
            return std::nullopt;
        }
        if (const std::string problem = ChangedProblem(*changed, manifest.version);
            !problem.empty()) {
            error = LineError(number, problem);
            return std::nullopt;
        }
        file.changed = *changed;
        fields.remove_prefix(changedEnd + 1);

        if (const std::string problem = NameProblem(fields); !problem.empty()) {
            error = LineError(number, problem);
            return std::nullopt;
        }
        // Each name must be strictly greater than the one before, which rules out disorder and
        // duplicates in one comparison. The order is that of bytes, so "B.dll" comes before
        // "a.dll". The equality test only picks the message.
        if (!manifest.files.empty() && !(manifest.files.back().nameApp < fields)) {
            error = LineError(number, manifest.files.back().nameApp == fields
                                          ? "файл указан дважды"
                                          : "файлы не упорядочены по имени");
            return std::nullopt;
        }
        file.nameApp = std::string(fields);
        manifest.files.push_back(std::move(file));
    }
    // Three lines are the least that is accepted: a manifest without files is valid. The text is
    // not empty, so `number` is at least 1 here.
    if (number < 3) {
        error = number < 2 ? "в манифесте нет строки «product talvik»"
                           : "в манифесте нет строки «version N»";
        return std::nullopt;
    }
    // Removes what an earlier failed call may have left in the caller's string.
    error.clear();
    return manifest;
}

// The files may come in any order; the same set gives the same text. Problems throw
// std::invalid_argument, so no incomplete text is ever returned.
std::string WriteManifest(const Manifest& manifest) {
    if (manifest.product != kManifestProduct) {
        throw std::invalid_argument("manifest of the product \"" + manifest.product +
                                    "\", not of " + std::string(kManifestProduct));
    }
    if (manifest.version < 0) {
        throw std::invalid_argument("manifest version " + std::to_string(manifest.version) +
                                    " is negative");
    }
    // Sorting pointers leaves the caller's manifest as it is and copies no entries.
    std::vector<const ManifestFile*> sorted;
    sorted.reserve(manifest.files.size());
    for (const ManifestFile& file : manifest.files) sorted.push_back(&file);
    std::sort(sorted.begin(), sorted.end(),
              [](const ManifestFile* a, const ManifestFile* b) { return a->nameApp < b->nameApp; });

    std::string text;
    text.append(kHeader).append("\n");
    text.append(kProductPrefix).append(manifest.product).append("\n");
    text.append(kVersionPrefix).append(std::to_string(manifest.version)).append("\n");
    const ManifestFile* previous = nullptr;
    for (const ManifestFile* file : sorted) {
        if (!NameProblem(file->nameApp).empty()) {
            throw std::invalid_argument("manifest file name \"" + file->nameApp +
                                        "\" cannot be written");
        }
        // Equal names stand next to each other after the sort, so comparing with the previous file
        // finds every duplicate.
        if (previous != nullptr && previous->nameApp == file->nameApp) {
            throw std::invalid_argument("manifest lists \"" + file->nameApp + "\" twice");
        }
        if (!IsSha256Text(file->sha256)) {
            throw std::invalid_argument("manifest SHA-256 of \"" + file->nameApp +
                                        "\" is not 64 lowercase hexadecimal digits");
        }
        if (!ChangedProblem(file->changed, manifest.version).empty()) {
            throw std::invalid_argument("manifest gives \"" + file->nameApp + "\" as changed in " +
                                        std::to_string(file->changed) + ", outside 1 to " +
                                        std::to_string(manifest.version));
        }
        // Single blanks are what ParseManifest cuts at, and the name has to come last because it
        // may hold blanks itself.
        text.append(kFilePrefix)
            .append(file->sha256)
            .append(" ")
            .append(std::to_string(file->size))
            .append(" ")
            .append(std::to_string(file->changed))
            .append(" ")
            .append(file->nameApp)
            .append("\n");
        previous = file;
    }
    return text;
}

// An empty result means the digest could not be computed. IsSha256Text refuses it, so
// WriteManifest throws if it ends up in a manifest.
std::string Sha256OfBytes(std::string_view bytes) {
    try {
        Sha256OfBytesStream sha256;
        sha256.Update(bytes.data(), bytes.size());
        return sha256.Finish();
    } catch (const std::exception&) {
        return {};
    }
}

// As above, an empty string stands for a file that gave no digest, so callers must test for it
// before comparing.
std::string Sha256OfFile(const std::string& path) {
    const std::optional<FileSha256> file = Sha256OfRegularFile(path);
    return file ? file->sha256 : std::string();
}

}  // namespace talvik
