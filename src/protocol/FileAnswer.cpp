#include "protocol/FileAnswer.h"

#include <algorithm>

#include "platform/HttpClient.h"
#include "protocol/JsonAnswer.h"
#include "protocol/Protocol.h"

namespace talvik {

FileAnswerReading::FileAnswerReading(RequestAnswerFileIdxJsonData& message, ArchiveSink& archive)
    : message_(message),
      archive_(archive),
      scanner_([this](const std::uint8_t* data, std::size_t size) { TakeBlock(data, size); }) {
    if (message_.expectations) scanner_.CheckContentWith([this] { return CheckBeforeContent(); });
}

namespace {

std::string LogName(std::string nameApp) {
    std::replace(nameApp.begin(), nameApp.end(), protocol::kPathSeparator, '\\');
    return nameApp;
}

}  // namespace

const FileAnswerReading::BeforeContent& FileAnswerReading::ReadBeforeContent() {
    if (before_) return *before_;
    before_.emplace();
    // Only what came before "FILE" is known yet; the first member of a name counts, so a later
    // one cannot change what is read here.
    std::string before(scanner_.RestBeforeContent());
    before += "\"}";
    JsonAnswer parsed;
    if (!parsed.Parse(before)) return *before_;
    const JsonValue* root = parsed.Root();
    if (const JsonValue* v = root->Get(protocol::kNameApp)) before_->nameApp = v->Text();
    if (const JsonValue* v = root->Get(protocol::kMd5)) before_->md5 = v->Text();
    if (const JsonValue* v = root->Get(protocol::kManifest); v != nullptr && v->IsString()) {
        before_->manifest.emplace(v->Text());
    }
    before_->signature = root->Get(protocol::kManifestSig) != nullptr ||
                         root->Get(protocol::kManifestSigs) != nullptr;
    return *before_;
}

// The run's checks of a file answer that need only what comes before the file: the rest of the
// file is not read when they fail, so a server cannot make the client stage what no signed
// manifest of the run lists, nor more than the maker signed for it.
std::string FileAnswerReading::CheckBeforeContent() {
    const BeforeContent& before = ReadBeforeContent();
    const FileExpectations& expected = *message_.expectations;
    const std::string version = std::to_string(expected.version);
    if (!before.manifest || !before.signature || before.nameApp.empty()) {
        return "манифест, подпись и имя файла не пришли до его содержимого";
    }
    if (*before.manifest != expected.manifest) {
        return "манифест не тот, что проверен для обновления " + version;
    }
    const auto line = expected.signedSizes.find(before.nameApp);
    if (line == expected.signedSizes.end()) return "не входит в обновление " + version;
    signedSize_ = line->second;
    return {};
}

void FileAnswerReading::TakeBlock(const std::uint8_t* data, std::size_t size) {
    if (!begun_) {
        begun_ = true;
        const BeforeContent& before = ReadBeforeContent();
        archive_.Begin(LogName(before.nameApp), before.md5);
    }
    archive_.Write(data, size);
}

bool FileAnswerReading::Feed(std::string_view piece) {
    if (Refused()) return false;
    try {
        if (scanner_.Feed(piece)) return true;
    } catch (const ArchiveRefused& e) {
        refusal_ = e.what();
        return false;
    }
    if (scanner_.GetFailure() == FileMemberScanner::Failure::Refused) {
        refusal_ = scanner_.Error();
        return false;
    }
    // An answer that is no JSON is still received to its end, as a whole one would be, and then
    // reads nothing.
    return scanner_.GetFailure() != FileMemberScanner::Failure::RestTooLarge;
}

std::string FileAnswerReading::Refusal() const { return Refused() ? refusal_ : scanner_.Error(); }

void FileAnswerReading::CompleteRefused() {
    if (structResponse* response = message_.response) {
        response->nameApp = LogName(before_ ? before_->nameApp : std::string());
        response->MD5 = before_ ? before_->md5 : std::string();
        response->refusal = refusal_;
    }
    if (message_.OnComplete) message_.OnComplete(false);
}

void FileAnswerReading::Finish(std::string_view contentType) {
    if (Refused()) return CompleteRefused();
    bool readable = false;
    try {
        readable = scanner_.Finish();
        archive_.End();
    } catch (const ArchiveRefused& e) {
        // Its last block, or what the staging found once every byte was in.
        refusal_ = e.what();
        return CompleteRefused();
    }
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
