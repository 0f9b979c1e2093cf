// Arbitrary bytes as the answer to each of the seven messages, read in place from a padded buffer
// as the reader thread reads them, and once more from an unpadded one.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/ConvertError.h"
#include "platform/FormatSettings.h"
#include "platform/HttpClient.h"
#include "protocol/JsonAnswer.h"
#include "protocol/Messages.h"

using namespace talvik;

namespace {

// CheckAnswer either completes the message (not failed) or throws a conversion error or an
// unreadable answer's error, never both and never anything else.
void Check(RequestAnswerJsonData& message, std::string_view text, std::size_t spare) {
    int completions = 0;
    message.OnComplete = [&](bool failed) {
        if (failed) std::abort();
        ++completions;
    };
    try {
        CheckAnswer(message, text, spare);
        if (completions != 1) std::abort();
    } catch (const EConvertError&) {
        if (completions != 0) std::abort();
    } catch (const AnswerError& e) {
        if (completions != 0 || e.Kind() != Failure::UnreadableAnswer) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool once = [] {
        SetUserFormatSettings(FormatSettings::Russian());
        return true;
    }();
    (void)once;

    // The reader thread's buffer: the answer, then the padding the parser may read.
    Bytes buffer(size + JsonAnswer::RequiredPadding());
    if (size != 0) std::memcpy(buffer.data(), data, size);
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), size);
    const std::size_t spare = buffer.size() - size;

    structVersionData version;
    std::vector<InfoUpdate> list;
    structResponse file;
    RequestAnswerVersionJsonData lastVersion(&version);
    RequestAnswerFullVersionJsonData fullVersion(&version);
    RequestAnswerDiapasonVersionJsonData range(&version);
    RequestAnswerAvailableVersionsJsonData available(&list);
    RequestAnswerFileIdxJsonData fileOfUpdate(1, 1, &file);
    RequestAnswerAllFileIdxJsonData fileOfFullVersion(1, 1, &file);
    RequestAnswerDiapasonFileIdxJsonData fileOfRange(0, 1, 1, &file);
    RequestAnswerJsonData* messages[] = {&lastVersion, &fileOfUpdate,      &fullVersion,
                                         &available,   &fileOfFullVersion, &range,
                                         &fileOfRange};
    for (RequestAnswerJsonData* message : messages) Check(*message, text, spare);

    // A verified file is one whose transport sum matches the text it came in.
    if (file.packVerified && file.MD5_PACK.size() != 32) std::abort();

    // Without spare bytes the parser works on a padded copy; only the bytes of the text exist.
    std::vector<char> exact(data, data + size);
    Check(lastVersion, std::string_view(exact.data(), exact.size()), 0);
    return 0;
}
