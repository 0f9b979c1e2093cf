#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/HttpClient.h"
#include "protocol/JsonAnswer.h"
#include "protocol/Protocol.h"
#include "protocol/Records.h"

namespace talvik {

// The request object: members in insertion order, every value a JSON string.
class JsonRequestObject {
  public:
    void AddPair(std::string name, std::string value);
    // Compact text: no whitespace anywhere.
    std::string ToString() const;

  private:
    std::vector<std::pair<std::string, std::string>> members_;
};

// One exchange with the update server: writes its request and reads its answer into a record
// that belongs to the strategy that made it.
class RequestAnswerJsonData {
  public:
    // Called once the exchange is over; true when it failed. May be empty.
    std::function<void(bool failed)> OnComplete;
    // What its exchange may take beyond the client's own limits, asked on the reader thread just
    // before the request is posted. May be empty: the client's limits alone.
    std::function<ExchangeBounds()> Bounds;

    virtual ~RequestAnswerJsonData() = default;
    virtual bool FillRequest(JsonRequestObject* request) const = 0;
    virtual int GetRequestKey() const = 0;
    virtual bool ParseAnswer(const JsonValue* answer) = 0;
};

class RequestAnswerVersionJsonData : public RequestAnswerJsonData {
  public:
    explicit RequestAnswerVersionJsonData(structVersionData* versionData)
        : versionData(versionData) {}
    bool FillRequest(JsonRequestObject* request) const override;
    int GetRequestKey() const override { return protocol::kLastVersion; }
    bool ParseAnswer(const JsonValue* answer) override;

    structVersionData* versionData;
};

class RequestAnswerFullVersionJsonData : public RequestAnswerVersionJsonData {
  public:
    using RequestAnswerVersionJsonData::RequestAnswerVersionJsonData;
    int GetRequestKey() const override { return protocol::kFullVersion; }
};

class RequestAnswerDiapasonVersionJsonData : public RequestAnswerVersionJsonData {
  public:
    using RequestAnswerVersionJsonData::RequestAnswerVersionJsonData;
    bool FillRequest(JsonRequestObject* request) const override;
    int GetRequestKey() const override { return protocol::kRange; }
};

class RequestAnswerAvailableVersionsJsonData : public RequestAnswerJsonData {
  public:
    explicit RequestAnswerAvailableVersionsJsonData(std::vector<InfoUpdate>* versionList,
                                                    FreshnessMembers* freshness = nullptr)
        : versionList(versionList), freshness(freshness) {}
    bool FillRequest(JsonRequestObject* request) const override;
    int GetRequestKey() const override { return protocol::kAvailableVersions; }
    bool ParseAnswer(const JsonValue* answer) override;

    std::vector<InfoUpdate>* versionList;
    // Receives the answer's roots and timestamp when given.
    FreshnessMembers* freshness;
};

// What was taken out of a file answer's "FILE" member while the answer arrived.
struct StreamedFile {
    // "FILE" was a string; a member of any other kind counts as no file at all.
    bool isString = false;
    std::string textMd5;  // Md5OfText of its text
    std::uint64_t decodedBytes = 0;
};

// What a run that requires the maker's signatures knows of its files before it asks for one: the
// file answer must bring this manifest and name one of these files before its "FILE" begins, or
// none of its archive is staged (FileAnswerReading).
struct FileExpectations {
    std::int32_t version = -1;  // the run's version, which the reasons name
    std::string manifest;       // the verified manifest of that version, byte for byte
    // The files of the run by their signed names ("^" between levels) and the sizes signed for
    // them.
    std::map<std::string, std::uint64_t> signedSizes;
};

class RequestAnswerFileIdxJsonData : public RequestAnswerJsonData {
  public:
    RequestAnswerFileIdxJsonData(std::int32_t idVersion, std::int32_t indexFile,
                                 structResponse* response)
        : idVersion(idVersion), indexFile(indexFile), response(response) {}
    bool FillRequest(JsonRequestObject* request) const override;
    int GetRequestKey() const override { return protocol::kFileOfUpdate; }
    bool ParseAnswer(const JsonValue* answer) override;

    std::int32_t idVersion;
    std::int32_t indexFile;
    structResponse* response;
    // Set by whoever read "FILE" while the answer arrived (FileAnswerReading); the parsed
    // answer then holds "" in its place. Without it the member's text is read from the answer.
    const StreamedFile* streamed = nullptr;

    // For the progress the window shows while the answer arrives: how many files the run has
    // (indexFile is this one's place; 0 shows nothing).
    std::int32_t fileCount = 0;
    // Set by a run that requires signatures; the answer is then checked as it arrives, and the
    // window's progress counts the target staged against the size signed for it.
    std::shared_ptr<const FileExpectations> expectations;
};

class RequestAnswerAllFileIdxJsonData : public RequestAnswerFileIdxJsonData {
  public:
    using RequestAnswerFileIdxJsonData::RequestAnswerFileIdxJsonData;
    int GetRequestKey() const override { return protocol::kFileOfFullVersion; }
};

class RequestAnswerDiapasonFileIdxJsonData : public RequestAnswerFileIdxJsonData {
  public:
    RequestAnswerDiapasonFileIdxJsonData(std::int32_t startVersion, std::int32_t endVersion,
                                         std::int32_t indexFile, structResponse* response)
        : RequestAnswerFileIdxJsonData(endVersion, indexFile, response),
          startVersion(startVersion) {}
    bool FillRequest(JsonRequestObject* request) const override;
    int GetRequestKey() const override { return protocol::kFileOfRange; }

    std::int32_t startVersion;
};

// The UTF-8 request body: {"requestKey":"<kind>", ...members of FillRequest}.
std::string BuildRequestBody(const RequestAnswerJsonData& message);

// Parses the answer, reads it into the message and calls OnComplete(false). A text that is not one
// JSON value, or whose "answerKey" is missing or not the message's kind, throws AnswerError
// (UnreadableAnswer); a non-integer "answerKey" or a member of a version or list answer that does
// not convert throws EConvertError. OnComplete is not called then.
// `spareCapacity`: readable bytes after the text in its buffer (see JsonAnswer::Parse).
void CheckAnswer(RequestAnswerJsonData& message, std::string_view answer,
                 std::size_t spareCapacity = 0);

}  // namespace talvik
