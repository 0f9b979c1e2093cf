/*
 * Checks the texts and rules that decide which keys may sign: UTC times, the root that lists keys
 * and thresholds by role, the timestamp that names the latest manifest, and the signature checks
 * built on them. The format tests go both ways, parsing a good text and writing it back unchanged,
 * then altering it in one place and comparing the exact Russian error. The trust tests build
 * metadata from generated signers, write it to text, sign that text and hand both to the verifier.
 * Time is passed in as kNow, so no result depends on the clock of the machine.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "signing/Manifest.h"
#include "signing/TrustRoots.h"
#include "support/TestRoots.h"
#include "support/TestSigner.h"

using namespace talvik;

namespace {

constexpr UnixTime kNow = 1797328800;  // 2026-12-15T10:00:00Z
constexpr UnixTime kDay = 86400;

TEST(UtcTime, ReadsTheOneSpellingAndWritesItBack) {
    // The last two rows are the first and the last second that a four-digit year from 0001 on can
    // name, and the 2024 row needs the leap day to be counted.
    const std::pair<const char*, UnixTime> good[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-15T10:00:00Z", kNow},
        {"2024-02-29T12:34:56Z", 1709210096},
        {"0001-01-01T00:00:00Z", -62135596800},
        {"9999-12-31T23:59:59Z", 253402300799},
    };
    for (const auto& [text, time] : good) {
        EXPECT_EQ(ParseUtcTime(text), time) << text;
        EXPECT_EQ(UtcTimeText(time), text);
    }
    // Several rows are as long as a good text, so a length check alone would let them through:
    // "+026-..." has a sign that common number parsers accept, and "2026-1-15T10:00:00Z0" makes up
    // for its short month with a trailing digit. Others are well formed but name no real moment
    // here: February 29 in 2026, April 31, hour 24 and second 60. The last row starts with a
    // full-width digit, which is not ASCII.
    for (const char* text :
         {"", "2026-12-15 10:00:00Z", "2026-12-15T10:00:00z", "2026-12-15T10:00:00",
          "2026-12-15T10:00:00+00:00", "2026-12-15T10:00:00.5Z", "2026-13-01T00:00:00Z",
          "2026-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-12-15T24:00:00Z",
          "2026-12-15T10:60:00Z", "2026-12-15T10:00:60Z", "0000-01-01T00:00:00Z",
          "+026-12-15T10:00:00Z", " 2026-12-15T10:00:00Z", "2026-12-15T10:00:00Z ",
          "2026-1-15T10:00:00Z0", "２026-12-15T10:00:00Z"}) {
        EXPECT_EQ(ParseUtcTime(text), std::nullopt) << text;
    }
}

// GoogleTest builds a new fixture for each test, so the three signers are fresh every time.
// Expected values must come from the signers themselves, and nothing may rely on how their keys
// sort against each other.
class RootFormatTest : public ::testing::Test {
  protected:
    // A key holds two roles: release and root.
    std::string Good() const {
        RootRoles roles;
        roles.root = {&a};
        roles.release = {&a, &b};
        roles.timestamp = {&c};
        roles.releaseThreshold = 2;
        return WriteRoot(MakeRoot(3, kNow + 365 * kDay, roles));
    }
    // Splits at each LF and drops it. Anything after the last LF is lost, so Join gives back the
    // same text only if that text ended with LF, as the one from Good does.
    std::vector<std::string> Lines(const std::string& text) const {
        std::vector<std::string> lines;
        std::size_t from = 0;
        for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
            lines.push_back(text.substr(from, end - from));
        }
        return lines;
    }
    static std::string Join(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }
    // The good text with line `number` (1-based) replaced.
    std::string WithLine(std::size_t number, const std::string& line) const {
        std::vector<std::string> lines = Lines(Good());
        // at() throws for a number past the end, and for 0 too, since 0 - 1 wraps to the largest
        // size_t. A wrong line number in a case stops the test instead of quietly leaving the text
        // unaltered.
        lines.at(number - 1) = line;
        return Join(lines);
    }

    TestSigner a, b, c;
};

TEST_F(RootFormatTest, ReadsEveryFieldAndWritesTheSameText) {
    const std::string text = Good();
    const std::vector<std::string> lines = Lines(text);
    // Seven fixed lines come first: format, product, version, expiry and three thresholds. Four
    // key lines follow, because `a` is listed once for release and once for root. The assertion
    // also guards the indexing below.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "talvik-root 1");
    EXPECT_EQ(lines[1], "product talvik");
    EXPECT_EQ(lines[2], "version 3");
    EXPECT_EQ(lines[3], "expires 2027-12-15T10:00:00Z");
    EXPECT_EQ(lines[4], "threshold root 1");
    EXPECT_EQ(lines[5], "threshold release 2");
    EXPECT_EQ(lines[6], "threshold timestamp 1");
    // Key lines are sorted as text, so whether `a` or `b` comes first among the release lines
    // changes from run to run, and only the prefix can be checked. Between roles the order is
    // fixed: release, root, timestamp.
    EXPECT_EQ(lines[7].substr(0, 12), "key release ");
    EXPECT_EQ(lines[8].substr(0, 12), "key release ");
    EXPECT_EQ(lines[9], "key root " + a.PublicKeyLine());
    EXPECT_EQ(lines[10], "key timestamp " + c.PublicKeyLine());

    std::string error;
    const auto root = ParseRoot(text, error);
    ASSERT_TRUE(root) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(root->version, 3);
    EXPECT_EQ(root->expires, kNow + 365 * kDay);
    EXPECT_EQ(root->Threshold(KeyRole::Root), 1);
    EXPECT_EQ(root->Threshold(KeyRole::Release), 2);
    EXPECT_EQ(root->Threshold(KeyRole::Timestamp), 1);
    EXPECT_EQ(root->KeysOf(KeyRole::Root), std::vector<MinisignKey>{KeyOf(a)});
    EXPECT_EQ(root->KeysOf(KeyRole::Release).size(), 2u);
    EXPECT_EQ(root->KeysOf(KeyRole::Timestamp), std::vector<MinisignKey>{KeyOf(c)});
    EXPECT_EQ(WriteRoot(*root), text);
}

TEST_F(RootFormatTest, RefusesEveryOtherSpelling) {
    const std::string good = Good();
    const std::vector<std::string> lines = Lines(good);
    std::vector<std::string> swapped = lines;
    std::swap(swapped[7], swapped[8]);
    std::vector<std::string> twice = lines;
    twice.insert(twice.begin() + 9, lines[9]);
    // Another key under c's id, sorted in among the others.
    const TestSigner impostor(c.id());
    std::vector<std::string> sameId = lines;
    sameId.push_back("key timestamp " + impostor.PublicKeyLine());
    // Only the key lines are sorted, from index 7 on. Without this the added line could fail the
    // order check before its id is compared.
    std::sort(sameId.begin() + 7, sameId.end());
    const std::size_t impostorLine =
        std::find(sameId.begin(), sameId.end(), "key timestamp " + impostor.PublicKeyLine()) -
        sameId.begin() + 1;
    const std::size_t otherLine = impostorLine == 11 ? 12 : 11;
    // Seven lines and no keys. This text is well formed line by line, so the refusal comes from
    // comparing thresholds with key counts, and the root role is the first to be reported.
    std::vector<std::string> noKeys(lines.begin(), lines.begin() + 7);
    const std::string keyLine = "строка 8: ожидалось «key <роль> <открытый ключ>»";
    const std::string notKey = "строка 8: не открытый ключ minisign";
    const std::string version = "строка 3: ожидалось «version N» с числом N от 1";
    const std::string expires = "строка 4: ожидалось «expires ГГГГ-ММ-ДДTЧЧ:ММ:ССZ»";
    const std::string thresholdRoot = "строка 5: ожидалось «threshold root N» с числом N от 1";

    // Each row pairs a text with the whole error it must give. In the CR row, Join turns the first
    // line into that line plus CR LF, and the substr picks up after the original LF, so the CR is
    // the only difference. The version 2147483648 is one more than a 32-bit signed integer holds.
    // A doubled space after "key" is read as an empty role name, hence the «» in that error.
    // Threshold rows such as 3 release signatures from 2 keys describe a root that could never be
    // satisfied.
    const std::pair<std::string, std::string> cases[] = {
        {"", "текст корня пуст"},
        {"\xEF\xBB\xBF" + good, "текст корня начинается с метки порядка байтов (BOM)"},
        {Join({lines[0] + "\r"}) + good.substr(lines[0].size() + 1),
         "в тексте корня есть символ CR: строки должны завершаться только LF"},
        {good.substr(0, good.size() - 1), "последняя строка корня не завершена LF"},
        {good + "\n", "строка 12: ожидалось «key <роль> <открытый ключ>»"},
        {WithLine(1, "talvik-root 2"),
         "строка 1: неподдерживаемый формат корня «talvik-root 2», ожидался «talvik-root 1»"},
        {WithLine(1, "talvik-root  1"), "строка 1: ожидалось «talvik-root 1»"},
        {WithLine(1, "talvik-manifest 2"), "строка 1: ожидалось «talvik-root 1»"},
        {"talvik-root 1\n", "в корне нет строки «product talvik»"},
        {WithLine(2, "product talvik-hmi"),
         "строка 2: корень другого продукта, ожидалось «product talvik»"},
        {WithLine(2, "productt talvik"), "строка 2: ожидалось «product talvik»"},
        {"talvik-root 1\nproduct talvik\n", "в корне нет строки «version N»"},
        {WithLine(3, "version 0"), version},
        {WithLine(3, "version 03"), version},
        {WithLine(3, "version -3"), version},
        {WithLine(3, "version +3"), version},
        {WithLine(3, "version 3 "), version},
        {WithLine(3, "version  3"), version},
        {WithLine(3, "version 2147483648"), version},
        {WithLine(3, "Version 3"), version},
        {WithLine(4, "expires 2027-12-15T10:00:00"), expires},
        {WithLine(4, "expires 2027-12-15 10:00:00Z"), expires},
        {WithLine(4, "expires 2027-02-29T10:00:00Z"), expires},
        {WithLine(4, "expires: 2027-12-15T10:00:00Z"), expires},
        {WithLine(5, "threshold release 2"), thresholdRoot},
        {WithLine(5, "threshold root 0"), thresholdRoot},
        {WithLine(5, "threshold root 01"), thresholdRoot},
        {WithLine(5, "threshold  root 1"), thresholdRoot},
        {WithLine(6, "threshold release 3"), "порог ключей выпуска 3 больше их числа 2"},
        {WithLine(7, "threshold timestamp 2"), "порог ключей метки свежести 2 больше их числа 1"},
        {WithLine(7, "threshold timestamp"),
         "строка 7: ожидалось «threshold timestamp N» с числом N от 1"},
        {Join(noKeys), "порог ключей корня 1 больше их числа 0"},
        {WithLine(8, "key release"), keyLine},
        {WithLine(8, "keys release " + a.PublicKeyLine()), keyLine},
        {WithLine(8, "key owner " + a.PublicKeyLine()),
         "строка 8: неизвестная роль «owner», ожидалось root, release или timestamp"},
        {WithLine(8, "key  release " + a.PublicKeyLine()),
         "строка 8: неизвестная роль «», ожидалось root, release или timestamp"},
        {WithLine(8, "key Release " + a.PublicKeyLine()),
         "строка 8: неизвестная роль «Release», ожидалось root, release или timestamp"},
        {WithLine(8, lines[7] + " "), notKey},
        {WithLine(8, lines[7] + "\t"), notKey},
        {WithLine(8, "key release " + a.PublicKeyLine().substr(1)), notKey},
        {WithLine(8, "key release untrusted comment: minisign public key"), notKey},
        {WithLine(8, "key release " + a.PublicKeyLine() + " " + b.PublicKeyLine()), notKey},
        {Join(swapped), "строка 9: строки ключей не упорядочены"},
        {Join(twice), "строка 11: ключ указан дважды"},
        {Join(sameId), "строка " + std::to_string(std::max(impostorLine, otherLine)) +
                           ": номер ключа " + c.IdText() + " уже у другого ключа"},
    };
    for (const auto& [text, expected] : cases) {
        std::string error;
        EXPECT_FALSE(ParseRoot(text, error)) << text;
        EXPECT_EQ(error, expected) << text;
    }
}

TEST_F(RootFormatTest, TheWriterRefusesARootWithoutAText) {
    RootRoles roles;
    roles.root = {&a};
    roles.release = {&a};
    roles.timestamp = {&a};
    // Each change leaves a root that the parser would refuse or that cannot be spelled: version 0,
    // a threshold of 0, 2 timestamp signatures from 1 key, a key listed twice, and an expiry one
    // second past 9999-12-31T23:59:59Z, which would need a five-digit year.
    const std::function<void(RootMetadata&)> breaks[] = {
        [](RootMetadata& r) { r.version = 0; },
        [](RootMetadata& r) { r.rootThreshold = 0; },
        [](RootMetadata& r) { r.timestampThreshold = 2; },
        [](RootMetadata& r) { r.keys.push_back(r.keys.front()); },
        [](RootMetadata& r) { r.expires = 253402300800; },
    };
    for (const auto& spoil : breaks) {
        // A new root is made for each change, so changes don't add up. The write before the change
        // shows that the root was good and that the exception is due to this change alone.
        RootMetadata root = MakeRoot(1, kNow, roles);
        EXPECT_NO_THROW(WriteRoot(root));
        spoil(root);
        EXPECT_THROW(WriteRoot(root), std::invalid_argument);
    }
}

// The manifest hash is derived from the version number, so two timestamps with the same `latest`
// name the same manifest even when their times differ.
Timestamp MakeTimestamp(std::int32_t latest, UnixTime issued, UnixTime expires) {
    return {latest, Sha256OfBytes("manifest " + std::to_string(latest)), issued, expires};
}

TEST(TimestampFormat, ReadsEveryFieldAndWritesTheSameText) {
    const std::string sha = Sha256OfBytes("manifest 42");
    const std::string text = "talvik-timestamp 1\nproduct talvik\nlatest 42\nmanifest " + sha +
                             "\nissued 2026-12-15T10:00:00Z\nexpires 2026-12-16T10:00:00Z\n";
    std::string error;
    const auto timestamp = ParseTimestamp(text, error);
    ASSERT_TRUE(timestamp) << error;
    EXPECT_EQ(timestamp->latest, 42);
    EXPECT_EQ(timestamp->manifestSha256, sha);
    EXPECT_EQ(timestamp->issued, kNow);
    EXPECT_EQ(timestamp->expires, kNow + kDay);
    // Comparing with a text spelled out by hand, not with one the writer made, pins the format
    // itself. A change made alike in the writer and the parser would still fail here.
    EXPECT_EQ(WriteTimestamp(*timestamp), text);
    // No version yet, and a statement that holds for no time at all.
    const std::string edge = WriteTimestamp(MakeTimestamp(0, kNow, kNow));
    EXPECT_TRUE(ParseTimestamp(edge, error)) << error;
}

TEST(TimestampFormat, RefusesEveryOtherSpelling) {
    const std::string good = WriteTimestamp(MakeTimestamp(42, kNow, kNow + kDay));
    // Returns the good timestamp text with one line, counted from 1, replaced. As in WithLine,
    // at() throws when the number is out of range.
    const auto with = [&](std::size_t number, const std::string& line) {
        std::vector<std::string> lines;
        std::size_t from = 0;
        for (std::size_t end; (end = good.find('\n', from)) != std::string::npos; from = end + 1) {
            lines.push_back(good.substr(from, end - from));
        }
        lines.at(number - 1) = line;
        std::string text;
        for (const std::string& l : lines) text += l + "\n";
        return text;
    };
    const std::string latest = "строка 3: ожидалось «latest N» с неотрицательным числом N";
    const std::string manifest =
        "строка 4: ожидалось «manifest <sha256>» из 64 строчных шестнадцатеричных цифр";
    const std::string issued = "строка 5: ожидалось «issued ГГГГ-ММ-ДДTЧЧ:ММ:ССZ»";
    const std::string expires = "строка 6: ожидалось «expires ГГГГ-ММ-ДДTЧЧ:ММ:ССZ»";
    const std::string sha = Sha256OfBytes("manifest 42");
    // The same hash in capitals: it has the right length and value, but only lowercase digits are
    // accepted, so that a manifest hash has a single spelling.
    std::string upper = sha;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::pair<std::string, std::string> cases[] = {
        {"", "текст метки свежести пуст"},
        {"\xEF\xBB\xBF" + good, "текст метки свежести начинается с метки порядка байтов (BOM)"},
        {with(6, "expires 2026-12-16T10:00:00Z\r"),
         "в тексте метки свежести есть символ CR: строки должны завершаться только LF"},
        {good.substr(0, good.size() - 1), "последняя строка метки свежести не завершена LF"},
        {good + "\n", "строка 7: лишняя строка"},
        {good + "latest 43\n", "строка 7: лишняя строка"},
        {with(1, "talvik-timestamp 2"),
         "строка 1: неподдерживаемый формат метки свежести «talvik-timestamp 2», ожидался "
         "«talvik-timestamp 1»"},
        {with(1, "talvik-root 1"), "строка 1: ожидалось «talvik-timestamp 1»"},
        {"talvik-timestamp 1\nproduct talvik\n", "в метке свежести нет строки «latest N»"},
        {"talvik-timestamp 1\n", "в метке свежести нет строки «product talvik»"},
        {with(2, "product talvik-hmi"),
         "строка 2: метка свежести другого продукта, ожидалось «product talvik»"},
        {with(2, "product"), "строка 2: ожидалось «product talvik»"},
        {with(3, "latest -1"), latest},
        {with(3, "latest 042"), latest},
        {with(3, "latest 2147483648"), latest},
        {with(3, "latest "), latest},
        {with(3, "latest 42 "), latest},
        {with(3, "idVersion 42"), latest},
        {with(4, "manifest " + upper), manifest},
        {with(4, "manifest " + sha.substr(1)), manifest},
        {with(4, "manifest " + sha + "0"), manifest},
        {with(4, "manifest  " + sha), manifest},
        {with(4, "sha256 " + sha), manifest},
        {with(5, "issued 2026-12-15T10:00Z"), issued},
        {with(5, "expires 2026-12-15T10:00:00Z"), issued},
        {with(6, "expires 2026-12-16T10:00:00+03:00"), expires},
        {with(6, "expires 2026-12-15T09:59:59Z"),
         "строка 6: метка свежести истекает раньше, чем выпущена"},
    };
    for (const auto& [text, expected] : cases) {
        std::string error;
        EXPECT_FALSE(ParseTimestamp(text, error)) << text;
        EXPECT_EQ(error, expected) << text;
    }
}

// The maker's keys by role, signing what each case needs.
class TrustTest : public ::testing::Test {
  protected:
    // RootRoles takes pointers to these signers, so they must outlive the calls that use them; as
    // fixture members they last for the whole test.
    TestSigner rootA, rootB, rootC, rootD, rootE, release1, release2, timestamp1, timestamp2;

    // Release and timestamp keys are the same in every root made here, so two roots differ only in
    // version, root keys, root threshold and expiry.
    RootMetadata Root(std::int32_t version, std::vector<const TestSigner*> roots, int rootThreshold,
                      UnixTime expires = kNow + 365 * kDay) const {
        RootRoles roles;
        roles.root = std::move(roots);
        roles.rootThreshold = rootThreshold;
        roles.release = {&release1, &release2};
        roles.timestamp = {&timestamp1};
        return MakeRoot(version, expires, roles);
    }
    static SignedRoot Signed(const RootMetadata& root, std::vector<const TestSigner*> signers) {
        // The text is written once, and that same string is both signed and returned. Signatures
        // cover bytes, so the verifier must be given exactly what was signed.
        const std::string text = WriteRoot(root);
        return {text, SignedBy(text, signers)};
    }
};

// Each link of the chain needs the old root keys' threshold and the new ones'.
TEST_F(TrustTest, ARootCountsOnlyWhenTheOldAndTheNewRootKeysBothSignIt) {
    // Both keys are needed to leave root 1, so one old key can't extend the chain alone.
    const RootMetadata held = Root(1, {&rootA, &rootB}, 2);
    const RootMetadata two = Root(2, {&rootC, &rootD}, 2);
    // Every key of root 1 replaced, and root 2 itself long expired: the chain goes through it.
    const RootMetadata twoExpired = Root(2, {&rootC, &rootD}, 2, kNow - kDay);
    const RootMetadata three = Root(3, {&rootE}, 1);
    // Drops B and lowers the threshold to 1, while A stays in both sets. Signed by A and B, it
    // meets root 1's threshold with 2 of 2 and its own with A's signature, which is thus counted
    // in both.
    const RootMetadata keepsA = Root(2, {&rootA}, 1);
    const std::string a = rootA.IdText(), c = rootC.IdText(), e = rootE.IdText();
    struct Case {
        const char* name;
        std::vector<SignedRoot> offered;
        std::vector<std::int32_t> taken;  // the versions that verified
        // Empty when the chain is accepted. Otherwise the call gives no chain at all, and `taken`
        // is not compared.
        std::string error;
    };
    // The held root is offered without signatures and still causes no error, since versions
    // already held are passed over. The next version must be exactly one higher: root 3 after root
    // 1 is refused for the gap, whatever its signatures. Then the previous root's keys are
    // counted, and after them the root's own. Signatures by one key count once, so A, A, C, D
    // gives 1 of 2 for root 1. The unknown key in an error is the first signer outside the set
    // being counted, here C. One broken link discards the links before it too.
    const Case cases[] = {
        {"nothing offered", {}, {}, ""},
        {"only roots the station holds", {Signed(held, {})}, {}, ""},
        {"signed by both sets", {Signed(two, {&rootA, &rootB, &rootC, &rootD})}, {2}, ""},
        {"a key root of both counts toward each", {Signed(keepsA, {&rootA, &rootB})}, {2}, ""},
        {"a rotation where every key of root 1 is replaced",
         {Signed(twoExpired, {&rootB, &rootC, &rootA, &rootD}),
          Signed(three, {&rootD, &rootE, &rootC})},
         {2, 3},
         ""},
        {"only the old keys",
         {Signed(two, {&rootA, &rootB})},
         {},
         "корень версии 2 не подписан порогом своих ключей корня: 0 из 2 (неизвестный ключ " + a +
             ")"},
        {"only the new keys",
         {Signed(two, {&rootC, &rootD})},
         {},
         "корень версии 2 не подписан порогом ключей корня версии 1: 0 из 2 (неизвестный ключ " +
             c + ")"},
        {"the same old key twice toward a threshold of two",
         {Signed(two, {&rootA, &rootA, &rootC, &rootD})},
         {},
         "корень версии 2 не подписан порогом ключей корня версии 1: 1 из 2 (неизвестный ключ " +
             c + ")"},
        {"the same new key twice",
         {Signed(two, {&rootA, &rootB, &rootC, &rootC})},
         {},
         "корень версии 2 не подписан порогом своих ключей корня: 1 из 2 (неизвестный ключ " + a +
             ")"},
        {"a release key is no root key",
         {Signed(keepsA, {&release1, &release2})},
         {},
         "корень версии 2 не подписан порогом ключей корня версии 1: 0 из 2 (неизвестный ключ " +
             release1.IdText() + ")"},
        {"a version skipped",
         {Signed(three, {&rootA, &rootB, &rootE})},
         {},
         "после корня версии 1 получен корень версии 3"},
        {"the chain broken after a good link",
         {Signed(two, {&rootA, &rootB, &rootC, &rootD}), Signed(three, {&rootE})},
         {},
         "корень версии 3 не подписан порогом ключей корня версии 2: 0 из 2 (неизвестный ключ " +
             e + ")"},
        {"a text that is no root",
         {{"talvik-root 1\r\n", {}}},
         {},
         "корень не читается: в тексте корня есть символ CR: строки должны завершаться только LF"},
    };
    // The loop variable hides the id text `c` declared above. The rows were built before this
    // point and already hold that text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto chain = ExtendRootChain(held, c.offered, error);
        if (!c.error.empty()) {
            EXPECT_FALSE(chain);
            EXPECT_EQ(error, c.error);
            continue;
        }
        // ASSERT ends the test on failure, because the loop below dereferences the chain.
        ASSERT_TRUE(chain) << error;
        std::vector<std::int32_t> taken;
        for (const VerifiedRoot& root : *chain) taken.push_back(root.metadata.version);
        EXPECT_EQ(taken, c.taken);
    }
    // Expiry is judged apart from the chain. The same expired root 2 served above as a link to
    // root 3, which lets a station that missed a rotation catch up; here it is reported as
    // expired.
    EXPECT_EQ(RootExpiry(twoExpired, kNow), "корень версии 2 истёк " + UtcTimeText(kNow - kDay));
    EXPECT_EQ(RootExpiry(two, two.expires - 1), "");
    // The expiry second itself no longer counts as valid: one second earlier gives no error, and
    // this one does. Unlike timestamps, a root gets no allowance for clock error.
    EXPECT_EQ(RootExpiry(two, two.expires), "корень версии 2 истёк " + UtcTimeText(two.expires));
}

TEST_F(TrustTest, ATimestampHoldsUnderTheRootsKeysWhileFreshAndNeverGoesBack) {
    RootRoles roles;
    roles.root = {&rootA};
    roles.release = {&release1};
    roles.timestamp = {&timestamp1, &timestamp2};
    const RootMetadata one = MakeRoot(1, kNow + kDay, roles);
    // The first root is already built, so this affects only the second: `one` needs one of the two
    // timestamp keys and `two` needs both.
    roles.timestampThreshold = 2;
    const RootMetadata two = MakeRoot(2, kNow + kDay, roles);
    // Issued at 09:00:00, an hour before kNow. The rows about an earlier accepted timestamp are
    // measured from this time.
    const Timestamp fresh = MakeTimestamp(42, kNow - 3600, kNow + kDay);
    struct Case {
        const char* name;
        Timestamp timestamp;
        std::vector<const TestSigner*> signers;
        const RootMetadata* root;
        std::optional<Timestamp> last;
        std::string reason;  // empty: accepted
    };
    // The clock may be off by 600 seconds either way. An expiry at 09:50:00 still passes at
    // 10:00:00 and 09:49:59 does not; an issue time of 10:10:00 passes and 10:10:01 does not. No
    // such allowance applies against the last accepted timestamp: being issued one second earlier
    // is enough to be refused, while an identical one is accepted again. The row with version 41
    // is issued later than the last, so it gets past the time check and fails on the version
    // alone.
    const Case cases[] = {
        {"fresh", fresh, {&timestamp1}, &one, std::nullopt, ""},
        {"as fresh as the last", fresh, {&timestamp2}, &one, fresh, ""},
        {"expired within the clock's tolerance",
         MakeTimestamp(42, kNow - kDay, kNow - 600),
         {&timestamp1},
         &one,
         std::nullopt,
         ""},
        {"expired",
         MakeTimestamp(42, kNow - kDay, kNow - 601),
         {&timestamp1},
         &one,
         std::nullopt,
         "метка свежести истекла 2026-12-15T09:49:59Z"},
        {"issued ahead within the clock's tolerance",
         MakeTimestamp(42, kNow + 600, kNow + kDay),
         {&timestamp1},
         &one,
         std::nullopt,
         ""},
        {"issued in the future",
         MakeTimestamp(42, kNow + 601, kNow + kDay),
         {&timestamp1},
         &one,
         std::nullopt,
         "метка свежести выпущена в будущем: 2026-12-15T10:10:01Z"},
        {"older than the last",
         fresh,
         {&timestamp1},
         &one,
         MakeTimestamp(42, kNow - 3599, kNow + kDay),
         "метка свежести старше принятой: выпущена 2026-12-15T09:00:00Z, принятая — "
         "2026-12-15T09:00:01Z"},
        {"naming a lower version than the last",
         MakeTimestamp(41, kNow, kNow + kDay),
         {&timestamp1},
         &one,
         fresh,
         "метка свежести называет версию 41 ниже принятой 42"},
        {"signed by a key of another role",
         fresh,
         {&release1},
         &one,
         std::nullopt,
         "метка свежести не подписана порогом ключей: 0 из 1 (неизвестный ключ " +
             release1.IdText() + ")"},
        {"not signed",
         fresh,
         {},
         &one,
         std::nullopt,
         "метка свежести не подписана порогом ключей: 0 из 1 (нет подписи)"},
        {"one key twice toward a threshold of two",
         fresh,
         {&timestamp1, &timestamp1},
         &two,
         std::nullopt,
         "метка свежести не подписана порогом ключей: 1 из 2"},
        {"two keys toward a threshold of two",
         fresh,
         {&timestamp2, &timestamp1},
         &two,
         std::nullopt,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The signatures are made over this very string, so in each row the signatures fail only
        // through the choice of signers, not through a differing text.
        const std::string text = WriteTimestamp(c.timestamp);
        std::string reason;
        const auto verified =
            VerifyTimestamp(text, SignedBy(text, c.signers), *c.root, c.last, kNow, reason);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(verified.has_value(), c.reason.empty());
        if (verified) {
            EXPECT_EQ(verified->latest, c.timestamp.latest);
        }
    }
    std::string reason;
    // An empty text is reported as a missing timestamp, not as one that can't be read.
    EXPECT_FALSE(VerifyTimestamp("", {}, one, std::nullopt, kNow, reason));
    EXPECT_EQ(reason, "метка свежести отсутствует");
    // There are no signatures either, yet the reason given is the unreadable first line, so a
    // malformed text is reported as such before signatures are mentioned.
    EXPECT_FALSE(VerifyTimestamp("latest 42\n", {}, one, std::nullopt, kNow, reason));
    EXPECT_EQ(reason, "метка свежести не читается: строка 1: ожидалось «talvik-timestamp 1»");
}

TEST_F(TrustTest, AManifestNeedsTheThresholdOfReleaseKeys) {
    RootRoles roles;
    roles.root = {&rootA};
    roles.release = {&release1, &release2};
    roles.timestamp = {&timestamp1};
    // With two release keys and a threshold of 2, no single key holder can release a manifest.
    roles.releaseThreshold = 2;
    const RootMetadata root = MakeRoot(1, kNow + kDay, roles);
    // Three header lines and no "file" line are enough for the manifest to be read, which keeps
    // these cases about signatures.
    const std::string manifest = "talvik-manifest 2\nproduct talvik\nversion 7\n";
    const std::string r1 = release1.IdText(), r2 = release2.IdText();
    struct Case {
        const char* name;
        std::string text;
        std::vector<const TestSigner*> signers;
        std::string reason;  // empty: accepted
    };
    // A root key adds nothing to the release count even though the same root lists it: the count
    // stays at 1 of 2 and the key is reported as unknown. In the last row both signatures are
    // good, and the manifest is still refused for its format, so signing does not excuse a text
    // that can't be read.
    const Case cases[] = {
        {"two release keys", manifest, {&release2, &release1}, ""},
        {"one", manifest, {&release1}, "манифест не подписан порогом ключей выпуска: 1 из 2"},
        {"one key twice",
         manifest,
         {&release1, &release1},
         "манифест не подписан порогом ключей выпуска: 1 из 2"},
        {"a root key beside a release key",
         manifest,
         {&release1, &rootA},
         "манифест не подписан порогом ключей выпуска: 1 из 2 (неизвестный ключ " + rootA.IdText() +
             ")"},
        {"none", manifest, {}, "манифест не подписан порогом ключей выпуска: 0 из 2 (нет подписи)"},
        {"signed, and no manifest",
         "talvik-manifest 1\n",
         {&release1, &release2},
         "манифест не читается: строка 1: неподдерживаемый формат манифеста «talvik-manifest 1», "
         "ожидался «talvik-manifest 2»"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        const auto verified =
            VerifyReleaseManifest(c.text, SignedBy(c.text, c.signers), root, reason);
        EXPECT_EQ(reason, c.reason);
        // ASSERT rather than EXPECT, so a result that doesn't fit the expected reason ends the
        // test here.
        ASSERT_EQ(verified.has_value(), c.reason.empty());
        if (verified) {
            EXPECT_EQ(verified->manifest.version, 7);
            // The ids are joined in the order of the signatures. The accepted row signs with
            // release2 first, so its id leads, although the root was given release1 first.
            EXPECT_EQ(verified->keyId, r2 + ", " + r1);
        }
    }
}

}  // namespace
