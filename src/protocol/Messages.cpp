#include "protocol/Messages.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <system_error>

#include "platform/DateTimeText.h"
#include "platform/FormatSettings.h"
#include "platform/IntegerText.h"
#include "protocol/HexPayload.h"
#include "protocol/JsonWriter.h"
#include "protocol/Protocol.h"

namespace talvik {

namespace {

std::string Number(std::int32_t value) { return std::to_string(value); }

int ReadInt(const JsonValue& value) { return StrToInt(std::string(value.Text())); }

TDateTime ReadDateTime(const JsonValue& value) {
    return StrToDateTime(std::string(value.Text()), UserFormatSettings());
}

// Below this size a second thread costs more than it saves.
constexpr std::size_t kParallelHashThreshold = std::size_t{4} << 20;

// Decodes `text` into `out` and returns Md5OfText(text). Both only read the text, so for a large
// archive the sum is taken on a second thread while this one decodes.
std::string DecodeAndHash(std::string_view text, Bytes& out) {
    std::future<std::string> sum;
    if (text.size() > kParallelHashThreshold) {
        try {
            sum = std::async(std::launch::async, [text] { return Md5OfText(text); });
        } catch (const std::system_error&) {
            // No thread to be had: hash below on this one.
        }
    }
    // Should decoding throw, the future's destructor still waits for the hash to finish
    // reading the text.
    DecodeHexPayload(text, out);
    return sum.valid() ? sum.get() : Md5OfText(text);
}

}  // namespace

void JsonRequestObject::AddPair(std::string name, std::string value) {
    members_.emplace_back(std::move(name), std::move(value));
}

std::string JsonRequestObject::ToString() const {
    JsonWriter writer;
    writer.BeginObject();
    for (const auto& [name, value] : members_) writer.Member(name, value);
    writer.EndObject();
    return writer.Take();
}

bool RequestAnswerVersionJsonData::FillRequest(JsonRequestObject* request) const {
    if (request == nullptr) return false;
    request->AddPair(protocol::kGetLastVersion, "1");
    return true;
}

bool RequestAnswerVersionJsonData::ParseAnswer(const JsonValue* answer) {
    if (answer == nullptr || versionData == nullptr) return false;
    // A signature read for an earlier answer must never vouch for this one.
    versionData->MANIFEST.clear();
    versionData->MANIFEST_SIG.clear();
    if (const JsonValue* v = answer->Get(protocol::kIdVersion))
        versionData->idVersion = ReadInt(*v);
    if (const JsonValue* v = answer->Get(protocol::kDescription))
        versionData->Description = v->Text();
    if (const JsonValue* v = answer->Get(protocol::kCountFiles))
        versionData->CountFiles = ReadInt(*v);
    if (const JsonValue* v = answer->Get(protocol::kDateTime))
        versionData->DateTime = ReadDateTime(*v);
    if (const JsonValue* v = answer->Get(protocol::kManifest)) versionData->MANIFEST = v->Text();
    if (const JsonValue* v = answer->Get(protocol::kManifestSig))
        versionData->MANIFEST_SIG = v->Text();
    return true;
}

bool RequestAnswerDiapasonVersionJsonData::FillRequest(JsonRequestObject* request) const {
    if (request == nullptr || versionData == nullptr) return false;
    request->AddPair(protocol::kStartVersion, Number(versionData->StartVersion));
    request->AddPair(protocol::kEndVersion, Number(versionData->idVersion));
    return true;
}

bool RequestAnswerAvailableVersionsJsonData::FillRequest(JsonRequestObject* request) const {
    if (request == nullptr) return false;
    request->AddPair(protocol::kGetAvalableVersions, "1");
    return true;
}

bool RequestAnswerAvailableVersionsJsonData::ParseAnswer(const JsonValue* answer) {
    if (answer == nullptr || versionList == nullptr) return false;
    versionList->clear();
    if (const JsonValue* count = answer->Get(protocol::kCountUpdates)) ReadInt(*count);
    const JsonValue* updates = answer->Get(protocol::kUpdates);
    if (updates == nullptr || !updates->IsArray()) return true;
    for (const JsonValue& element : updates->Elements()) {
        if (!element.IsObject()) continue;
        InfoUpdate entry;
        if (const JsonValue* v = element.Get(protocol::kIdVersion)) entry.idVersion = ReadInt(*v);
        if (const JsonValue* v = element.Get(protocol::kDateTime))
            entry.DateTime = ReadDateTime(*v);
        if (const JsonValue* v = element.Get(protocol::kDescription)) entry.Description = v->Text();
        versionList->push_back(std::move(entry));
    }
    return true;
}

bool RequestAnswerFileIdxJsonData::FillRequest(JsonRequestObject* request) const {
    if (request == nullptr) return false;
    request->AddPair(protocol::kIdVersion, Number(idVersion));
    request->AddPair(protocol::kIndexFile, Number(indexFile));
    return true;
}

bool RequestAnswerFileIdxJsonData::ParseAnswer(const JsonValue* answer) {
    if (answer == nullptr || response == nullptr) return false;
    try {
        if (const JsonValue* v = answer->Get(protocol::kNameApp)) {
            std::string name(v->Text());
            std::replace(name.begin(), name.end(), protocol::kPathSeparator, '\\');
            response->nameApp = std::move(name);
        }
        if (const JsonValue* v = answer->Get(protocol::kMd5Pack)) response->MD5_PACK = v->Text();
        if (const JsonValue* v = answer->Get(protocol::kMd5)) response->MD5 = v->Text();
        if (const JsonValue* v = answer->Get(protocol::kManifest)) response->MANIFEST = v->Text();
        if (const JsonValue* v = answer->Get(protocol::kManifestSig))
            response->MANIFEST_SIG = v->Text();
        if (const JsonValue* v = answer->Get(protocol::kFile)) {
            const std::string sum = DecodeAndHash(v->Text(), response->fileData);
            response->packVerified = sum == response->MD5_PACK;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool RequestAnswerDiapasonFileIdxJsonData::FillRequest(JsonRequestObject* request) const {
    if (request == nullptr) return false;
    request->AddPair(protocol::kStartVersion, Number(startVersion));
    request->AddPair(protocol::kEndVersion, Number(idVersion));
    request->AddPair(protocol::kIndexFile, Number(indexFile));
    return true;
}

std::string BuildRequestBody(const RequestAnswerJsonData& message) {
    JsonRequestObject request;
    request.AddPair(protocol::kRequestKey, Number(message.GetRequestKey()));
    message.FillRequest(&request);
    return request.ToString();
}

void CheckAnswer(RequestAnswerJsonData& message, std::string_view answer,
                 std::size_t spareCapacity) {
    JsonAnswer parsed;
    if (parsed.Parse(answer, spareCapacity)) {
        const JsonValue* root = parsed.Root();
        int kind = -1;
        if (const JsonValue* key = root->Get(protocol::kAnswerKey)) kind = ReadInt(*key);
        if (kind == message.GetRequestKey()) message.ParseAnswer(root);
    }
    if (message.OnComplete) message.OnComplete(false);
}

}  // namespace talvik
