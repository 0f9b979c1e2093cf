/*
 * Builds the JSON bodies sent to the update server and reads its answers into records that the
 * messages only point to. BuildRequestBody writes the kind first and lets the message append its
 * own pairs through FillRequest. On the way back CheckAnswer parses the text, compares the
 * answer's kind with the message's, and only then lets ParseAnswer write into the record. The
 * records take string copies, so they do not depend on the parsed answer once CheckAnswer returns.
 */
#include "protocol/Messages.h"

#include <algorithm>
#include <cstdio>

#include "platform/DateTimeText.h"
#include "platform/FormatSettings.h"
#include "platform/HttpClient.h"
#include "platform/IntegerText.h"
#include "protocol/HexPayload.h"
#include "protocol/JsonWriter.h"
#include "protocol/Protocol.h"

namespace talvik {

namespace {

std::string Number(std::int32_t value) { return std::to_string(value); }

// Works on the member's text, so "6" and 6 read alike. A text that is no integer throws
// EConvertError, which the version and list readers let through to the caller of CheckAnswer.
int ReadInt(const JsonValue& value) { return StrToInt(std::string(value.Text())); }

// The text has to follow the user's date and time format settings; one that does not convert
// throws.
TDateTime ReadDateTime(const JsonValue& value) {
    return StrToDateTime(std::string(value.Text()), UserFormatSettings());
}

// The texts of an array member. Anything but an array reads as no texts, and an element that is
// no string as its JSON text: either way what a signature must vouch for is then missing or
// refused, never taken for something else.
std::vector<std::string> ReadTexts(const JsonValue* value) {
    std::vector<std::string> texts;
    if (value == nullptr || !value->IsArray()) return texts;
    // One copy per element in the array's order, so the texts outlive the parsed answer.
    for (const JsonValue& element : value->Elements()) texts.emplace_back(element.Text());
    return texts;
}

// Clears first, so roots or a timestamp from an earlier answer cannot stay beside the members of
// this one. Each element of the array gives one entry in the same order, even when its texts are
// missing; the entry then holds empty ones.
void ReadFreshness(const JsonValue& answer, FreshnessMembers& freshness) {
    freshness.Clear();
    if (const JsonValue* roots = answer.Get(protocol::kRoots); roots && roots->IsArray()) {
        for (const JsonValue& element : roots->Elements()) {
            RootEntry entry;
            if (const JsonValue* root = element.Get(protocol::kRoot)) entry.root = root->Text();
            entry.signatures = ReadTexts(element.Get(protocol::kSignatures));
            freshness.ROOTS.push_back(std::move(entry));
        }
    }
    if (const JsonValue* v = answer.Get(protocol::kTimestamp)) freshness.TIMESTAMP = v->Text();
    freshness.TIMESTAMP_SIGS = ReadTexts(answer.Get(protocol::kTimestampSigs));
}

}  // namespace

// Names are not compared with those already added: a name added twice is kept twice, and the order
// of the calls is the order in the text.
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

// The full-version message inherits this, so its body differs from this one only in requestKey: 4
// instead of 1. The record is not needed to ask, only to read the answer.
bool RequestAnswerVersionJsonData::FillRequest(JsonRequestObject* request) const {
    if (request == nullptr) return false;
    request->AddPair(protocol::kGetLastVersion, "1");
    return true;
}

// Also reads full-version and range answers. Apart from the signed members and the freshness data,
// which are emptied first, a member the answer lacks leaves the record's field as it was. A
// conversion that throws leaves the fields before it already written.
bool RequestAnswerVersionJsonData::ParseAnswer(const JsonValue* answer) {
    if (answer == nullptr || versionData == nullptr) return false;
    // A signature read for an earlier answer must never vouch for this one.
    versionData->MANIFEST.clear();
    versionData->MANIFEST_SIG.clear();
    versionData->MANIFEST_SIGS.clear();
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
    versionData->MANIFEST_SIGS = ReadTexts(answer->Get(protocol::kManifestSigs));
    ReadFreshness(*answer, versionData->freshness);
    return true;
}

// The range is taken from the record that the answer will later fill, so both ends must be set
// before the request is built: StartVersion 4 and idVersion 9 ask for
// "StartVersion":"4","EndVersion":"9". ParseAnswer may then replace idVersion with the answer's.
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
    if (freshness != nullptr) ReadFreshness(*answer, *freshness);
    // The number itself is not kept. The call matters only because a count that is no integer
    // throws here, with the list already emptied and no entry read.
    if (const JsonValue* count = answer->Get(protocol::kCountUpdates)) ReadInt(*count);
    const JsonValue* updates = answer->Get(protocol::kUpdates);
    // An answer without an array of updates is a valid empty list, not a failure.
    if (updates == nullptr || !updates->IsArray()) return true;
    for (const JsonValue& element : updates->Elements()) {
        // Elements that are no objects are passed over; an object lacking a member keeps
        // InfoUpdate's default for it, such as idVersion -1.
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

// Unlike the version readers, this one lets no exception out: it returns false, and what was
// assigned before the exception stays in the response. A digest that does not match is no failure
// here; it shows only in packVerified.
bool RequestAnswerFileIdxJsonData::ParseAnswer(const JsonValue* answer) {
    if (answer == nullptr || response == nullptr) return false;
    try {
        if (const JsonValue* v = answer->Get(protocol::kNameApp)) {
            std::string name(v->Text());
            // "bin^plugins^a.dll" becomes "bin\plugins\a.dll", the separator the record keeps.
            std::replace(name.begin(), name.end(), protocol::kPathSeparator, '\\');
            response->nameApp = std::move(name);
        }
        // Has to be read before "FILE", whose check below compares against it.
        if (const JsonValue* v = answer->Get(protocol::kMd5Pack)) response->MD5_PACK = v->Text();
        if (const JsonValue* v = answer->Get(protocol::kMd5)) response->MD5 = v->Text();
        if (const JsonValue* v = answer->Get(protocol::kManifest)) response->MANIFEST = v->Text();
        if (const JsonValue* v = answer->Get(protocol::kManifestSig))
            response->MANIFEST_SIG = v->Text();
        response->MANIFEST_SIGS = ReadTexts(answer->Get(protocol::kManifestSigs));
        if (const JsonValue* v = answer->Get(protocol::kFile)) {
            // Without a streamed file the digest is taken over the member's text as sent, not over
            // the decoded bytes. Two characters make one byte, so a text of 4096 characters counts
            // as 2048 bytes. With a streamed file both results were worked out during arrival; if
            // the member was no string, packVerified and fileBytes keep their values.
            if (streamed == nullptr) {
                const std::string_view text = v->Text();
                response->packVerified = Md5OfText(text) == response->MD5_PACK;
                response->fileBytes = text.size() / 2;
            } else if (streamed->isString) {
                response->packVerified = streamed->textMd5 == response->MD5_PACK;
                response->fileBytes = streamed->decodedBytes;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

// The constructor stores the end of the range in idVersion, which is why that field goes out as
// EndVersion here.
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
    // An answer that says nothing the client asked for is a failed check, not "no update".
    if (!parsed.Parse(answer, spareCapacity)) {
        throw AnswerError(Failure::UnreadableAnswer, "the answer is not one JSON value");
    }
    const JsonValue* root = parsed.Root();
    // No request kind is negative, so -1 can stand for a missing key and fails the comparison
    // below like any wrong kind.
    int kind = -1;
    if (const JsonValue* key = root->Get(protocol::kAnswerKey)) kind = ReadInt(*key);
    // Checked before ParseAnswer, which empties parts of its record: an answer of kind 6 to a
    // request of kind 1 throws here and leaves the record untouched.
    if (kind != message.GetRequestKey()) {
        throw AnswerError(Failure::UnreadableAnswer,
                          "the answer's answerKey is " +
                              (kind == -1 ? std::string("missing") : std::to_string(kind)) +
                              ", the request's " + std::to_string(message.GetRequestKey()));
    }
    message.ParseAnswer(root);
    // Reached only when nothing above threw. The test is needed because calling an empty
    // std::function throws.
    if (message.OnComplete) message.OnComplete(false);
}

}  // namespace talvik
