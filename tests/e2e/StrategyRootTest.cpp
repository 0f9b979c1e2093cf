// A station that trusts a root of the maker's keys, through the real reader thread and
// strategies: every version answer needs the server's fresh timestamp under the newest root, roots
// rotate through the answers, and manifests need a threshold of release keys. Every way of
// freezing, holding back or forging what the server says installs nothing and says why.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FaultFixture.h"
#include "Repository.h"
#include "RepositoryManifests.h"
#include "audit/Journal.h"
#include "audit/StationTrust.h"
#include "audit/StatusCommand.h"
#include "protocol/JsonAnswer.h"
#include "protocol/JsonWriter.h"
#include "signing/Manifest.h"
#include "signing/TrustRoots.h"
#include "signing/UpdateSignature.h"
#include "support/TestRoots.h"
#include "support/TestSigner.h"

using namespace talvik;

namespace {

// The client's own readers and writers, not the reference server's namesakes.
using talvik::RootMetadata;
using talvik::Timestamp;
using talvik::WriteRoot;
using talvik::WriteTimestamp;

// Drives the client's reader thread against the reference request handler and rewrites the version
// answers on their way out, then checks the log, the window, the installed files, the journal and
// the kept state. The fixture's fields say which roots, timestamp and signers the server uses;
// they are read again for each version answer, so a test can change them between runs without a
// new server. Tests first set the fields and the files on disk, then call Serve, StartThread and
// RunToEnd in that order, because StartServer fills in the port that StartThread passes to the
// thread. A table of refusals shares one test body, while honest servers, key rotation and
// stations without a root in use have tests of their own.
constexpr UnixTime kHour = 3600;
constexpr UnixTime kDay = 24 * kHour;

// The installation has update 1; the server's newest is 2: a.txt changes, c.txt is new.
const std::map<std::string, std::string> kUpdate1 = {{"a.txt", "a1"}, {"dir/b.txt", "b1"}};
const std::map<std::string, std::string> kUpdate2 = {{"a.txt", "a2"}, {"c.txt", "c2"}};

// Selects the answers that Serve extends with roots, timestamp and signatures. The table's rows
// alter kind 4 in a kFull run, kind 6 in kAvailable and kind 7 in kRange. A version answer left
// out here would reach the station without a timestamp and be refused for that reason.
bool IsVersionAnswer(const Answer& answer) {
    return answer.kind == 1 || answer.kind == 4 || answer.kind == 6 || answer.kind == 7;
}

// Builds a JSON array of strings, a comma before all but the first. No texts give "[]", so "nobody
// signed" goes out as an empty array and not as an absent member.
std::string Strings(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        out += (i == 0 ? "" : ",") + JsonWriter::Quoted(texts[i]);
    }
    return out + "]";
}

// Puts the whole log into failure messages, one line per entry, so a mismatch shows what the
// station said instead.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The members are public because the table's lambdas and helpers such as HandOver are not members
// and reach the fixture through a reference. For the same reason ini, protected in the base, is
// made public again below.
class RootModeTest : public StrategyRunTest {
  public:
    void SetUp() override {
        // Comes first: it creates the temporary folders, points the settings path at the ini file
        // and sets the test clock, all of which the lines below build on.
        StrategyRunTest::SetUp();
        AddUpdate(1, kUpdate1);
        AddUpdate(2, kUpdate2);
        // Needs both updates on disk, and must come before SignFile and ManifestText, which read
        // the manifest files. Serve scans the repository later still, when manifests and
        // signatures are in place.
        WriteManifests(Repository::Scan(repo(), {}, Repository::Manifests::Ignore), repo());
        // The server's "MANIFEST_SIG", which a station with a root does not read.
        for (const int number : {1, 2}) releaseKey.SignFile(ManifestPath(number));
        for (const auto& [path, contents] : kUpdate1) WriteFile(install() / path, contents);
        SetInstalledVersion(1);
        // Read once, and the dates in the tests are offsets from it, so the times expected in
        // messages match to the second.
        now = UnixNow();
        roles.root = {&rootKey};
        roles.release = {&releaseKey};
        roles.timestamp = {&timestampKey};
        // The roles must be filled in before this: root 1 lists one key for each of the three
        // roles. A row that needs another root 1 calls InstallRoot again and overwrites this file.
        InstallRoot(MakeRoot(1, now + 365 * kDay, roles));
        // In order: the latest version, the hash of its manifest's bytes, the issue time and the
        // expiry. The default is thus valid for 25 hours, one of them already past, and names
        // update 2.
        timestamp = {2, Sha256OfBytes(ManifestText(2)), now - kHour, now + kDay};
        timestampSigners = {&timestampKey};
        releaseSigners = {&releaseKey};
    }
    void TearDown() override {
        // Undone here and not at the end of the test that sets it, since a failed ASSERT leaves
        // the test body early and the setting lives outside the fixture.
        SetSystemTrustDirectoryForTesting("");
        StrategyRunTest::TearDown();
    }

    using StrategyRunTest::ini;
    // A file beside the program and its settings.
    fs::path Beside(const char* name) const { return root / name; }
    fs::path ManifestPath(int number) const {
        return repo() / std::to_string(number) / kManifestFileName;
    }
    std::string ManifestText(int number) const { return ReadFile(ManifestPath(number)); }
    // The root the station is installed with, beside the program as a client built by hand has it.
    void InstallRoot(const RootMetadata& installed) {
        WriteFile(root / kTrustedRootFileName, WriteRoot(installed));
    }
    // The server's "ROOTS" gets `metadata` signed by `signers`.
    void OfferRoot(const RootMetadata& metadata, const std::vector<const TestSigner*>& signers) {
        // Written out once: the signatures are made over this very string, and the same string is
        // what the answer later carries.
        const std::string text = WriteRoot(metadata);
        // The order of calls is the order in "ROOTS". A signer listed twice yields two signatures,
        // which the threshold row below relies on.
        roots.push_back({text, SignedBy(text, signers)});
    }
    // What the station kept of an earlier answer.
    void AcceptedEarlier(const Timestamp& earlier) {
        WriteFile(KeptTimestampBeside(ini().string()), WriteTimestamp(earlier));
    }
    // Serialised from the field at the moment of the call, so after a change to `timestamp` the
    // next answer carries the new text with signatures to match.
    std::string TimestampText() const { return WriteTimestamp(timestamp); }

    // The members a server with a root adds to every version answer.
    std::string Members(const Answer& answer) const {
        // The text starts with a comma because Serve puts it behind members already there. "ROOTS"
        // is sent even when there are none, as an empty array.
        std::string members = ",\"ROOTS\":[";
        for (std::size_t i = 0; i < roots.size(); ++i) {
            members += std::string(i == 0 ? "" : ",") +
                       "{\"root\":" + JsonWriter::Quoted(roots[i].text) +
                       ",\"signatures\":" + Strings(roots[i].signatures) + "}";
        }
        members += "]";
        // Without a timestamp both members are left out, not sent empty.
        if (sendTimestamp) {
            const std::string text = TimestampText();
            members += ",\"TIMESTAMP\":" + JsonWriter::Quoted(text) +
                       ",\"TIMESTAMP_SIGS\":" + Strings(SignedBy(text, timestampSigners));
        }
        // The manifest is taken from the answer itself and not from the repository, so the
        // signatures fit whichever version the answer offers, also after a row has swapped it. An
        // answer with no "MANIFEST", such as the one NoVersion leaves, gets no "MANIFEST_SIGS".
        JsonAnswer parsed;
        if (parsed.Parse(answer.text)) {
            if (const JsonValue* manifest = parsed.Root()->Get("MANIFEST")) {
                members += ",\"MANIFEST_SIGS\":" +
                           Strings(SignedBy(std::string(manifest->Text()), releaseSigners));
            }
        }
        return members;
    }
    // Serves the repository with those members; `change` may alter an answer first. The
    // reference server's own "MANIFEST_SIGS" (from the repository's signature files) gives way to
    // the signatures the test chooses.
    void Serve(std::function<void(RootModeTest&, Answer&)> change = {}) {
        StartServer([this, change](const std::string&, Answer& answer) {
            // Runs before the members are added, so the signatures cover the altered answer: a row
            // changes what the server claims and does not break a signature by accident.
            if (change) change(*this, answer);
            if (IsVersionAnswer(answer)) {
                // Must precede the insertion: afterwards the first "MANIFEST_SIGS" found could be
                // the test's own, and without it the answer would have the member twice.
                DropMember(answer.text, ",\"MANIFEST_SIGS\":[");
                // The last brace closes the whole object, so the new members land at its top
                // level, behind the existing ones.
                answer.text.insert(answer.text.rfind('}'), Members(answer));
            }
        });
    }
    // Removes the array member that `opening` begins (`,"NAME":[`), strings inside it skipped.
    static void DropMember(std::string& text, const std::string& opening) {
        // The match includes the comma before the name, so erasing it together with the array
        // leaves valid JSON: {"a":"1","S":["x]"],"b":"2"} becomes {"a":"1","b":"2"} for the
        // opening ,"S":[ because the bracket inside the string is passed over. The first bracket
        // outside a string ends the member, so the array may hold strings but no nested arrays. If
        // the member is absent, the text stays as it is.
        const std::size_t from = text.find(opening);
        if (from == std::string::npos) return;
        bool inString = false;
        for (std::size_t i = from + opening.size(); i < text.size(); ++i) {
            if (inString) {
                // Steps over the escaped character as well, so an escaped quote does not end the
                // string early.
                if (text[i] == '\\') {
                    ++i;
                } else if (text[i] == '"') {
                    inString = false;
                }
            } else if (text[i] == '"') {
                inString = true;
            } else if (text[i] == ']') {
                text.erase(from, i + 1 - from);
                return;
            }
        }
    }
    // The answer the reference server gives to `body`, of the kind `kind`.
    std::string HandledAs(const std::string& body, int kind) const {
        // Asks the handler directly, past Serve's hook, and uses just the answer's text.
        std::string text = handler->Handle(body).text;
        const std::string key = "\"answerKey\":\"";
        const std::size_t at = text.find(key) + key.size();
        // Replaces what stands between the quotes after "answerKey": with kind 4, "answerKey":"7"
        // becomes "answerKey":"4". The answer must contain that key, as a failed search is not
        // checked for.
        text.replace(at, text.find('"', at) - at, std::to_string(kind));
        return text;
    }
    std::vector<JournalEntry> JournalLines() const {
        return ReadJournal(JournalBeside(ini().string())).entries;
    }
    std::vector<std::string> LogSince(std::size_t from) const {
        // The caller notes the log's size before a step and gets the lines added since. The min
        // keeps the start within the log, so a larger number gives an empty list.
        const std::vector<std::string> all = window.LogTexts();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    UnixTime now = 0;
    // rootKey, releaseKey and timestampKey are the ones root 1 lists in SetUp. The others are
    // unknown to the station until a test puts them into a root.
    TestSigner rootKey, rootKey2, newRootKey, releaseKey, releaseKey2, timestampKey;
    // Says who may sign, while the two signer lists below say who does. Most refusals about
    // signatures come from letting the two differ. The roles hold pointers to the signers, which
    // must therefore outlive them.
    RootRoles roles;
    std::vector<SignedRoot> roots;
    Timestamp timestamp;
    bool sendTimestamp = true;
    std::vector<const TestSigner*> timestampSigners;
    std::vector<const TestSigner*> releaseSigners;
};

// One way for a server or a station's files to be wrong. `prepare` runs once before the server
// starts, `change` runs on each answer, and either may be empty. `reason` is a function because
// key ids and times exist only once the fixture does; it is called after the run. The name becomes
// part of the test's name, so it must be unique and made of letters and digits.
struct Refusal {
    const char* name;
    Catalogue run;
    std::function<void(RootModeTest&)> prepare;
    std::function<void(RootModeTest&, Answer&)> change;
    std::function<std::string(RootModeTest&)> reason;  // after "Обновление отклонено: "
    // It is 2 where the answer still names update 2, even if that is refused, 1 where the
    // installed version is offered again, and -1 where the answer names no version or is a list.
    int offered;                                       // the outcome's "to"
};

// Found by GoogleTest through the type's namespace; without it a failing row would be printed as
// raw bytes.
void PrintTo(const Refusal& row, std::ostream* os) { *os << row.name; }

// For reasons that depend on neither keys nor times. The text is captured by value because the
// table outlives this call.
std::function<std::string(RootModeTest&)> Reason(std::string text) {
    return [text](RootModeTest&) { return text; };
}

// A root 2 that hands over from root 1's key to a new one.
RootMetadata HandOver(RootModeTest& t, UnixTime expires) {
    // Works on a copy, so the fixture's roles keep the old root key. Release and timestamp keys
    // carry over, which leaves the root's own signatures and expiry as the things a row can get
    // wrong.
    RootRoles roles = t.roles;
    roles.root = {&t.newRootKey};
    return MakeRoot(2, expires, roles);
}

// Answers to a request for the newest version whose idVersion is -1: no "idVersion" at all.
void NoVersion(RootModeTest&, Answer& a) {
    // The kind is kept so that the station still takes it as the answer to its request. Serve then
    // adds the signed timestamp naming version 2, and that contradiction is what the station must
    // notice.
    if (a.kind == 1 || a.kind == 4 || a.kind == 7) {
        a.text = "{\"answerKey\":\"" + std::to_string(a.kind) + "\"}";
    }
}

// The table is built before any fixture exists, so its lambdas capture nothing and get the fixture
// as an argument. A row states how it departs from the valid state SetUp leaves.
const Refusal kRefusals[] = {
    {"NoTimestamp",
     kLastUpdate,
     [](RootModeTest& t) { t.sendTimestamp = false; },
     {},
     Reason("метка свежести отсутствует"),
     2},
    {"ExpiredTimestamp",
     kFull,
     [](RootModeTest& t) {
         // Moved back as well, because SetUp's issue time, an hour ago, would coincide with the
         // expiry set on the next line.
         t.timestamp.issued = t.now - 2 * kDay;
         t.timestamp.expires = t.now - kHour;
     },
     {},
     [](RootModeTest& t) { return "метка свежести истекла " + UtcTimeText(t.now - kHour); },
     2},
    {"TimestampIssuedInTheFuture",
     kLastUpdate,
     [](RootModeTest& t) { t.timestamp.issued = t.now + kHour; },
     {},
     [](RootModeTest& t) {
         return "метка свежести выпущена в будущем: " + UtcTimeText(t.now + kHour);
     },
     2},
    {"TimestampOlderThanTheLast",
     kRange,
     [](RootModeTest& t) {
         Timestamp last = t.timestamp;
         // The kept timestamp is 59 minutes newer than the offered one and otherwise equal, so the
         // issue time alone decides.
         last.issued = t.now - 60;
         t.AcceptedEarlier(last);
     },
     {},
     [](RootModeTest& t) {
         return "метка свежести старше принятой: выпущена " + UtcTimeText(t.now - kHour) +
                ", принятая — " + UtcTimeText(t.now - 60);
     },
     2},
    {"TimestampNamingALowerLatest",
     kLastUpdate,
     [](RootModeTest& t) {
         Timestamp last = t.timestamp;
         last.latest = 3;
         // Older than the offered timestamp by an hour, so the check of the issue times passes and
         // the drop from version 3 to 2 is what gets refused.
         last.issued = t.now - 2 * kHour;
         t.AcceptedEarlier(last);
     },
     {},
     Reason("метка свежести называет версию 2 ниже принятой 3"),
     2},
    {"TimestampSignedByAReleaseKey",
     kFull,
     [](RootModeTest& t) { t.timestampSigners = {&t.releaseKey}; },
     {},
     [](RootModeTest& t) {
         // The release key is in the root, but under another role, so for a timestamp it counts as
         // unknown.
         return "метка свежести не подписана порогом ключей: 0 из 1 (неизвестный ключ " +
                t.releaseKey.IdText() + ")";
     },
     2},
    {"ExpiredInstalledRoot",
     kLastUpdate,
     [](RootModeTest& t) { t.InstallRoot(MakeRoot(1, t.now - kDay, t.roles)); },
     {},
     [](RootModeTest& t) { return "корень версии 1 истёк " + UtcTimeText(t.now - kDay); },
     2},
    {"ExpiredNewestRoot",
     kFull,
     [](RootModeTest& t) {
         // Signed by the old and the new root key, so the handover itself holds and the expiry a
         // minute ago is the one thing wrong. The rotation test shows that an expired root is
         // passed through when a later one follows it.
         t.OfferRoot(HandOver(t, t.now - 60), {&t.rootKey, &t.newRootKey});
     },
     {},
     [](RootModeTest& t) { return "корень версии 2 истёк " + UtcTimeText(t.now - 60); },
     2},
    {"RootSignedOnlyByTheOldKeys",
     kRange,
     [](RootModeTest& t) { t.OfferRoot(HandOver(t, t.now + kDay), {&t.rootKey}); },
     {},
     [](RootModeTest& t) {
         // The old key satisfies root 1's threshold, so the refusal comes from root 2's own
         // threshold, where that key is unknown. The next row is the reverse case.
         return "корень версии 2 не подписан порогом своих ключей корня: 0 из 1 (неизвестный "
                "ключ " +
                t.rootKey.IdText() + ")";
     },
     2},
    {"RootSignedOnlyByTheNewKeys",
     kLastUpdate,
     [](RootModeTest& t) { t.OfferRoot(HandOver(t, t.now + kDay), {&t.newRootKey}); },
     {},
     [](RootModeTest& t) {
         return "корень версии 2 не подписан порогом ключей корня версии 1: 0 из 1 (неизвестный "
                "ключ " +
                t.newRootKey.IdText() + ")";
     },
     2},
    {"TheSameRootKeyTwiceTowardAThresholdOfTwo",
     kFull,
     [](RootModeTest& t) {
         RootRoles two = t.roles;
         two.root = {&t.rootKey, &t.rootKey2};
         // Both keys of the installed root must now sign a successor. t.roles is untouched, so
         // root 2 from HandOver still needs just its one new key.
         two.rootThreshold = 2;
         t.InstallRoot(MakeRoot(1, t.now + kDay, two));
         // Three signatures, but rootKey counts once: 1 of 2 for root 1. newRootKey meets root 2's
         // own threshold and is the unknown key the message names.
         t.OfferRoot(HandOver(t, t.now + kDay), {&t.rootKey, &t.rootKey, &t.newRootKey});
     },
     {},
     [](RootModeTest& t) {
         return "корень версии 2 не подписан порогом ключей корня версии 1: 1 из 2 (неизвестный "
                "ключ " +
                t.newRootKey.IdText() + ")";
     },
     2},
    {"ReleaseThresholdNotMet",
     kLastUpdate,
     [](RootModeTest& t) {
         RootRoles two = t.roles;
         two.release = {&t.releaseKey, &t.releaseKey2};
         // releaseSigners still holds releaseKey alone, hence 1 of 2. No unknown key signed, so
         // the message names none.
         two.releaseThreshold = 2;
         t.InstallRoot(MakeRoot(1, t.now + kDay, two));
     },
     {},
     Reason("манифест не подписан порогом ключей выпуска: 1 из 2"),
     2},
    // The release key's signature in "MANIFEST_SIG" is what a station without a root reads.
    {"ManifestSigAloneIsNotRead",
     kRange,
     [](RootModeTest& t) { t.releaseSigners = {}; },
     {},
     Reason("манифест не подписан порогом ключей выпуска: 0 из 1 (нет подписи)"),
     2},
    {"ManifestHashNotTheTimestamps",
     kFull,
     [](RootModeTest& t) { t.timestamp.manifestSha256 = Sha256OfBytes(t.ManifestText(1)); },
     {},
     Reason("манифест версии 2 не тот, что назван меткой свежести"),
     2},
    {"OfferedAboveTheTimestampsLatest",
     kLastUpdate,
     [](RootModeTest& t) {
         // Version and hash are changed together, so the timestamp agrees with itself and the
         // conflict is with the server offering update 2.
         t.timestamp.latest = 1;
         t.timestamp.manifestSha256 = Sha256OfBytes(t.ManifestText(1));
     },
     {},
     Reason("метка свежести называет последней версию 1, а не 2"),
     2},
    {"NoUpdateAgainstANewerTimestamp",
     kLastUpdate,
     {},
     NoVersion,
     Reason("сервер скрывает версию 2"),
     -1},
    {"NoUpdateOfTheWholeVersionAgainstANewerTimestamp",
     kFull,
     {},
     NoVersion,
     Reason("сервер скрывает версию 2"),
     -1},
    {"NoUpdateInTheInformationAgainstANewerTimestamp",
     kLastVersionInfo,
     {},
     NoVersion,
     Reason("сервер скрывает версию 2"),
     -1},
    {"NoFilesAgainstANewerTimestamp",
     kRange,
     {},
     [](RootModeTest&, Answer& a) {
         if (a.kind != 7) return;
         const std::string count = "\"CountFiles\":\"";
         const std::size_t at = a.text.find(count) + count.size();
         // The answer still names version 2 but claims that there is nothing to fetch, which is
         // why the outcome's "to" stays 2.
         a.text.replace(at, a.text.find('"', at) - at, "0");
     },
     Reason("сервер скрывает версию 2"),
     2},
    {"TheInstalledVersionOfferedAgain",
     kFull,
     {},
     [](RootModeTest& t, Answer& a) {
         if (a.kind != 4) return;
         // A genuine answer for the range that ends at version 1, relabelled as the whole-version
         // answer. Serve signs the manifest it carries, so what gives it away is the timestamp
         // naming version 2.
         a.text = t.HandledAs(R"({"requestKey":"7","StartVersion":"-1","EndVersion":"1"})", 4);
     },
     Reason("сервер скрывает версию 2"),
     1},
    {"AListWithoutTheNewestVersion",
     kAvailable,
     {},
     [](RootModeTest&, Answer& a) {
         if (a.kind != 6) return;
         // Well formed, but it lists version 1 alone while the timestamp beside it names 2.
         a.text = R"({"answerKey":"6","countUpdates":"1","updates":[{"idVersion":"1",)"
                  R"("DateTime":"01.03.2017 10:30:00","Description":"Обновление"}]})";
     },
     Reason("сервер скрывает версию 2"),
     -1},
    // The kept roots lie where the operators' group writes: a root of one's own there is no root.
    {"KeptRootsOfAnotherMaker",
     kLastUpdate,
     [](RootModeTest& t) {
         const std::string text = WriteRoot(HandOver(t, t.now + kDay));
         // The same layout as "ROOTS" in an answer. Root 2 here is signed by its own new key and
         // not by root 1's, so the station must check kept roots against the installed one and not
         // take them as already verified.
         WriteFile(KeptRootsBeside(t.ini().string()),
                   "{\"ROOTS\":[{\"root\":" + JsonWriter::Quoted(text) +
                       ",\"signatures\":" + Strings(SignedBy(text, {&t.newRootKey})) + "}]}\n");
     },
     {},
     [](RootModeTest& t) {
         return "проверенные корни непригодны: корень версии 2 не подписан порогом ключей корня "
                "версии 1: 0 из 1 (неизвестный ключ " +
                t.newRootKey.IdText() + ")";
     },
     2},
    {"RootFileGoneAfterARotation",
     kFull,
     [](RootModeTest& t) {
         fs::remove(t.Beside(kTrustedRootFileName));
         // With these keys and no root file a station would work by keys alone, as a later test
         // shows. The journal's "root" line below is what tells that a root was in use here.
         WriteFile(t.Beside(kTrustedKeysFileName), t.releaseKey.PublicKeyFile());
         Journal(JournalBeside(t.ini().string()))
             .Append(
                 JournalLine("root").Number("version", 2).Text("expires", "2030-01-01T00:00:00Z"));
     },
     {},
     Reason("файл корня доверия исчез после смены корней"),
     2},
    // The roots kept went, and the server no longer sends the root the journal says was taken.
    {"AnOlderRootThanTheJournalNames",
     kLastUpdate,
     [](RootModeTest& t) {
         // The server sends an empty "ROOTS" and no roots are kept, so the station can get no
         // further than root 1 while its journal names 2.
         Journal(JournalBeside(t.ini().string()))
             .Append(
                 JournalLine("root").Number("version", 2).Text("expires", "2030-01-01T00:00:00Z"));
     },
     {},
     Reason("журнал называет корень версии 2, а проверен корень версии 1"),
     2},
};

class RootRefusalTest : public RootModeTest, public ::testing::WithParamInterface<Refusal> {};

// Runs one row of the table. A refused run still logs its end line, so RunToEnd returns true here
// as well.
TEST_P(RootRefusalTest, InstallsNothingRecordsNothingAndSaysWhy) {
    const Refusal& row = GetParam();
    if (row.prepare) row.prepare(*this);
    // Taken after `prepare`, so the comparison covers what the run itself did.
    const auto before = Snapshot(install());
    Serve(row.change);
    StartThread();
    ASSERT_TRUE(RunToEnd(row.run));

    const std::string line = "Обновление отклонено: " + row.reason(*this);
    const std::vector<std::string> log = window.LogTexts();
    EXPECT_EQ(std::count(log.begin(), log.end(), line), 1) << line << "\n" << Joined(log);
    EXPECT_EQ(Snapshot(install()), before);
    EXPECT_EQ(InstalledVersion(), 1);
    EXPECT_EQ(window.heading, "Проверка не выполнена");
    EXPECT_EQ(window.details, line);
    const std::vector<JournalEntry> journal = JournalLines();
    // An ASSERT, since back() below must not be called on an empty journal.
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().Event(), "outcome");
    EXPECT_EQ(journal.back().Get("result"), line);
    EXPECT_EQ(journal.back().Get("to"), std::to_string(row.offered));
    // A "root" line is allowed, as some rows write one themselves; "record" and "file" would mean
    // that something was taken or installed.
    for (const JournalEntry& entry : journal) {
        EXPECT_NE(entry.Event(), "record");
        EXPECT_NE(entry.Event(), "file");
    }
}

// Names the tests after their rows instead of numbering them. The slash GoogleTest puts before the
// name is replaced by the base SetUp, which uses the test's name for a folder.
INSTANTIATE_TEST_SUITE_P(Table, RootRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

class RootRunTest : public RootModeTest, public ::testing::WithParamInterface<Catalogue> {};

// The counterpart to the refusals: with SetUp's state unchanged, the same checks let the update
// through.
TEST_P(RootRunTest, AnHonestServerIsVerifiedInstalledAndRecorded) {
    Serve();
    StartThread();
    ASSERT_TRUE(RunToEnd(GetParam()));

    const std::vector<std::string> log = window.LogTexts();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Подписи обновлений проверяются по корню доверия версии 1"),
              1);
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Подпись обновления 2 проверена, ключ " + releaseKey.IdText()),
              1)
        << Joined(log);
    EXPECT_TRUE(TextsStartingWith("Обновление отклонено").empty()) << Joined(log);
    EXPECT_EQ(ReadFile(install() / "a.txt"), "a2");
    EXPECT_EQ(ReadFile(install() / "c.txt"), "c2");
    EXPECT_EQ(InstalledVersion(), 2);
    // The timestamp is kept: no answer after it may go back behind it.
    EXPECT_EQ(ReadFile(KeptTimestampBeside(ini().string())), TimestampText());
    std::size_t files = 0;
    for (const JournalEntry& entry : JournalLines()) {
        if (entry.Event() != "file") continue;
        ++files;
        // The journal says for each file which release key vouched for it.
        EXPECT_EQ(entry.Get("key"), releaseKey.IdText());
    }
    EXPECT_GE(files, 2u);
}

// The three entries whose runs install files; the information and list entries appear in other
// tests.
INSTANTIATE_TEST_SUITE_P(Kinds, RootRunTest, ::testing::Values(kLastUpdate, kFull, kRange));

// Every key of root 1 is replaced on the way to root 3, root 2 expires meanwhile, and the
// release keys of root 3 sign with a threshold of two: the station follows, installs, keeps root
// 3 for its next start, and trusts none of root 1's keys any more.
TEST_F(RootModeTest, ARotationThatReplacesEveryKeyInstallsAndIsKept) {
    TestSigner root2a, root2b, release2, timestamp2, root3, release3a, release3b, timestamp3;
    RootRoles second;
    second.root = {&root2a, &root2b};
    second.rootThreshold = 2;
    second.release = {&release2};
    second.timestamp = {&timestamp2};
    // Expired an hour ago on purpose: it serves as a step to root 3, and a station that was away
    // for long must still get past it.
    const RootMetadata two = MakeRoot(2, now - kHour, second);
    RootRoles third;
    third.root = {&root3};
    third.release = {&release3a, &release3b};
    third.releaseThreshold = 2;
    third.timestamp = {&timestamp3};
    const RootMetadata three = MakeRoot(3, now + 30 * kDay, third);
    // One list of signatures has to meet two thresholds: rootKey for root 1, and root2a with
    // root2b for root 2's own two. The mixed order shows that position does not matter.
    OfferRoot(two, {&root2b, &rootKey, &root2a});
    // Root 2's pair vouches for the successor and root3 signs for itself.
    OfferRoot(three, {&root2a, &root3, &root2b});
    // The timestamp's contents stay those of SetUp; from here on the newest root's keys sign it
    // and the manifest.
    timestampSigners = {&timestamp3};
    releaseSigners = {&release3a, &release3b};
    Serve();
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastUpdate));

    const std::vector<std::string> log = window.LogTexts();
    const std::vector<std::string> expectedInOrder = {
        "Корень доверия обновлён до версии 2", "Корень доверия обновлён до версии 3",
        "Подпись обновления 2 проверена, ключи " + release3a.IdText() + ", " + release3b.IdText(),
        "Обновление 2 установлено"};
    auto at = log.begin();
    for (const std::string& line : expectedInOrder) {
        // The search resumes at the previous match, so the lines must appear in this order, though
        // others may stand between them.
        at = std::find(at, log.end(), line);
        ASSERT_NE(at, log.end()) << line << "\n" << Joined(log);
    }
    EXPECT_EQ(InstalledVersion(), 2);
    EXPECT_EQ(ReadFile(install() / "c.txt"), "c2");
    std::vector<std::pair<std::string, std::string>> journaledRoots;
    for (const JournalEntry& entry : JournalLines()) {
        if (entry.Event() == "root") {
            journaledRoots.emplace_back(entry.Get("version").value_or(""),
                                        entry.Get("expires").value_or(""));
        }
    }
    // Root 2 is journaled with its past expiry too: the journal records each step taken, not just
    // the last root.
    const std::vector<std::pair<std::string, std::string>> expectedRoots = {
        {"2", UtcTimeText(now - kHour)}, {"3", UtcTimeText(now + 30 * kDay)}};
    EXPECT_EQ(journaledRoots, expectedRoots);

    // The next start begins at root 3, and monitoring hears of it.
    thread.reset();
    server.reset();
    const std::string status = StatusCommand(ini().string()).output;
    EXPECT_NE(status.find("\nподписи: корень версии 3, метка свежести до " +
                          UtcTimeText(timestamp.expires) + "\n"),
              std::string::npos)
        << status;
    // With no roots in the answers, root 3 can come only from what the station kept itself.
    roots.clear();
    // A minute newer than the timestamp kept from the first run, and still in the past.
    timestamp.issued += 60;
    // The window outlives the thread and still holds the first run's lines.
    const std::size_t from = window.LogTexts().size();
    Serve();
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastVersionInfo));
    std::vector<std::string> secondRun = LogSince(from);
    EXPECT_EQ(std::count(secondRun.begin(), secondRun.end(),
                         "Подписи обновлений проверяются по корню доверия версии 3"),
              1)
        << Joined(secondRun);
    EXPECT_TRUE(TextsStartingWith("Обновление отклонено").empty()) << Joined(secondRun);
    EXPECT_EQ(window.heading, "Доступно обновление:");

    // Root 1's timestamp key is nobody's now.
    timestampSigners = {&timestampKey};
    // The server from the second run is still up, and its next answer picks up both changes.
    timestamp.issued += 60;
    ASSERT_TRUE(RunToEnd(kLastVersionInfo));
    EXPECT_EQ(TextsStartingWith("Обновление отклонено: метка свежести не подписана порогом "
                                "ключей: 0 из 1 (неизвестный ключ " +
                                timestampKey.IdText() + ")")
                  .size(),
              1u)
        << Joined(window.LogTexts());
    EXPECT_EQ(window.heading, "Проверка не выполнена");

    // A station whose last timestamp ran out takes no update: monitoring must look.
    thread.reset();
    // The clock counts in days, so this is two days on: past the timestamp's expiry at one day,
    // yet within root 3's thirty.
    clock = clock.load() + 2;
    const CommandOutcome late = StatusCommand(ini().string());
    EXPECT_EQ(late.exitCode, kCommandFoundDifferences);
    EXPECT_NE(late.output.find("\n  the last accepted timestamp expired at " +
                               UtcTimeText(timestamp.expires) + "\n"),
              std::string::npos)
        << late.output;
}

// A station with trusted keys and no root reads none of the new members: a timestamp that would
// be refused, roots nobody signed and no release signatures change nothing.
TEST_F(RootModeTest, AStationWithKeysAloneIgnoresRootsAndTimestamps) {
    fs::remove(root / kTrustedRootFileName);
    WriteFile(root / kTrustedKeysFileName, releaseKey.PublicKeyFile());
    timestamp.expires = now - kDay;
    timestamp.issued = now - 2 * kDay;
    // An expired root 2 with no signatures at all, which a station that read it would have to
    // refuse.
    OfferRoot(HandOver(*this, now - kDay), {});
    releaseSigners = {};
    Serve();
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    EXPECT_TRUE(TextsStartingWith("Обновление отклонено").empty()) << Joined(window.LogTexts());
    EXPECT_TRUE(TextsStartingWith("Подписи обновлений проверяются по корню").empty());
    EXPECT_EQ(InstalledVersion(), 2);
    // Nothing is kept either, so the ignored timestamp leaves no trace for a later start.
    EXPECT_FALSE(fs::exists(KeptTimestampBeside(ini().string())));
}

// Where /etc/talvik holds the maker's keys, a root beside the program sets nothing aside: the
// station checks with those keys and reads no timestamp.
TEST_F(RootModeTest, ARootBesideTheProgramCannotSetAsideTheStationsKeys) {
    WriteFile(Beside("etc") / kTrustedKeysFileName, releaseKey.PublicKeyFile());
    // Set before the thread starts. The root from SetUp still lies beside the program, so both
    // sources of trust are present.
    SetSystemTrustDirectoryForTesting(Beside("etc").string());
    // Under a root this is refused, as the NoTimestamp row shows, so a completed install proves
    // that the root was not used.
    sendTimestamp = false;
    Serve();
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    EXPECT_TRUE(TextsStartingWith("Обновление отклонено").empty()) << Joined(window.LogTexts());
    EXPECT_TRUE(TextsStartingWith("Подписи обновлений проверяются по корню").empty());
    EXPECT_EQ(
        TextsStartingWith("Подпись обновления 2 проверена, ключ " + releaseKey.IdText()).size(),
        1u);
    EXPECT_EQ(InstalledVersion(), 2);
}

}  // namespace
