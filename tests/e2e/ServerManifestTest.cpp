// Signed updates on the reference server: which update's manifest and signature each answer
// carries, that answers without them are the answers of a server that knows nothing of signing,
// and which manifests stop the start.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Repository.h"
#include "RepositoryManifests.h"
#include "ServerSupport.h"
#include "UpdateServer.h"
#include "platform/DateTime.h"
#include "platform/FormatSettings.h"
#include "protocol/HexPayload.h"
#include "protocol/JsonWriter.h"
#include "protocol/Messages.h"
#include "signing/Manifest.h"
#include "signing/Minisign.h"
#include "support/CollectedArchive.h"
#include "support/TestSigner.h"

using namespace talvik;
using namespace e2e;
namespace fs = std::filesystem;

namespace {

// Runs two servers over the same three updates, one without manifests and one with updates 1 and 5
// signed, and posts requests to them. One table of requests drives two tests: signed answers must
// verify, parse and describe the file they carry, and must equal the unsigned answers byte for
// byte apart from the manifest members. The other tests compare a manifest with the full version
// it stands for and read signed answers with the client's message classes. Files are read in
// binary mode so that these comparisons see the exact bytes.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// bin/x.dll is in all three updates with different content of the same length, so an answer that
// took it from the wrong update shows in the hash, not in the size. The other files are in one
// update each, which makes older files part of full version 5.
RepositoryModel MakeModel() {
    RepositoryModel model;
    model.updates[1] = {"2023-01-10 08:00:00",
                        "",
                        "Первый выпуск",
                        "",
                        {{"Z.txt", "Z1"}, {"bin/x.dll", "x1"}, {"docs/Руководство.txt", "r1"}}};
    model.updates[2] = {
        "2023-02-11 09:15:30", "", "Второй", "", {{"bin/x.dll", "x2"}, {"c/new.txt", "n2"}}};
    model.updates[5] = {
        "2023-05-20 17:45:00", "", "Пятый", "", {{"bin/x.dll", "x5"}, {"e.txt", "e5"}}};
    return model;
}

// Updates 1 and 5 are signed; update 2 has a manifest that nobody signed yet, which is not
// served. The same files are also served by a server that read them before any manifest existed.
class ServerManifestTest : public ::testing::Test {
  protected:
    // The steps depend on their order: scan for the unsigned server, write the manifests, sign two
    // of them, scan for the signed server. With the signing ahead of the first scan, the baseline
    // answers would carry manifests too; with the second scan ahead of the signing, there would be
    // none to serve.
    static void SetUpTestSuite() {
        SetUserFormatSettings(FormatSettings::Russian());
        directory_ = std::make_unique<TempDirectory>();
        MakeModel().Write(directory_->path());
        ServerOptions options;
        options.log = [](const std::string&) {};
        unsigned_ = std::make_unique<UpdateServer>(Repository::Scan(Root()), options);
        // Port 0 asks the system for a free port; Start returns the one it got, which the requests
        // need.
        unsignedPort_ = unsigned_->Start("127.0.0.1", 0);

        signer_ = std::make_unique<TestSigner>();
        WriteManifests(Repository::Scan(Root(), {}, Repository::Manifests::Ignore), Root());
        for (const int number : {1, 5}) {
            // The trusted comment names the update, so a test can tell the signature of 1 from
            // that of 5 although the key is the same.
            signer_->SignFile(ManifestPath(number), "talvik update " + std::to_string(number));
        }
        std::vector<std::string> warnings;
        signed_ = std::make_unique<UpdateServer>(
            Repository::Scan(Root(), [&](const std::string& line) { warnings.push_back(line); }),
            options);
        signedPort_ = signed_->Start("127.0.0.1", 0);
        warnings_ = warnings;
    }
    // Both servers go before the directory, so neither is left running over files that have been
    // removed.
    static void TearDownTestSuite() {
        signed_.reset();
        unsigned_.reset();
        directory_.reset();
    }

    static const fs::path& Root() { return directory_->path(); }
    static fs::path ManifestPath(int number) {
        return Root() / std::to_string(number) / kManifestFileName;
    }
    // The error text is dropped here, so a caller has to check how many keys it got before relying
    // on them.
    static std::vector<talvik::MinisignKey> Keys() {
        std::string error;
        return talvik::ReadTrustedKeys(signer_->PublicKeyFile(), error);
    }

    // Static because the suite set-up is static and GoogleTest makes a new fixture object for each
    // test. The tests write nothing here, so their order does not matter.
    static inline std::unique_ptr<TempDirectory> directory_;
    static inline std::unique_ptr<TestSigner> signer_;
    static inline std::unique_ptr<UpdateServer> unsigned_, signed_;
    static inline int unsignedPort_ = 0, signedPort_ = 0;
    static inline std::vector<std::string> warnings_;
};

// One request and what its answer must carry. For example, file 3 of full version 5 is c/new.txt:
// its manifest is 5, the version served, while changed is 2, the update that shipped it. Version
// answers have 0 in changed, and it is not looked at.
struct Row {
    std::string request;
    const char* what;
    int manifest;  // whose manifest the answer carries; 0: none
    int changed;   // a file answer's: the update its file comes from
};

// Files of the full version up to 5, by index: Z.txt (1), bin/x.dll (5), c/new.txt (2),
// docs/Руководство.txt (1), e.txt (5). A file answer carries the manifest of the version it is
// served for, the one the run's version answer carried.
const Row kRows[] = {
    {Kind(1), "latest", 5, 0},
    {Kind(4), "full version", 5, 0},
    {RangeRequest(-1, -1), "range to the latest", 5, 0},
    {RangeRequest(5, -1), "range without files still names 5", 5, 0},
    {RangeRequest(-1, 1), "range to 1", 1, 0},
    {RangeRequest(1, 2), "range to the unsigned 2", 0, 0},
    {FileRequest(3, 1, 1), "file of update 1", 1, 1},
    {FileRequest(3, 5, 2), "file of update 5", 5, 5},
    {FileRequest(3, 2, 1), "file of the unsigned update 2", 0, 0},
    {FileRequest(5, 5, 1), "full version 5: a file last changed by 1", 5, 1},
    {FileRequest(5, 5, 2), "full version 5: a file of 5", 5, 5},
    {FileRequest(5, 5, 3), "full version 5: a file of the unsigned 2", 5, 2},
    {FileRequest(5, 1, 2), "full version 1: the older file", 1, 1},
    {FileRequest(5, 2, 2), "full version 2: the file of 2", 0, 0},
    {RangeFileRequest(-1, -1, 4), "range to the latest: a file of 1", 5, 1},
    {RangeFileRequest(1, 5, 1), "range 1..5: a file of 5", 5, 5},
    {RangeFileRequest(1, 5, 2), "range 1..5: a file of the unsigned 2", 5, 2},
    {RangeFileRequest(-1, 2, 1), "range to 2: a file of 1", 0, 0},
};

TEST_F(ServerManifestTest, AnswersCarryTheManifestOfTheVersionTheyServe) {
    const std::vector<talvik::MinisignKey> keys = Keys();
    ASSERT_EQ(keys.size(), 1u);
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        const HttpAnswer answer = Post(signedPort_, row.request);
        ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
        const Parsed json(answer.body);
        ASSERT_TRUE(json.ok());
        if (row.manifest == 0) {
            EXPECT_FALSE(json.Has("MANIFEST"));
            EXPECT_FALSE(json.Has("MANIFEST_SIG"));
            continue;
        }
        EXPECT_EQ(json["MANIFEST"], ReadText(ManifestPath(row.manifest)));
        EXPECT_EQ(json["MANIFEST_SIG"], ReadText(ManifestPath(row.manifest).string() + ".minisig"));
        // The check runs on the strings as decoded from JSON, so a single byte altered by escaping
        // or UTF-8 repair would break the signature.
        const talvik::SignatureCheck check =
            talvik::VerifyMinisign(json["MANIFEST"], json["MANIFEST_SIG"], keys);
        EXPECT_TRUE(check.ok()) << check.reason;
        EXPECT_EQ(check.trustedComment, "talvik update " + std::to_string(row.manifest));

        std::string error;
        const std::optional<talvik::Manifest> manifest =
            talvik::ParseManifest(json["MANIFEST"], error);
        ASSERT_TRUE(manifest) << error;
        EXPECT_EQ(manifest->version, row.manifest);
        // A version answer has no FILE and stops here, once its idVersion matches the manifest: a
        // range to 1 must say 1 in both.
        if (!json.Has("FILE")) {
            EXPECT_EQ(json["idVersion"], std::to_string(row.manifest));
            continue;
        }
        // The manifest lists the very content the answer carries.
        const Bytes zip = DecodeHexPayload(json["FILE"]);
        // The payload is a zip with one entry, while the manifest gives the size and SHA-256 of
        // the unpacked content, so the entry is what gets measured.
        const auto entries = Unzip(zip.data(), zip.size());
        ASSERT_EQ(entries.size(), 1u);
        // nameApp is also the manifest's key: both write bin/x.dll as bin^x.dll.
        const talvik::ManifestFile* line = manifest->Find(json["nameApp"]);
        ASSERT_NE(line, nullptr) << json["nameApp"];
        EXPECT_EQ(line->size, entries[0].second.size());
        EXPECT_EQ(line->sha256, talvik::Sha256OfBytes(entries[0].second));
        EXPECT_EQ(line->changed, row.changed);
    }
}

// A version's manifest is the whole product at that version: exactly the files the full version
// serves, with the content served and the update each last changed in.
TEST_F(ServerManifestTest, AVersionsManifestListsEveryFileOfItsFullVersion) {
    struct Version {
        int number;
        std::map<std::string, std::int32_t> changed;  // by nameApp
    };
    const Version versions[] = {
        {1, {{"Z.txt", 1}, {"bin^x.dll", 1}, {"docs^Руководство.txt", 1}}},
        {5,
         {{"Z.txt", 1},
          {"bin^x.dll", 5},
          {"c^new.txt", 2},
          {"docs^Руководство.txt", 1},
          {"e.txt", 5}}},
    };
    for (const Version& version : versions) {
        SCOPED_TRACE(version.number);
        std::string error;
        const std::optional<talvik::Manifest> manifest =
            talvik::ParseManifest(ReadText(ManifestPath(version.number)), error);
        ASSERT_TRUE(manifest) << error;
        EXPECT_EQ(manifest->version, version.number);
        // The lookups below start from the served files, so an extra line in the manifest would
        // show only in this count.
        ASSERT_EQ(manifest->files.size(), version.changed.size());
        for (std::size_t index = 1; index <= version.changed.size(); ++index) {
            const Parsed json(
                Post(signedPort_, FileRequest(5, version.number, static_cast<int>(index))).body);
            ASSERT_TRUE(json.ok());
            const std::string nameApp = json["nameApp"];
            SCOPED_TRACE(nameApp);
            const talvik::ManifestFile* line = manifest->Find(nameApp);
            ASSERT_NE(line, nullptr);
            const Bytes zip = DecodeHexPayload(json["FILE"]);
            const auto entries = Unzip(zip.data(), zip.size());
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(line->size, entries[0].second.size());
            EXPECT_EQ(line->sha256, talvik::Sha256OfBytes(entries[0].second));
            // Checked first because at would throw on an unknown name instead of failing the
            // expectation.
            ASSERT_EQ(version.changed.count(nameApp), 1u);
            EXPECT_EQ(line->changed, version.changed.at(nameApp));
        }
    }
}

TEST_F(ServerManifestTest, WithoutThemAnswersAreByteForByteThoseOfAServerWithoutSigning) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        const std::string plain = Post(unsignedPort_, row.request).body;
        // All three member names begin with MANIFEST, so one search rules out each of them.
        EXPECT_EQ(plain.find("MANIFEST"), std::string::npos);
        std::string expected = plain;
        if (row.manifest != 0) {
            // The three members, as JSON writes them: before "FILE" in a file answer, last in a
            // version answer.
            const std::string signature =
                ReadText(ManifestPath(row.manifest).string() + ".minisig");
            std::string members = ",\"MANIFEST\":";
            JsonWriter::AppendString(members, ReadText(ManifestPath(row.manifest)));
            members += ",\"MANIFEST_SIG\":";
            JsonWriter::AppendString(members, signature);
            members += ",\"MANIFEST_SIGS\":[";
            JsonWriter::AppendString(members, signature);
            members += "]";
            // A file answer gets the members right before its FILE member. In a version answer
            // size() - 1 is the place of the closing brace, so they land behind the last member.
            const std::size_t file = expected.find(",\"FILE\":\"");
            expected.insert(file != std::string::npos ? file : expected.size() - 1, members);
        }
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies, hex payload
        // included.
        EXPECT_TRUE(Post(signedPort_, row.request).body == expected);
    }
    // The manifest of update 2 is not served until it is signed, and the log says so.
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0], "not signed: " + ManifestPath(2).string() + ": served without it");
}

TEST_F(ServerManifestTest, ClientMessagesReadSignedAnswersAsBefore) {
    structVersionData latest;
    RequestAnswerVersionJsonData version(&latest);
    CheckAnswer(version, Post(signedPort_, Kind(1)).body);
    EXPECT_EQ(latest.idVersion, 5);
    // Counts update 5's own two files, not the five of its full version.
    EXPECT_EQ(latest.CountFiles, 2);
    EXPECT_EQ(latest.Description, "Пятый");

    structResponse response;
    RequestAnswerAllFileIdxJsonData file(5, 2, &response);
    CollectedArchive archive;
    CheckFileAnswer(file, Post(signedPort_, FileRequest(5, 5, 2)).body, archive);
    EXPECT_TRUE(response.packVerified);
    // The server sends bin^x.dll; the client's message class turns the caret into a backslash.
    EXPECT_EQ(response.nameApp, "bin\\x.dll");
    const auto entries = Unzip(archive.bytes.data(), archive.bytes.size());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second, "x5");
}

}  // namespace
