// Roots and timestamps on the reference server: the one text of a root, the root folders it
// serves and those it refuses, what every version answer carries, and the timestamp renewed at
// half its lifetime.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Repository.h"
#include "RepositoryManifests.h"
#include "RootMetadata.h"
#include "ServerSupport.h"
#include "Timestamps.h"
#include "TrustFixture.h"
#include "UpdateServer.h"
#include "signing/Manifest.h"
#include "signing/Minisign.h"
#include "support/TestSigner.h"

using namespace talvik;
using namespace e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Binary mode keeps every CR and LF as it stands on disk, which matters because signatures, hashes
// and answers are compared over exact bytes. A file that cannot be opened gives an empty string
// and no error, so a wrong path shows up later as a mismatch.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keys whose ids begin with 1, 2, 3...: their public-key lines sort in that order.
TestSigner NumberedSigner(std::uint8_t first) {
    // In a minisign public key line the id follows two fixed algorithm bytes, so in base64 the
    // first id byte lands in the fourth character: ids beginning 1, 2 and 3 give lines beginning
    // RWQB, RWQC and RWQD. The other seven bytes are equal and leave the order to the first.
    return TestSigner(std::array<std::uint8_t, 8>{first, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a});
}

TEST(ServerRootTextTest, WritesEachRootAsItsOneTextWithKeyLinesInByteOrder) {
    const TestSigner a = NumberedSigner(1), b = NumberedSigner(2), c = NumberedSigner(3);
    // The expected text below is spelled out in the order a, b, c. Were the lines to sort
    // otherwise, the mismatch would look like a failure of WriteRoot, so the order is settled
    // first.
    ASSERT_LT(a.PublicKeyLine(), b.PublicKeyLine());
    ASSERT_LT(b.PublicKeyLine(), c.PublicKeyLine());
    RootPlan plan;
    // The keys go in out of order, c, b, a for the release role, and must come out as a, b, c. One
    // key may hold several roles: c is a release key and the timestamp key, a and b are release
    // and root keys.
    plan.timestamp = {&c};
    plan.root = {&b, &a};
    plan.release = {&c, &b, &a};
    plan.thresholdRoot = 2;
    plan.thresholdRelease = 3;
    // Month, minute and second each have one digit, so the text also shows that they are padded to
    // 02, 05 and 09.
    plan.expires = Utc("2031-02-28T23:05:09Z");
    const RootMetadata root = MakeRoot(7, plan);

    const std::string text = WriteRoot(root);
    // Signatures cover the exact bytes, so the whole text is compared and not parts of it. The
    // thresholds go root, release, timestamp, while the key lines go release, root, timestamp,
    // because those are sorted as whole lines and the role name comes early in them.
    EXPECT_EQ(text,
              "talvik-root 1\n"
              "product talvik\n"
              "version 7\n"
              "expires 2031-02-28T23:05:09Z\n"
              "threshold root 2\n"
              "threshold release 3\n"
              "threshold timestamp 1\n"
              "key release " +
                  a.PublicKeyLine() + "\nkey release " + b.PublicKeyLine() + "\nkey release " +
                  c.PublicKeyLine() + "\nkey root " + a.PublicKeyLine() + "\nkey root " +
                  b.PublicKeyLine() + "\nkey timestamp " + c.PublicKeyLine() + "\n");

    std::string problem;
    // The way back: the parsed values must match the plan, and writing them again must give the
    // same bytes, so text and root stand for each other in both directions.
    const std::optional<RootMetadata> read = ParseRoot(text, problem);
    ASSERT_TRUE(read) << problem;
    EXPECT_EQ(read->version, 7);
    EXPECT_EQ(read->expires, plan.expires);
    EXPECT_EQ(read->thresholdRoot, 2);
    EXPECT_EQ(read->thresholdRelease, 3);
    EXPECT_EQ(read->thresholdTimestamp, 1);
    EXPECT_EQ(read->KeysOf(kReleaseRole).size(), 3u);
    // An assertion that stops the test, because the next line takes element 0.
    ASSERT_EQ(read->KeysOf(kTimestampRole).size(), 1u);
    EXPECT_EQ(read->KeysOf(kTimestampRole)[0].id, c.id());
    EXPECT_EQ(WriteRoot(*read), text);

    // A root that has no text is not written.
    RootMetadata twice = root;
    // A copy of an entry would give the same key line twice, which ParseRoot refuses as well.
    twice.keys.push_back(twice.keys[0]);
    EXPECT_THROW(WriteRoot(twice), std::invalid_argument);
    RootMetadata tooMany = root;
    // Only c holds the timestamp role, so two timestamp signatures could never be reached.
    tooMany.thresholdTimestamp = 2;
    EXPECT_THROW(WriteRoot(tooMany), std::invalid_argument);
}

TEST(ServerRootTextTest, ReadsOnlyTheOneSpellingOfARoot) {
    const TestSigner a = NumberedSigner(1), b = NumberedSigner(2);
    // Another key under a's id.
    const TestSigner impostor(a.id());
    // The release role has two keys so that its lines can be swapped, doubled or outnumbered by a
    // threshold. Only b holds the timestamp role, so putting the impostor there sets a different
    // key beside a's id and leaves the rest of the text well formed.
    RootPlan plan;
    plan.root = {&a};
    plan.release = {&a, &b};
    plan.timestamp = {&b};
    // The plan sets neither thresholds nor expiry. The cases below count on the defaults, a
    // threshold of 1 for each role and 2099-12-31T23:59:59Z.
    const std::string good = WriteRoot(MakeRoot(3, plan));
    // Changes the first occurrence only. A pattern that is not there throws, because the case
    // would otherwise hand the good text to the parser and blame the parser for accepting it.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        if (at == std::string::npos) throw std::logic_error("no " + from);
        return text.replace(at, from.size(), to);
    };
    const std::string releaseA = "key release " + a.PublicKeyLine() + "\n";
    const std::string releaseB = "key release " + b.PublicKeyLine() + "\n";
    // The field problem is a fragment looked for in the reported reason, so a text refused for
    // some other reason than the one under test still fails its case.
    struct Case {
        const char* what;
        std::string text;
        std::string problem;
    };
    // The line numbers follow from the good text: 1 the heading, 2 product, 3 version, 4 expires,
    // 5 to 7 the thresholds, 8 and 9 the release keys of a and b, 10 the root key, 11 the
    // timestamp key. A swapped or doubled pair of release lines is therefore reported at 9, where
    // the second line of the pair stands.
    const Case cases[] = {
        {"a byte order mark", "\xEF\xBB\xBF" + good, "line 1: not \"talvik-root 1\""},
        {"CR LF", replaced("version 3\n", "version 3\r\n"), "a CR"},
        {"no LF at the end", good.substr(0, good.size() - 1), "the last line does not end with LF"},
        {"not UTF-8", replaced("product talvik", "product talv\xFF"), "not UTF-8"},
        {"another product", replaced("product talvik", "product other"), "line 2"},
        {"a leading zero", replaced("version 3", "version 03"), "line 3"},
        {"version 0", replaced("version 3", "version 0"), "line 3"},
        {"no such day", replaced("2099-12-31", "2099-02-30"),
         "line 4: the time is not a valid YYYY-MM-DDTHH:MM:SSZ"},
        {"a local time", replaced("23:59:59Z", "23:59:59"), "line 4"},
        {"threshold 0", replaced("threshold root 1", "threshold root 0"), "line 5"},
        {"threshold above the keys", replaced("threshold release 1", "threshold release 3"),
         "threshold release 3, with 2 release key(s)"},
        {"no key lines", good.substr(0, good.find("key ")), "too short"},
        {"key lines out of order", replaced(releaseA + releaseB, releaseB + releaseA),
         "line 9: key lines go in byte order of the whole line"},
        {"a key line twice", replaced(releaseA, releaseA + releaseA),
         "line 9: the same as the line before"},
        {"an unknown role", replaced("key timestamp", "key admin"),
         "\"admin\" is none of the roles"},
        {"two blanks", replaced("key root ", "key root  "),
         "not the line of a minisign public key"},
        {"two keys under one id",
         replaced("key timestamp " + b.PublicKeyLine(),
                  "key timestamp " + impostor.PublicKeyLine()),
         "two keys under the id " + a.IdText()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string problem;
        EXPECT_FALSE(ParseRoot(c.text, problem));
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    // The unchanged text must parse; without this, a parser that refused everything could pass a
    // good part of the cases above.
    std::string problem;
    EXPECT_TRUE(ParseRoot(good, problem)) << problem;
}

// Three generations of root keys: root 1 held by r1 and r2, root 2 by r3 and r4 (each two of
// two), root 3 by r5 alone, so by root 3 every root key of root 1 is replaced.
struct Chain {
    TestSigner r1, r2, r3, r4, r5, release1, release2, release3, timestamp;
    // The plans hold pointers to the signers of this same object, so a Chain has to stay where it
    // was built. The tests keep it as a local or behind a unique_ptr and never copy it.
    RootPlan plans[3];
    std::string texts[3];

    Chain() {
        plans[0].root = {&r1, &r2};
        plans[0].thresholdRoot = 2;
        plans[0].release = {&release1};
        plans[0].timestamp = {&timestamp};
        // Each plan starts as a copy of the one before, and only the changes are written out. Root
        // 2 inherits the root threshold of 2 this way; root 3 has to set it back to 1, because r5
        // alone could not reach 2.
        plans[1] = plans[0];
        plans[1].root = {&r3, &r4};
        plans[2] = plans[1];
        plans[2].root = {&r5};
        plans[2].thresholdRoot = 1;
        // Only root 3 asks for two release signatures. As release1 holds the role in all three
        // roots, an update signed by release1 alone satisfies root 1 but not root 3, which the
        // check of release signatures below depends on.
        plans[2].release = {&release1, &release2, &release3};
        plans[2].thresholdRelease = 2;
        // Versions count from 1 and the arrays from 0, so texts[0] is root 1.
        for (int i = 0; i < 3; ++i) texts[i] = WriteRoot(MakeRoot(i + 1, plans[i]));
    }

    // The folder as the maker keeps it: each root signed by the root keys of the one before
    // and by its own.
    void Write(const fs::path& folder) const {
        // Root 1 has no root before it and carries its own two signatures only.
        WriteSignedRoot(folder, 1, texts[0], {&r1, &r2});
        WriteSignedRoot(folder, 2, texts[1], {&r1, &r2, &r3, &r4});
        // The signature files are numbered by place in this list, so r5's signature is
        // 3.root.3.minisig. Here r3 and r4 meet the threshold of root 2, and r5 that of root 3.
        WriteSignedRoot(folder, 3, texts[2], {&r3, &r4, &r5});
    }
};

TEST(ServerRootFolderTest, ServesAChainWhoseEveryRootIsSignedByTheKeysBeforeItAndItsOwn) {
    const Chain chain;
    TempDirectory directory;
    const fs::path folder = directory.path();
    chain.Write(folder);
    // Four files that are no part of the chain, none of which stops the reading. The name with a
    // leading dot is passed over in silence, the other three get one warning each.
    // 7.root.1.minisig has the right shape but no root 7 to belong to, and it does not make the
    // folder look as if roots 4 to 6 were missing.
    WriteFile(folder / ".hidden", "");
    WriteFile(folder / "notes.txt", "");
    WriteFile(folder / "2.root.sig", "");
    WriteFile(folder / "7.root.1.minisig", chain.r1.Sign("x"));
    std::vector<std::string> warnings;
    const RootChain roots =
        RootChain::Read(folder, [&](const std::string& line) { warnings.push_back(line); });
    // The loop below indexes the roots by version, so a wrong count has to end the test here.
    ASSERT_EQ(roots.Roots().size(), 3u);
    for (int version = 1; version <= 3; ++version) {
        const ServedRoot& root = roots.Roots()[version - 1];
        EXPECT_EQ(root.version, version);
        EXPECT_EQ(root.text, chain.texts[version - 1]);
    }
    // In the order of their numbers.
    ASSERT_EQ(roots.Newest().signatures.size(), 3u);
    EXPECT_EQ(roots.Newest().signatures[2], ReadText(folder / "3.root.3.minisig"));
    EXPECT_EQ(roots.Newest().metadata.thresholdRelease, 2);

    // A directory listing comes in no fixed order, so the warnings are sorted before they are
    // compared with a list in a fixed one.
    std::sort(warnings.begin(), warnings.end());
    const std::string shape =
        ": a root folder holds N.root and N.root.K.minisig, N and K numbers from 1";
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "ignored: " + (folder / "2.root.sig").string() + shape,
                  "ignored: " + (folder / "7.root.1.minisig").string() + ": no root 7 beside it",
                  "ignored: " + (folder / "notes.txt").string() + shape,
              }));

    // A newest root past its expiry is served, with a warning: stations still need the chain to
    // it, and the maker needs to know.
    RootChain::Read(
        folder, [&](const std::string& line) { warnings.push_back(line); },
        std::chrono::sys_days(std::chrono::year(2100) / 1 / 1));
    // The time passed in stands for the present: 2100-01-01T00:00:00Z is one second past the
    // expiry. The vector still holds the earlier warnings, and this second reading reports the
    // stray files again; the one about expiry comes after them, hence back().
    EXPECT_NE(warnings.back().find((folder / "3.root").string() +
                                   ": the newest root expired at 2099-12-31T23:59:59Z"),
              std::string::npos)
        << warnings.back();
}

TEST(ServerRootFolderTest, RefusesAFolderNoStationCouldFollow) {
    const Chain chain;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> write;
        std::string message;  // after the folder's path
    };
    const Case cases[] = {
        {"no root at all", [](const fs::path&) {},
         "/1.root: missing: the root folder holds no root"},
        {"a gap",
         [&](const fs::path& f) {
             // Root 1 is left unsigned here and in several cases below, and the message awaited is
             // still the one about a later root. What these cases test is the step from one root
             // to the next.
             WriteSignedRoot(f, 1, chain.texts[0], {});
             WriteSignedRoot(f, 3, chain.texts[2], {});
         },
         "/2.root: missing, though "},
        {"a root under another number",
         [&](const fs::path& f) {
             WriteSignedRoot(f, 1, chain.texts[0], {});
             // The text of root 3 under the name of root 2. The signers would satisfy both sides,
             // r1 and r2 the two that root 1 asks for and r5 the one that the text itself asks
             // for, so the version inside is all that is wrong.
             WriteSignedRoot(f, 2, chain.texts[2], {&chain.r1, &chain.r2, &chain.r5});
         },
         "/2.root: holds version 3, not 2"},
        {"not a root", [](const fs::path& f) { WriteFile(f / "1.root", "talvik-root 2\n"); },
         "/1.root: not a root (line 1: not \"talvik-root 1\")"},
        {"a folder for a root", [](const fs::path& f) { fs::create_directories(f / "1.root"); },
         "/1.root: not a regular file"},
        {"a signature that is none",
         [&](const fs::path& f) {
             chain.Write(f);
             // The folder is complete and valid until this one file is overwritten with a comment
             // line that no signature follows.
             WriteFile(f / "2.root.2.minisig", "untrusted comment: x\n");
         },
         "/2.root.2.minisig: not a minisign signature"},
        {"signed only by the old root keys",
         [&](const fs::path& f) {
             WriteSignedRoot(f, 1, chain.texts[0], {});
             // These two meet root 1's threshold of 2, but the root keys of root 2 are r3 and r4,
             // so by its own keys it counts 0 of 2.
             WriteSignedRoot(f, 2, chain.texts[1], {&chain.r1, &chain.r2});
         },
         "/2.root: signed by 0 root key(s) of root 2, which asks for 2; stations would refuse "
         "it and every root after it"},
        {"signed only by the new root keys",
         [&](const fs::path& f) {
             WriteSignedRoot(f, 1, chain.texts[0], {});
             // The reverse of the case before: root 2 is satisfied by its own keys, and the keys
             // of root 1 have not agreed to the change.
             WriteSignedRoot(f, 2, chain.texts[1], {&chain.r3, &chain.r4});
         },
         "/2.root: signed by 0 root key(s) of root 1, which asks for 2"},
        {"one old key twice toward a threshold of two",
         [&](const fs::path& f) {
             WriteSignedRoot(f, 1, chain.texts[0], {});
             // Four signature files, yet r1 counts once however often it signs, which gives 1 of 2
             // for root 1. The signatures of r3 and r4 are enough for root 2, so nothing else can
             // cause the refusal.
             WriteSignedRoot(f, 2, chain.texts[1], {&chain.r1, &chain.r1, &chain.r3, &chain.r4});
         },
         "/2.root: signed by 1 root key(s) of root 1, which asks for 2"},
        {"a signature of another text",
         [&](const fs::path& f) {
             chain.Write(f);
             // A real signature by the right key, but made over the text of root 2. It does not
             // verify against root 3, and r5 is the only root key of root 3, so the count is 0 of
             // 1.
             WriteFile(f / "3.root.3.minisig", chain.r5.Sign(chain.texts[1]));
         },
         "/3.root: signed by 0 root key(s) of root 3, which asks for 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so files of one cannot fill a gap in the next.
        TempDirectory directory;
        c.write(directory.path());
        try {
            RootChain::Read(directory.path());
            // Reached only when Read accepts the folder. ADD_FAILURE records the failure without
            // throwing, so the handler below does not swallow it.
            ADD_FAILURE() << "served";
        } catch (const RepositoryError& e) {
            EXPECT_NE(std::string(e.what()).find(directory.path().string() + c.message),
                      std::string::npos)
                << e.what();
        }
    }
}

// A repository of updates 1, 2 and 5 served with the chain above and a timestamp key. Update 5
// is signed by all three release keys (manifest.minisig, manifest.2.minisig,
// manifest.10.minisig), update 1 by one, update 2 by none.
class ServerTrustTest : public ::testing::Test {
  protected:
    // Built once for the suite and shared, so the tests must leave it as it is; the one that needs
    // a moving clock starts a server of its own. The order of the steps counts: updates, then
    // manifests, then signatures over those manifests, and only then the scan whose result is
    // served.
    static void SetUpTestSuite() {
        chain_ = std::make_unique<Chain>();
        directory_ = std::make_unique<TempDirectory>();
        RepositoryModel model;
        model.updates[1] = {"2023-01-10 08:00:00", "", "", "", {{"a.txt", "a1"}, {"b.txt", "b1"}}};
        model.updates[2] = {"2023-02-11 09:15:30", "", "", "", {{"a.txt", "a2"}}};
        model.updates[5] = {"2023-05-20 17:45:00", "", "", "", {{"c.txt", "c5"}}};
        model.Write(Repo());
        // This first scan only supplies what the manifests are written from. The repository that
        // is served comes from a second scan below, once manifests and signatures are on disk.
        WriteManifests(Repository::Scan(Repo(), {}, Repository::Manifests::Ignore), Repo());
        Sign(5, "manifest.minisig", chain_->release1);
        // The names are written out of order, and 2 and 10 are chosen because they sort
        // differently as text, where 10 comes before 2. The tests expect the order of the numbers.
        Sign(5, "manifest.10.minisig", chain_->release3);
        Sign(5, "manifest.2.minisig", chain_->release2);
        Sign(1, "manifest.minisig", chain_->release1);
        chain_->Write(Roots());

        repository_ = std::make_unique<Repository>(Repository::Scan(Repo()));
        ServerOptions options;
        options.log = [](const std::string&) {};
        options.trust.roots = std::make_shared<RootChain>(RootChain::Read(Roots()));
        std::vector<MinisignSecretKey> keys;
        keys.push_back(MinisignSecretKey::Parse(SecretKeyFile(chain_->timestamp)));
        // The clock stands still at 10:00:00 and the lifetime is 24 hours, so this timestamp
        // expires at 2030-01-02T10:00:00Z. That lets a test compare its text in full.
        options.trust.timestamps = std::make_shared<TimestampSigner>(
            std::move(keys), *repository_, 24h, [] { return Utc("2030-01-01T10:00:00Z"); });
        server_ = std::make_unique<UpdateServer>(*repository_, options);
        // Port 0 lets the system pick a free port, so runs side by side do not collide. Start
        // returns the port that the requests then go to.
        port_ = server_->Start("127.0.0.1", 0);
    }
    static void TearDownTestSuite() {
        // Taken down in reverse order of making: the server goes before the repository it was
        // given, and the folder only after both. Being static, the objects would otherwise live
        // until the process ends.
        server_.reset();
        repository_.reset();
        directory_.reset();
        chain_.reset();
    }

    static fs::path Repo() { return directory_->path() / "repo"; }
    static fs::path Roots() { return directory_->path() / "roots"; }
    static fs::path Manifest(int number) { return Repo() / std::to_string(number) / "manifest"; }
    // Signs the manifest as it stands on disk, so it has to run after WriteManifests. The
    // signature goes into the same update folder, under the name given.
    static void Sign(int number, const std::string& name, const TestSigner& signer) {
        WriteFile(
            Repo() / std::to_string(number) / name,
            signer.Sign(ReadText(Manifest(number)), "talvik update " + std::to_string(number)));
    }
    // Turns a JSON array into strings so that whole lists can be compared at once. A missing
    // value, something other than an array, or an element that is not a string becomes a marker
    // text, so the test fails with a readable difference and not on a null pointer.
    static std::vector<std::string> Texts(const JsonValue* array) {
        std::vector<std::string> texts;
        if (array == nullptr || !array->IsArray()) return {"<not an array>"};
        for (const JsonValue& element : array->Elements()) {
            texts.push_back(element.IsString() ? std::string(element.Text()) : "<not a string>");
        }
        return texts;
    }

    static inline std::unique_ptr<Chain> chain_;
    static inline std::unique_ptr<TempDirectory> directory_;
    static inline std::unique_ptr<Repository> repository_;
    static inline std::unique_ptr<UpdateServer> server_;
    static inline int port_ = 0;
};

TEST_F(ServerTrustTest, EveryVersionAnswerCarriesTheRootsAfterTheFirstAndTheTimestamp) {
    // Put together here and not taken from an answer: the hash is computed from the manifest file
    // of update 5, and the times follow from the fixture's fixed clock.
    const std::string timestamp = "talvik-timestamp 1\nproduct talvik\nlatest 5\nmanifest " +
                                  Sha256OfBytes(ReadText(Manifest(5))) +
                                  "\nissued 2030-01-01T10:00:00Z\nexpires "
                                  "2030-01-02T10:00:00Z\n";
    std::string error;
    const std::vector<MinisignKey> timestampKeys =
        ReadTrustedKeys(chain_->timestamp.PublicKeyFile(), error);
    struct Row {
        std::string request;
        const char* what;
    };
    // What is asked differs, what is expected does not. Even the range that ends at update 2 has
    // to carry the timestamp that names update 5, since it speaks for the repository and not for
    // the version asked for.
    const Row rows[] = {
        {Kind(1), "latest"},
        {Kind(4), "full version"},
        {Kind(6), "list of updates"},
        {RangeRequest(-1, -1), "range to the latest"},
        {RangeRequest(-1, 2), "range to the unsigned 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const HttpAnswer answer = Post(port_, row.request);
        ASSERT_EQ(answer.status, 200) << answer.body;
        const Parsed json(answer.body);
        ASSERT_TRUE(json.ok());
        const JsonValue* roots = json.root().Get("ROOTS");
        ASSERT_TRUE(roots != nullptr && roots->IsArray());
        // Three roots are served and two are sent, as root 1 is left out. Element 0 is therefore
        // root 2, hence the version - 2 below.
        ASSERT_EQ(roots->Elements().size(), 2u);
        for (int version = 2; version <= 3; ++version) {
            SCOPED_TRACE(version);
            const JsonValue& root = roots->Elements()[version - 2];
            ASSERT_TRUE(root.IsObject());
            EXPECT_EQ(root.Get("root")->Text(),
                      ReadText(Roots() / (std::to_string(version) + ".root")));
            std::vector<std::string> signatures;
            // Counts K up from 1 until no file is left, so the expected list is in the order of
            // the numbers: four signatures for root 2, three for root 3.
            for (int k = 1; fs::exists(Roots() / (std::to_string(version) + ".root." +
                                                  std::to_string(k) + ".minisig"));
                 ++k) {
                signatures.push_back(ReadText(Roots() / (std::to_string(version) + ".root." +
                                                         std::to_string(k) + ".minisig")));
            }
            EXPECT_EQ(Texts(root.Get("signatures")), signatures);
        }
        EXPECT_EQ(json["TIMESTAMP"], timestamp);
        const std::vector<std::string> signatures = Texts(json.root().Get("TIMESTAMP_SIGS"));
        ASSERT_EQ(signatures.size(), 1u);
        // Checked against the text expected above, so the signature has to fit exactly those bytes
        // and come from the timestamp key.
        const SignatureCheck check = VerifyMinisign(timestamp, signatures[0], timestampKeys);
        EXPECT_TRUE(check.ok()) << check.reason;
        EXPECT_EQ(check.trustedComment, "talvik timestamp latest 5 issued 2030-01-01T10:00:00Z");
    }
    // File answers are not version answers: they carry the manifest and nothing of roots.
    for (const std::string& request :
         {FileRequest(3, 5, 1), FileRequest(5, 5, 1), RangeFileRequest(-1, -1, 1)}) {
        SCOPED_TRACE(request);
        const Parsed json(Post(port_, request).body);
        // Asked first because an error answer would lack the three names below as well, and would
        // pass for a file answer.
        ASSERT_TRUE(json.Has("FILE"));
        EXPECT_FALSE(json.Has("ROOTS"));
        EXPECT_FALSE(json.Has("TIMESTAMP"));
        EXPECT_FALSE(json.Has("TIMESTAMP_SIGS"));
    }
}

TEST_F(ServerTrustTest, AManifestGoesWithEveryOneOfItsSignaturesAndTheFirstForSimpleClients) {
    const auto signature = [](int number, const std::string& name) {
        return ReadText(Repo() / std::to_string(number) / name);
    };
    const std::vector<std::string> five = {signature(5, "manifest.minisig"),
                                           signature(5, "manifest.2.minisig"),
                                           signature(5, "manifest.10.minisig")};
    // The field manifest is the number of the update whose manifest and signatures the answer has
    // to carry.
    struct Row {
        std::string request;
        int manifest;
    };
    // The manifest is that of the version being moved to, which need not be the latest.
    // FileRequest(3, 5, 1) expects that of 5, while FileRequest(5, 1, 2) and RangeRequest(-1, 1)
    // expect that of 1; a -1 as the end of a range stands for the latest, here 5.
    const Row rows[] = {
        {Kind(1), 5},
        {Kind(4), 5},
        {RangeRequest(-1, 1), 1},
        {FileRequest(3, 5, 1), 5},
        {FileRequest(5, 1, 2), 1},
        {RangeFileRequest(-1, -1, 1), 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        const std::string body = Post(port_, row.request).body;
        const Parsed json(body);
        ASSERT_TRUE(json.ok());
        const std::vector<std::string> expected =
            row.manifest == 5 ? five : std::vector<std::string>{signature(1, "manifest.minisig")};
        EXPECT_EQ(json["MANIFEST"], ReadText(Manifest(row.manifest)));
        EXPECT_EQ(Texts(json.root().Get("MANIFEST_SIGS")), expected);
        EXPECT_EQ(json["MANIFEST_SIG"], expected[0]);
        if (json.Has("FILE")) {
            // All of it before the content, so a client has it when the content begins.
            EXPECT_LT(body.find("\"MANIFEST_SIGS\""), body.find("\"FILE\""));
        }
    }
    const Parsed unsignedVersion(Post(port_, RangeRequest(-1, 2)).body);
    // Nothing signed update 2. Both names are then absent, and there is no empty list or empty
    // text in their place.
    EXPECT_FALSE(unsignedVersion.Has("MANIFEST_SIGS"));
    EXPECT_FALSE(unsignedVersion.Has("MANIFEST_SIG"));
}

TEST_F(ServerTrustTest, RenewsTheTimestampOnceHalfItsLifetimeHasPassed) {
    // The clock is a count of seconds, the unit the lambda below turns back into a time. It is
    // atomic because the server may read it on another thread while the test sets it.
    std::atomic<std::int64_t> now{Utc("2030-01-01T10:00:00Z").time_since_epoch().count()};
    std::vector<std::string> log;
    std::vector<MinisignSecretKey> keys;
    keys.push_back(MinisignSecretKey::Parse(SecretKeyFile(chain_->timestamp)));
    ServerOptions options;
    options.log = [](const std::string&) {};
    // A server of its own, so that moving the clock leaves the shared one untouched. The last
    // argument receives the signer's own log lines, which are compared at the end; the server's
    // log is dropped.
    options.trust.timestamps = std::make_shared<TimestampSigner>(
        std::move(keys), *repository_, 24h,
        [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); },
        [&](const std::string& line) { log.push_back(line); });
    UpdateServer server(*repository_, options);
    const int port = server.Start("127.0.0.1", 0);

    struct Step {
        const char* clock;
        const char* issued;  // of the timestamp answers carry then
    };
    // Half of 24 hours is 12. Issued at 10:00:00, the timestamp is kept at 21:59:59 and renewed at
    // exactly 22:00:00; that one is due at 10:00:00 the next day, so 09:59:59 keeps it and
    // 10:00:01 renews it. The steps share one server, each going on from what the last one left,
    // so their order cannot change. Seven answers come from four signings.
    const Step steps[] = {
        {"2030-01-01T10:00:00Z", "2030-01-01T10:00:00Z"},
        {"2030-01-01T21:59:59Z", "2030-01-01T10:00:00Z"},
        {"2030-01-01T22:00:00Z", "2030-01-01T22:00:00Z"},
        // A clock set back keeps what was issued: stations refuse a timestamp older than the
        // last they took.
        {"2030-01-01T12:00:00Z", "2030-01-01T22:00:00Z"},
        {"2030-01-02T09:59:59Z", "2030-01-01T22:00:00Z"},
        {"2030-01-02T10:00:01Z", "2030-01-02T10:00:01Z"},
        // Days without a request: the first answer after them carries a fresh one.
        {"2030-03-01T00:00:00Z", "2030-03-01T00:00:00Z"},
    };
    std::string expires;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.clock);
        // Set before the request, because the answer to that request is what has to show the
        // renewal.
        now = Utc(step.clock).time_since_epoch().count();
        const Parsed json(Post(port, Kind(1)).body);
        const std::string text = json["TIMESTAMP"];
        EXPECT_NE(text.find(std::string("\nissued ") + step.issued + "\n"), std::string::npos)
            << text;
        // The lifetime runs from the time of issue and not from the clock of the step. With the
        // clock set back to 12:00:00, the timestamp issued at 22:00:00 still expires at 22:00:00
        // the next day.
        EXPECT_NE(text.find("\nexpires " + FormatUtc(Utc(step.issued) + 24h) + "\n"),
                  std::string::npos)
            << text;
    }
    // Signed at start and at each renewal, and nowhere else.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "timestamp signed: latest 5, issued 2030-01-01T10:00:00Z, expires "
                       "2030-01-02T10:00:00Z",
                       "timestamp signed: latest 5, issued 2030-01-01T22:00:00Z, expires "
                       "2030-01-02T22:00:00Z",
                       "timestamp signed: latest 5, issued 2030-01-02T10:00:01Z, expires "
                       "2030-01-03T10:00:01Z",
                       "timestamp signed: latest 5, issued 2030-03-01T00:00:00Z, expires "
                       "2030-03-02T00:00:00Z",
                   }));
}

TEST_F(ServerTrustTest, ChecksTheKeysAgainstTheNewestRoot) {
    const RootChain roots = RootChain::Read(Roots());
    // Parses the secret keys anew on each call, as every check below takes a list of its own.
    const auto keysOf = [](std::vector<const TestSigner*> signers) {
        std::vector<MinisignSecretKey> keys;
        for (const TestSigner* signer : signers) {
            keys.push_back(MinisignSecretKey::Parse(SecretKeyFile(*signer)));
        }
        return keys;
    };
    // The names stand beside the keys, and the message of a refusal begins with the name of the
    // key at fault.
    EXPECT_NO_THROW(RequireTimestampKeys(roots, keysOf({&chain_->timestamp}), {"ts.key"}));
    try {
        // release1 is a key of root 3, but under the release role. The role decides, not mere
        // presence in the root.
        RequireTimestampKeys(roots, keysOf({&chain_->release1}), {"release.key"});
        ADD_FAILURE() << "taken";
    } catch (const RepositoryError& e) {
        EXPECT_EQ(std::string(e.what()), "release.key: key " + chain_->release1.IdText() +
                                             " is not a timestamp key of root 3 (" +
                                             (Roots() / "3.root").string() +
                                             "): stations would refuse every timestamp it signs");
    }

    // Root 3 asks for two release signatures: update 1 has one.
    std::vector<std::string> warnings;
    const auto warn = [&](const std::string& line) { warnings.push_back(line); };
    // With false, a shortfall is only reported. The expected list holds one line: update 5 passes
    // with three signatures, and the unsigned update 2 draws no warning here.
    CheckReleaseSignatures(*repository_, Repo(), roots.Newest().metadata, false, warn);
    const std::string line = Manifest(1).string() +
                             ": signed by 1 release key(s) of root 3, which asks for 2; stations "
                             "in root mode refuse update 1";
    EXPECT_EQ(warnings, std::vector<std::string>{line});
    try {
        // With true, the same shortfall throws, and the message is the warning's text with the
        // reason added.
        CheckReleaseSignatures(*repository_, Repo(), roots.Newest().metadata, true, warn);
        ADD_FAILURE() << "taken";
    } catch (const RepositoryError& e) {
        EXPECT_EQ(std::string(e.what()), line + ", and --require-signed serves none of that");
    }
    // Root 1's one release key signed both.
    warnings.clear();
    // Root 1 asks for one release signature, so the same files pass even in the strict mode. The
    // outcome depends on the root handed in, not on the repository alone.
    CheckReleaseSignatures(*repository_, Repo(), roots.Roots()[0].metadata, true, warn);
    EXPECT_TRUE(warnings.empty());
}

TEST(ServerTimestampTest, NamesTheLatestUpdateAndItsManifestOrRefuses) {
    const TestSigner signer;
    TempDirectory directory;
    // Makes a signer over a fresh scan of the folder. Both refusals below come while it is being
    // made, so no signer exists that has nothing to name.
    const auto signerFor = [&](const fs::path& repo) {
        std::vector<MinisignSecretKey> keys;
        keys.push_back(MinisignSecretKey::Parse(SecretKeyFile(signer)));
        return TimestampSigner(std::move(keys), Repository::Scan(repo), 1h);
    };
    // An empty folder scans without error; the refusal awaited is the one about the timestamp.
    fs::create_directories(directory.path() / "empty");
    try {
        signerFor(directory.path() / "empty");
        ADD_FAILURE() << "taken";
    } catch (const RepositoryError& e) {
        EXPECT_EQ(std::string(e.what()), "the repository holds no update for a timestamp to name");
    }
    RepositoryModel model;
    model.updates[4] = {"2024-01-01 00:00:00", "", "", "", {{"a.txt", "a"}}};
    // Unlike the fixture above, no WriteManifests follows. The update is there, but there is no
    // manifest whose hash the timestamp could carry.
    model.Write(directory.path() / "repo");
    try {
        signerFor(directory.path() / "repo");
        ADD_FAILURE() << "taken";
    } catch (const RepositoryError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "update 4, the latest, has no manifest for the timestamp to name");
    }
}

}  // namespace
