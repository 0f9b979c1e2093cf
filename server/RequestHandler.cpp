/*
 * Answers one request body at a time with a JSON text built from the repository. Handle parses the
 * body, reads the kind and passes both to Dispatch, which reads the numbers that kind needs and
 * picks VersionAnswer, UpdatesAnswer or FileAnswer. The helpers refuse a request by throwing
 * BadRequest, and Handle alone turns exceptions into answers: 400 for a BadRequest, 500 for other
 * standard exceptions. The update looked up for a version or file answer also supplies the
 * manifest that goes with it, so both describe the same version.
 */
#include "RequestHandler.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/IntegerText.h"
#include "protocol/JsonAnswer.h"
#include "protocol/JsonWriter.h"
#include "protocol/Protocol.h"

using talvik::JsonAnswer;
using talvik::JsonValue;
using talvik::JsonWriter;
using talvik::TryStrToInt;
namespace protocol = talvik::protocol;

using namespace protocol;

namespace {

// A request the server cannot answer; the text tells the client why.
class BadRequest : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The reason goes out twice: in error for the code that calls Handle, and as JSON in text for the
// client.
Answer Refusal(int status, int kind, const std::string& reason) {
    Answer answer;
    answer.status = status;
    answer.kind = kind;
    answer.error = reason;
    answer.text = JsonWriter().BeginObject().Member("error", reason).EndObject().Take();
    return answer;
}

Answer Reply(int kind, std::string text) {
    Answer answer;
    answer.kind = kind;
    answer.text = std::move(text);
    return answer;
}

// Throws instead of falling back to a default, so an absent or malformed member cannot pass for
// the number 0.
int ReadNumber(const JsonValue& request, const char* name) {
    const JsonValue* value = request.Get(name);
    if (value == nullptr) throw BadRequest(std::string("no \"") + name + "\"");
    int number = 0;
    if (!TryStrToInt(std::string(value->Text()), number)) {
        // Enough of the value to recognise it, not an echo of whatever a client sends.
        constexpr std::size_t kShown = 40;
        const std::string_view text = value->Text();
        throw BadRequest(std::string("\"") + name + "\" is not an integer: " +
                         std::string(text.substr(0, kShown)) + (text.size() > kShown ? "..." : ""));
    }
    return number;
}

// Turns the null of a failed lookup into a refusal, so callers can use the update's files without
// a check of their own.
const Update& FindUpdate(const Repository& repository, int number) {
    const Update* update = repository.Find(number);
    if (update == nullptr) throw BadRequest("no update " + std::to_string(number));
    return *update;
}

// The position in a list of `count` files that "IndexFile" names; the client counts from 1.
std::size_t FileIndex(const JsonValue& request, std::size_t count) {
    const int index = ReadNumber(request, kIndexFile);
    // The test for less than 1 comes first, so the cast sees only positive numbers. With 3 files,
    // 1 to 3 become 0 to 2, while 0 and 4 are refused; with no files every number is.
    if (index < 1 || static_cast<std::size_t>(index) > count) {
        throw BadRequest("\"IndexFile\" " + std::to_string(index) + " is not in 1.." +
                         std::to_string(count));
    }
    return static_cast<std::size_t>(index) - 1;
}

// "MANIFEST", "MANIFEST_SIG" and "MANIFEST_SIGS" of a signed update.
void WriteManifest(JsonWriter& w, const Update& update) {
    // An unsigned update adds no member at all, and front() below is reached only past this check.
    if (!update.IsSigned()) return;
    // The first signature is sent twice: alone here and again as the first element of the array.
    w.Member(kManifest, update.manifest).Member(kManifestSig, update.manifestSignatures.front());
    w.BeginArray(kManifestSigs);
    for (const std::string& signature : update.manifestSignatures) w.Element(signature);
    w.EndArray();
}

}  // namespace

RequestHandler::RequestHandler(Repository repository, std::string dateFormat,
                               std::size_t cacheBytes, TrustMetadata trust)
    : repository_(std::move(repository)),
      trust_(std::move(trust)),
      dateFormat_(std::move(dateFormat)),
      cache_(cacheBytes) {}

// Expects the answer's JSON object to be open and leaves it open; the caller closes it.
void RequestHandler::WriteTrust(JsonWriter& w) const {
    if (trust_.roots) {
        // Opened even when the chain holds only root 1; the client then gets an empty array.
        w.BeginArray(kRoots);
        const std::vector<ServedRoot>& roots = trust_.roots->Roots();
        // Root 1 is the one the stations were installed with.
        for (std::size_t i = 1; i < roots.size(); ++i) {
            w.BeginObject().Member(kRoot, roots[i].text).BeginArray(kSignatures);
            for (const std::string& signature : roots[i].signatures) w.Element(signature);
            w.EndArray().EndObject();
        }
        w.EndArray();
    }
    if (trust_.timestamps) {
        // Current is called once and its result held, so the text and the signatures below belong
        // to the same timestamp.
        const std::shared_ptr<const SignedTimestamp> timestamp = trust_.timestamps->Current();
        w.Member(kTimestamp, timestamp->text).BeginArray(kTimestampSigs);
        for (const std::string& signature : timestamp->signatures) w.Element(signature);
        w.EndArray();
    }
}

Answer RequestHandler::Handle(std::string_view body) {
    int kind = -1;
    try {
        JsonAnswer json;
        if (!json.Parse(body)) throw BadRequest("the body is not JSON");
        const JsonValue& request = *json.Root();
        if (!request.IsObject()) throw BadRequest("the body is not a JSON object");
        // Kept outside the try block so that a refusal can carry it: an unknown kind 99 is refused
        // with kind 99, a body without a readable kind with -1.
        kind = ReadNumber(request, kRequestKey);
        return Dispatch(kind, request);
    } catch (const BadRequest& e) {
        // Must stay ahead of the std::exception handler, which would otherwise catch BadRequest
        // too and answer 500.
        return Refusal(400, kind, e.what());
    } catch (const std::exception& e) {
        return Refusal(500, kind, e.what());
    }
}

Answer RequestHandler::Dispatch(int kind, const JsonValue& request) {
    switch (kind) {
        case kLastVersion: {
            const Update* latest = repository_.Latest();
            return VersionAnswer(kind, latest, latest ? latest->files.size() : 0);
        }
        case kFullVersion: {
            const Update* latest = repository_.Latest();
            // Counts paths, not changes: if update 1 holds a and b and update 2 holds a new b,
            // this gives 2 where the latest update alone gives 1.
            return VersionAnswer(kind, latest,
                                 latest ? repository_.FilesOfRange(0, latest->number)->size() : 0);
        }
        case kAvailableVersions:
            return UpdatesAnswer();
        case kRange: {
            const int start = ReadNumber(request, kStartVersion);
            const int end = ReadNumber(request, kEndVersion);
            // Null only when -1 meets an empty repository; another number without an update has
            // already thrown in FindUpdate.
            const Update* last = end == -1 ? repository_.Latest() : &FindUpdate(repository_, end);
            return VersionAnswer(kind, last,
                                 last ? repository_.FilesOfRange(start, last->number)->size() : 0);
        }
        case kFileOfUpdate: {
            const Update& update = FindUpdate(repository_, ReadNumber(request, kIdVersion));
            return FileAnswer(
                kind, {&update, &update.files[FileIndex(request, update.files.size())]}, update);
        }
        case kFileOfFullVersion: {
            const Update& update = FindUpdate(repository_, ReadNumber(request, kIdVersion));
            // Held in a local because FileAnswer takes a reference to an element of this list.
            const auto files = repository_.FilesOfRange(0, update.number);
            return FileAnswer(kind, (*files)[FileIndex(request, files->size())], update);
        }
        case kFileOfRange: {
            const int start = ReadNumber(request, kStartVersion);
            const int end = ReadNumber(request, kEndVersion);
            const Update* last = end == -1 ? repository_.Latest() : &FindUpdate(repository_, end);
            // The version answer of a range can leave the version out, but here there is no file
            // to send, so an empty repository is a refusal.
            if (last == nullptr) throw BadRequest("no updates");
            // An empty range, such as start 5 and end 5, gives a count of 0, and FileIndex then
            // refuses every index.
            const auto files = repository_.FilesOfRange(start, last->number);
            return FileAnswer(kind, (*files)[FileIndex(request, files->size())], *last);
        }
        default:
            throw BadRequest("unknown \"requestKey\" " + std::to_string(kind));
    }
}

Answer RequestHandler::VersionAnswer(int kind, const Update* update, std::size_t countFiles) const {
    JsonWriter w;
    w.BeginObject().Member(kAnswerKey, kind);
    // An empty repository has no version to tell; the client then reports no update.
    if (update != nullptr) {
        w.Member(kIdVersion, update->number)
            .Member(kDescription, update->description)
            .Member(kCountFiles, static_cast<long long>(countFiles))
            .Member(kDateTime, FormatUpdateDate(update->date, dateFormat_));
        WriteManifest(w, *update);
    }
    WriteTrust(w);
    return Reply(kind, w.EndObject().Take());
}

Answer RequestHandler::UpdatesAnswer() const {
    const std::vector<Update>& updates = repository_.Updates();
    JsonWriter w;
    w.BeginObject()
        .Member(kAnswerKey, kAvailableVersions)
        .Member(kCountUpdates, static_cast<long long>(updates.size()))
        .BeginArray(kUpdates);
    for (const Update& update : updates) {
        w.BeginObject()
            .Member(kIdVersion, update.number)
            .Member(kDateTime, FormatUpdateDate(update.date, dateFormat_))
            .Member(kDescription, update.description)
            .EndObject();
    }
    w.EndArray();
    WriteTrust(w);
    return Reply(kAvailableVersions, w.EndObject().Take());
}

// The served file may date from an earlier update than run, since a full version or a range takes
// each path from the newest update holding it.
Answer RequestHandler::FileAnswer(int kind, const VersionFile& served, const Update& run) {
    const RepositoryFile& file = *served.file;
    // For "bin/app.dat" the base name is "app.dat"; a path without a slash is its own base name.
    const std::size_t slash = file.relativePath.rfind('/');
    const std::string baseName =
        slash == std::string::npos ? file.relativePath : file.relativePath.substr(slash + 1);
    std::string nameApp = file.relativePath;
    std::replace(nameApp.begin(), nameApp.end(), '/', kPathSeparator);

    Answer answer;
    answer.kind = kind;
    // The answer shares ownership of the packed file, so its hex text stays alive until the answer
    // is gone. A failure to read throws and reaches Handle as a 500.
    answer.file = cache_.Get(file.source, baseName);
    // Written with an empty "FILE" as the last member, then cut before its closing quote: the
    // hexadecimal text needs no escaping, so it goes between the two parts unchanged.
    JsonWriter w;
    w.BeginObject()
        .Member(kAnswerKey, kind)
        .Member(kNameApp, nameApp)
        .Member(kMd5Pack, answer.file->md5Pack)
        .Member(kMd5, answer.file->md5);
    // The manifest of the run's version, the one its version answer carried: it lists every file
    // of the product at that version. Before "FILE", so a client has the list to check the file
    // against when its content begins.
    WriteManifest(w, run);
    answer.text = w.Member(kFile, "").EndObject().Take();
    // The text ends in an empty string and the closing brace, so its last two characters are the
    // quote and the brace. They become the tail before the text is shortened; with hex 4D5A the
    // three parts sent in order read "FILE":"4D5A"}.
    answer.tail = answer.text.substr(answer.text.size() - 2);
    answer.text.resize(answer.text.size() - 2);
    return answer;
}
