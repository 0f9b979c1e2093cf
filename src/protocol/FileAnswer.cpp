#include "protocol/FileAnswer.h"

#include <algorithm>

#include "platform/HttpClient.h"
#include "protocol/JsonAnswer.h"
#include "protocol/Protocol.h"

namespace talvik {

FileAnswerReading::FileAnswerReading(RequestAnswerFileIdxJsonData& message, ArchiveSink& archive)
    : message_(message),
      archive_(archive),
      scanner_([this](const std::uint8_t* data, std::size_t size) { TakeBlock(data, size); }) {}

void FileAnswerReading::TakeBlock(const std::uint8_t* data, std::size_t size) {
    if (!begun_) {
        begun_ = true;
        // Only what came before "FILE" is known yet; the first member of a name counts, so a
        // later one cannot change what is read here.
        std::string nameApp;
        std::string md5;
        std::string before(scanner_.RestBeforeContent());
        before += "\"}";
        JsonAnswer parsed;
        if (parsed.Parse(before)) {
            if (const JsonValue* v = parsed.Root()->Get(protocol::kNameApp)) {
                nameApp = v->Text();
                std::replace(nameApp.begin(), nameApp.end(), protocol::kPathSeparator, '\\');
            }
            if (const JsonValue* v = parsed.Root()->Get(protocol::kMd5)) md5 = v->Text();
        }
        archive_.Begin(nameApp, md5);
    }
    archive_.Write(data, size);
}

bool FileAnswerReading::Feed(std::string_view piece) {
    // An answer that is no JSON is still received to its end, as a whole one would be, and then
    // reads nothing.
    return scanner_.Feed(piece) ||
           scanner_.GetFailure() != FileMemberScanner::Failure::RestTooLarge;
}

std::string FileAnswerReading::Refusal() const { return scanner_.Error(); }

void FileAnswerReading::Finish(std::string_view contentType) {
    const bool readable = scanner_.Finish();
    archive_.End();
    if (!readable) {
        CheckAnswer(message_, {});
        return;
    }
    streamed_.isString = scanner_.File() == FileMemberScanner::FileKind::String;
    streamed_.textMd5 = scanner_.TextMd5();
    streamed_.decodedBytes = scanner_.DecodedBytes();
    const std::string rest = scanner_.TakeRest();
    const std::size_t padding = JsonAnswer::RequiredPadding();
    Bytes text;
    text.reserve(rest.size() + padding);
    text.assign(rest.begin(), rest.end());
    DecodeAnswerText(text, contentType, padding);
    struct Lend {
        RequestAnswerFileIdxJsonData& message;
        ~Lend() { message.streamed = nullptr; }
    } lend{message_};
    message_.streamed = &streamed_;
    CheckAnswer(message_, std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                text.capacity() - text.size());
}

void CheckFileAnswer(RequestAnswerFileIdxJsonData& message, std::string_view answer,
                     ArchiveSink& archive) {
    FileAnswerReading reading(message, archive);
    reading.Feed(answer);
    reading.Finish({});
}

}  // namespace talvik
