// Signed updates through the real reader thread and strategies: a server that signs correctly
// installs and records, and every way of sending what the maker did not sign installs nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ArchiveCache.h"
#include "FaultFixture.h"
#include "Repository.h"
#include "RepositoryManifests.h"
#include "audit/Backup.h"
#include "audit/Journal.h"
#include "audit/Rollback.h"
#include "platform/Md5.h"
#include "protocol/JsonWriter.h"
#include "signing/Manifest.h"
#include "signing/UpdateSignature.h"
#include "support/TestSigner.h"
#include "support/ZipBuilder.h"

using namespace talvik;

namespace {

// The installation has update 1; the server's latest is 2: a.txt changes, c.txt is new.
const std::map<std::string, std::string> kUpdate1 = {{"a.txt", "a1"}, {"dir/b.txt", "b1"}};
const std::map<std::string, std::string> kUpdate2 = {{"a.txt", "a2"}, {"c.txt", "c2"}};

bool IsFileAnswer(const Answer& answer) { return answer.file != nullptr; }
bool IsVersionAnswer(const Answer& answer) {
    return answer.kind == 1 || answer.kind == 4 || answer.kind == 7;
}

// The end of the JSON string that opens at `quote`.
std::size_t StringEnd(const std::string& text, std::size_t quote) {
    for (std::size_t i = quote + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i;
        }
    }
    return std::string::npos;
}

std::string MemberValueRaw(const std::string& text, const std::string& name) {
    const std::size_t at = text.find("\"" + name + "\":\"");
    if (at == std::string::npos) return {};
    const std::size_t open = at + name.size() + 4;
    return text.substr(open, StringEnd(text, open - 1) - open);
}

void RemoveMember(std::string& text, const std::string& name) {
    const std::size_t at = text.find(",\"" + name + "\":\"");
    if (at == std::string::npos) return;
    const std::size_t end = StringEnd(text, at + name.size() + 4);
    text.erase(at, end + 1 - at);
}

void ReplaceValue(std::string& text, const std::string& name, const std::string& value) {
    const std::string old = "\"" + name + "\":\"" + MemberValueRaw(text, name) + "\"";
    text.replace(text.find(old), old.size(), "\"" + name + "\":\"" + value + "\"");
}

// What an attacker sends: the archive and both sums made over it, the name as given.
void ServeArchive(Answer& answer, const std::string& nameApp, const Bytes& zip,
                  const std::string& contents) {
    auto packed = std::make_shared<PackedFile>();
    packed->hex = Hex(zip);
    packed->md5Pack = Md5OfText(packed->hex);
    packed->md5 = Md5OfBytes(contents.data(), contents.size());
    ReplaceValue(answer.text, "nameApp", nameApp);
    ReplaceValue(answer.text, "MD5_PACK", packed->md5Pack);
    ReplaceValue(answer.text, "MD5", packed->md5);
    answer.file = packed;
}

class SignedUpdateTest : public StrategyRunTest {
  protected:
    void SetUp() override {
        StrategyRunTest::SetUp();
        AddUpdate(1, kUpdate1);
        AddUpdate(2, kUpdate2);
        WriteManifests(Repository::Scan(repo(), {}, Repository::Manifests::Ignore), repo());
        for (const auto& [path, contents] : kUpdate1) WriteFile(install() / path, contents);
        SetInstalledVersion(1);
    }

  public:
    // The rows of the attack table prepare the repository through these.
    using StrategyRunTest::SetInstalledVersion;
    // The journal recorded `version`, and then the settings file was lost and made anew.
    void SettingsLostAfterRecording(int version) {
        Journal(JournalBeside(ini().string()))
            .Append(JournalLine("record").Number("from", version - 1).Number("to", version));
        WriteFile(ini(), "[Main]\n");
    }
    // A journal that cannot be read at all: a folder where the file should be.
    void BreakJournal() { fs::create_directory(JournalBeside(ini().string())); }
    // A line no reader understands, as a torn write leaves it.
    void TearJournalLine() {
        std::ofstream(JournalBeside(ini().string()), std::ios::binary | std::ios::app)
            << "{\"event\":\"record\",\"fr\n";
    }
    fs::path ManifestPath(int number) const {
        return repo() / std::to_string(number) / kManifestFileName;
    }
    void Sign(int number, const TestSigner& by) {
        by.SignFile(ManifestPath(number), "talvik update " + std::to_string(number));
    }
    void SignedByTheMaker() {
        Sign(1, maker);
        Sign(2, maker);
        TrustKeys(maker.PublicKeyFile());
    }
    fs::path KeysFile() const { return root / kTrustedKeysFileName; }
    void TrustKeys(const std::string& text) { WriteFile(KeysFile(), text); }
    // The station's anchor, where only root writes, holds `signer`'s key.
    void AnchoredInTheSystem(const TestSigner& signer) {
        WriteFile(root / "etc" / kTrustedKeysFileName, signer.PublicKeyFile());
        SetSystemTrustDirectoryForTesting((root / "etc").string());
    }
    // An earlier version went in under the maker's signature.
    void InstalledUnderASignature() {
        Journal(JournalBeside(ini().string()))
            .Append(JournalLine("file").Text("nameApp", "a.txt").Text("key", maker.IdText()));
    }
    void TearDown() override {
        SetSystemTrustDirectoryForTesting("");
        StrategyRunTest::TearDown();
    }
    // The manifest members of update `number` as they go on the wire.
    std::string ManifestMembers(int number) const {
        std::string members = ",\"MANIFEST\":";
        JsonWriter::AppendString(members, ReadFile(ManifestPath(number)));
        members += ",\"MANIFEST_SIG\":";
        JsonWriter::AppendString(members, ReadFile(ManifestPath(number).string() + ".minisig"));
        return members;
    }
    std::vector<std::string> LogSince(std::size_t from) const {
        const std::vector<std::string> all = window.LogTexts();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    TestSigner maker;
    TestSigner stranger;
};

struct Attack {
    const char* name;
    Catalogue run;
    std::function<void(SignedUpdateTest&)> prepare;  // repository, keys, installed version
    std::function<void(SignedUpdateTest&, Answer&)> tamper;
    std::function<std::string(SignedUpdateTest&)> line;  // a log line the client must write
    int idVersion = 1;                                   // afterwards
    bool journalBroken = false;  // the row breaks the journal on purpose: no lines to look at
};

void PrintTo(const Attack& attack, std::ostream* os) { *os << attack.name; }

std::function<std::string(SignedUpdateTest&)> Line(std::string text) {
    return [text](SignedUpdateTest&) { return text; };
}

const Attack kAttacks[] = {
    {"ContentReplacedWithMd5Md5PackAndArchiveRecomputed", kFull,
     [](SignedUpdateTest& t) { t.SignedByTheMaker(); },
     [](SignedUpdateTest&, Answer& a) {
         if (!IsFileAnswer(a)) return;
         const std::string name = MemberValueRaw(a.text, "nameApp");
         ServeArchive(a, name, ZipBuilder().File(name, "xx").Build(), "xx");
     },
     Line("Файл: a.txt отклонён: SHA-256 не совпадает с манифестом")},
    {"SignatureMembersRemoved", kRange, [](SignedUpdateTest& t) { t.SignedByTheMaker(); },
     [](SignedUpdateTest&, Answer& a) {
         RemoveMember(a.text, "MANIFEST");
         RemoveMember(a.text, "MANIFEST_SIG");
     },
     Line("Обновление отклонено: нет подписи")},
    {"SignatureMembersRemovedFromTheLatestVersionInfo", kLastVersionInfo,
     [](SignedUpdateTest& t) { t.SignedByTheMaker(); },
     [](SignedUpdateTest&, Answer& a) {
         RemoveMember(a.text, "MANIFEST");
         RemoveMember(a.text, "MANIFEST_SIG");
     },
     Line("Обновление отклонено: нет подписи")},
    {"SignedByAKeyThatIsNotTrusted",
     kLastUpdate,
     [](SignedUpdateTest& t) {
         t.SignedByTheMaker();
         t.Sign(2, t.stranger);
     },
     {},
     [](SignedUpdateTest& t) {
         return "Обновление отклонено: неизвестный ключ " + t.stranger.IdText();
     }},
    {"ManifestOfAnotherVersion", kLastUpdate, [](SignedUpdateTest& t) { t.SignedByTheMaker(); },
     [](SignedUpdateTest& t, Answer& a) {
         if (!IsVersionAnswer(a)) return;
         RemoveMember(a.text, "MANIFEST");
         RemoveMember(a.text, "MANIFEST_SIG");
         a.text.insert(a.text.rfind('}'), t.ManifestMembers(1));
     },
     Line("Обновление отклонено: манифест версии 1, а не 2")},
    // What a maker signed before format 2: true to the files of update 2, and still refused.
    {"ManifestOfFormat1SignedByTheMaker", kLastUpdate,
     [](SignedUpdateTest& t) { t.SignedByTheMaker(); },
     [](SignedUpdateTest& t, Answer& a) {
         if (!IsVersionAnswer(a)) return;
         const std::string format1 = "talvik-manifest 1\nversion 2\nfile " + Sha256OfBytes("a2") +
                                     " 2 a.txt\nfile " + Sha256OfBytes("c2") + " 2 c.txt\n";
         RemoveMember(a.text, "MANIFEST");
         RemoveMember(a.text, "MANIFEST_SIG");
         std::string members = ",\"MANIFEST\":";
         JsonWriter::AppendString(members, format1);
         members += ",\"MANIFEST_SIG\":";
         JsonWriter::AppendString(members, t.maker.Sign(format1, "talvik update 2"));
         a.text.insert(a.text.rfind('}'), members);
     },
     Line("Обновление отклонено: манифест не читается: строка 1: неподдерживаемый формат "
          "манифеста «talvik-manifest 1», ожидался «talvik-manifest 2»")},
    {"FileTheManifestDoesNotList", kLastUpdate, [](SignedUpdateTest& t) { t.SignedByTheMaker(); },
     [](SignedUpdateTest&, Answer& a) {
         if (!IsFileAnswer(a)) return;
         ServeArchive(a, "evil.txt", ZipBuilder().File("evil.txt", "a2").Build(), "a2");
     },
     Line("Файл: evil.txt отклонён: не входит в обновление 2")},
    {"ArchiveWithAnExtraEntry", kLastUpdate, [](SignedUpdateTest& t) { t.SignedByTheMaker(); },
     [](SignedUpdateTest&, Answer& a) {
         if (!IsFileAnswer(a)) return;
         const std::string name = MemberValueRaw(a.text, "nameApp");
         const std::string contents = kUpdate2.at(name);
         ServeArchive(a, name, ZipBuilder().File(name, contents).File("dir/extra.txt", "x").Build(),
                      contents);
     },
     Line("Файл: a.txt отклонён: файлов в архиве: 2 вместо одного")},
    // A folder named like a later version's file would stand in its way for good.
    {"ArchiveWithADirectoryEntry", kLastUpdate, [](SignedUpdateTest& t) { t.SignedByTheMaker(); },
     [](SignedUpdateTest&, Answer& a) {
         if (!IsFileAnswer(a)) return;
         const std::string name = MemberValueRaw(a.text, "nameApp");
         const std::string contents = kUpdate2.at(name);
         ServeArchive(a, name,
                      ZipBuilder().File(name, contents).Directory("plugins/autoload/").Build(),
                      contents);
     },
     Line("Файл: a.txt отклонён: папок в архиве: 1, а должен быть один файл")},
    {"OlderSignedVersionReplayed",
     kLastUpdate,
     [](SignedUpdateTest& t) {
         t.SignedByTheMaker();
         t.SetInstalledVersion(3);
     },
     {},
     Line("Обновление отклонено: версия 2 старше установленной 3"),
     3},
    // Without the journal the oldest acceptable version is unknown.
    {"JournalThatCannotBeRead",
     kLastUpdate,
     [](SignedUpdateTest& t) {
         t.SignedByTheMaker();
         t.BreakJournal();
     },
     {},
     Line("Обновление отклонено: журнал не читается"),
     1,
     true},
    // Without id_version in the settings the journal still knows what is installed.
    {"OlderSignedVersionWithTheSettingsLost",
     kFull,
     [](SignedUpdateTest& t) {
         t.SignedByTheMaker();
         t.SettingsLostAfterRecording(3);
     },
     {},
     Line("Обновление отклонено: версия 2 старше установленной 3"),
     -1},
    // A torn line is passed over, not taken for a journal that cannot be read: the lines around
    // it still set the oldest acceptable version.
    {"OlderSignedVersionWithATornJournalLine",
     kFull,
     [](SignedUpdateTest& t) {
         t.SignedByTheMaker();
         t.TearJournalLine();
         t.SettingsLostAfterRecording(3);
     },
     {},
     Line("Обновление отклонено: версия 2 старше установленной 3"),
     -1},
    {"BrokenTrustedKeysFile",
     kFull,
     [](SignedUpdateTest& t) {
         t.SignedByTheMaker();
         t.TrustKeys(t.maker.PublicKeyFile() + "RWQ-not-a-key\n");
     },
     {},
     Line("Обновление отклонено: файл доверенных ключей непригоден: ")},
    // The name of the keys file in any form means the maker's trust was installed here.
    {"TrustedKeysFileADanglingLink",
     kFull,
     [](SignedUpdateTest& t) {
         t.SignedByTheMaker();
         fs::remove(t.KeysFile());
         fs::create_symlink(t.KeysFile().parent_path() / "nowhere.pub", t.KeysFile());
     },
     {},
     Line("Обновление отклонено: файл доверенных ключей не файл: ")},
    {"TrustedKeysFileAFolder",
     kLastUpdate,
     [](SignedUpdateTest& t) {
         t.SignedByTheMaker();
         fs::remove(t.KeysFile());
         fs::create_directory(t.KeysFile());
     },
     {},
     Line("Обновление отклонено: файл доверенных ключей не файл: ")},
    {"TrustedKeysFileGoneAfterSignedInstallations",
     kFull,
     [](SignedUpdateTest& t) {
         t.SignedByTheMaker();
         t.InstalledUnderASignature();
         fs::remove(t.KeysFile());
     },
     {},
     Line("Обновления не устанавливаются: файл доверенных ключей исчез после подписанных "
          "установок")},
    // A keys file beside the program can neither add to the station's anchor nor take it away.
    {"KeyBesideTheProgramAddedToTheSystemAnchor",
     kLastUpdate,
     [](SignedUpdateTest& t) {
         t.SignedByTheMaker();
         t.AnchoredInTheSystem(t.maker);
         t.Sign(2, t.stranger);
         t.TrustKeys(t.stranger.PublicKeyFile());
     },
     {},
     [](SignedUpdateTest& t) {
         return "Обновление отклонено: неизвестный ключ " + t.stranger.IdText();
     }},
    {"SignatureRemovedWithTheSystemAnchorAndNoKeysBesideTheProgram", kRange,
     [](SignedUpdateTest& t) {
         t.SignedByTheMaker();
         t.AnchoredInTheSystem(t.maker);
         fs::remove(t.KeysFile());
     },
     [](SignedUpdateTest&, Answer& a) {
         RemoveMember(a.text, "MANIFEST");
         RemoveMember(a.text, "MANIFEST_SIG");
     },
     Line("Обновление отклонено: нет подписи")},
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class SignedAttackTest : public SignedUpdateTest, public ::testing::WithParamInterface<Attack> {};

TEST_P(SignedAttackTest, InstallsNothingAndRecordsNothing) {
    const Attack& attack = GetParam();
    attack.prepare(*this);
    const auto before = Snapshot(install());
    StartServer([&](const std::string&, Answer& answer) {
        if (attack.tamper) attack.tamper(*this, answer);
    });
    StartThread();
    ASSERT_TRUE(RunToEnd(attack.run));

    const std::string line = attack.line(*this);
    EXPECT_FALSE(TextsStartingWith(line).empty()) << line << "\n" << Joined(window.LogTexts());
    EXPECT_TRUE(TextsStartingWith("Подпись обновлений не проверяется").empty());
    EXPECT_EQ(Snapshot(install()), before);
    EXPECT_EQ(InstalledVersion(), attack.idVersion);
    // A file refused after its manifest verified is journaled as such, with the log's reason.
    std::size_t refused = 0;
    std::vector<JournalEntry> journal;
    if (!attack.journalBroken) journal = ReadJournal(JournalBeside(ini().string())).entries;
    for (const JournalEntry& entry : journal) {
        if (entry.Event() != "file") continue;
        EXPECT_NE(entry.Get("result"), "Успешно обновлено");
        if (entry.Get("result") != "отклонён") continue;
        ++refused;
        const std::string reason = entry.Get("reason").value_or("");
        EXPECT_NE(reason, "");
        EXPECT_FALSE(
            TextsStartingWith("Файл: " + entry.Get("nameApp").value_or("") + " отклонён: " + reason)
                .empty());
        EXPECT_EQ(entry.Get("key"), maker.IdText());
    }
    if (line.starts_with("Файл: ")) {
        EXPECT_GE(refused, 1u) << "no journal line for " << line;
    }
    if (attack.run == kLastVersionInfo) {
        EXPECT_EQ(window.HeadingText(), "Нет доступных обновлений");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SignedAttackTest, ::testing::ValuesIn(kAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

class SignedRunTest : public SignedUpdateTest, public ::testing::WithParamInterface<Catalogue> {};

// The maker's sizes decide, before anything is fetched, whether a run fits on the disk: a
// release signed with a 1 PiB c.txt is refused up front.
TEST_F(SignedUpdateTest, ARunWhoseSignedSizesDoNotFitIsRefusedUpFront) {
    SignedByTheMaker();
    std::string text = ReadFile(ManifestPath(2));
    const std::size_t line = text.find(" c.txt\n");
    ASSERT_NE(line, std::string::npos);
    // "file <sha256> <size> <changed> c.txt": the size ends at the blank before <changed>.
    const std::size_t sizeEnd = text.rfind(' ', line - 1);
    const std::size_t sizeStart = text.rfind(' ', sizeEnd - 1) + 1;
    text.replace(sizeStart, sizeEnd - sizeStart, "1125899906842624");
    const fs::path big = root / "big" / kManifestFileName;
    WriteFile(big, text);
    maker.SignFile(big, "talvik update 2");
    std::string members = ",\"MANIFEST\":";
    JsonWriter::AppendString(members, text);
    members += ",\"MANIFEST_SIG\":";
    JsonWriter::AppendString(members, ReadFile(big.string() + ".minisig"));
    StartServer([&](const std::string&, Answer& a) {
        if (!IsVersionAnswer(a)) return;
        RemoveMember(a.text, "MANIFEST");
        RemoveMember(a.text, "MANIFEST_SIG");
        a.text.insert(a.text.rfind('}'), members);
    });
    StartThread();
    ASSERT_TRUE(RunToEnd(kFull));
    const std::vector<std::string> refused =
        TextsStartingWith("Обновление 2 не установлено: недостаточно места: нужно 1073741825 МиБ");
    ASSERT_EQ(refused.size(), 1u) << Joined(window.LogTexts());
    EXPECT_EQ(Bodies().size(), 1u);  // the version answer only
    EXPECT_EQ(InstalledVersion(), 1);
    EXPECT_EQ(ReadJournal(JournalBeside(ini().string())).entries.back().Get("result"), refused[0]);
}

// In a range up to 3, version 2's a.txt under version 2's own signed manifest is well signed but
// not what version 3 is: 3's fix to it would never land.
TEST_F(SignedUpdateTest, AnOlderSignedFileInsideARangeIsRefused) {
    AddUpdate(3, {{"a.txt", "a3"}});
    WriteManifests(Repository::Scan(repo(), {}, Repository::Manifests::Ignore), repo());
    for (int number = 1; number <= 3; ++number) Sign(number, maker);
    TrustKeys(maker.PublicKeyFile());
    StartServer([&](const std::string&, Answer& a) {
        if (!IsFileAnswer(a) || MemberValueRaw(a.text, "nameApp") != "a.txt") return;
        ServeArchive(a, "a.txt", ZipBuilder().File("a.txt", "a2").Build(), "a2");
        RemoveMember(a.text, "MANIFEST");
        RemoveMember(a.text, "MANIFEST_SIG");
        a.text.insert(a.text.find(",\"nameApp\""), ManifestMembers(2));
    });
    StartThread();
    window.answers = {true};  // two versions at once are asked about
    ASSERT_TRUE(RunToEnd(kRange));
    EXPECT_EQ(
        TextsStartingWith("Файл: a.txt отклонён: манифест не тот, что проверен для обновления 3")
            .size(),
        1u)
        << Joined(window.LogTexts());
    EXPECT_EQ(ReadFile(install() / "a.txt"), "a1");
    EXPECT_EQ(TextsStartingWith("Обновление 3 не установлено: файл a.txt отклонён: ").size(), 1u);
    EXPECT_EQ(InstalledVersion(), 1);
}

// The server's count of files, its answers to each index and the moment it stops no longer decide
// what a version is: the verified manifest does, and a run puts all of its files in place or none.
// Through each downloading kind, every attack leaves the installation byte for byte as it was and
// the version unrecorded, and the log and the journal say which file and why.
TEST_P(SignedRunTest, AnAttackOnAVersionLeavesTheInstallationAsItWas) {
    // A third file, so that a cut lands after two files were staged.
    AddUpdate(2, {{"a.txt", "a2"}, {"c.txt", "c2"}, {"d.txt", "d2"}});
    WriteManifests(Repository::Scan(repo(), {}, Repository::Manifests::Ignore), repo());
    SignedByTheMaker();
    const std::string version1 = ManifestMembers(1);
    const auto named = [](const Answer& a, const char* name) {
        return IsFileAnswer(a) && MemberValueRaw(a.text, "nameApp") == name;
    };
    std::optional<Answer> first;
    struct Case {
        const char* name;
        std::function<void(Answer&)> tamper;
        std::function<bool(const Answer&)> cut;
        std::string line;     // the file's log line, when a file is refused
        std::string outcome;  // how the run's outcome begins
    };
    const std::string notInstalled = "Обновление 2 не установлено: ";
    const Case cases[] = {
        {"CountFiles lowered",
         [](Answer& a) {
             if (IsVersionAnswer(a)) ReplaceValue(a.text, "CountFiles", "1");
         },
         {},
         "",
         notInstalled + "не получены файлы: c.txt, d.txt"},
        {"the same file for every index",
         [&](Answer& a) {
             if (!IsFileAnswer(a)) return;
             if (!first) {
                 first = a;
             } else {
                 a = *first;
             }
         },
         {},
         "Файл: a.txt отклонён: получен повторно",
         notInstalled + "файл a.txt отклонён: получен повторно"},
        {"an older signed file under its own manifest",
         [&](Answer& a) {
             if (!named(a, "a.txt")) return;
             ServeArchive(a, "a.txt", ZipBuilder().File("a.txt", "a1").Build(), "a1");
             RemoveMember(a.text, "MANIFEST");
             RemoveMember(a.text, "MANIFEST_SIG");
             a.text.insert(a.text.find(",\"nameApp\""), version1);
         },
         {},
         "Файл: a.txt отклонён: ",
         notInstalled + "файл a.txt отклонён: "},
        {"the installed version's file under the offered version's manifest",
         [&](Answer& a) {
             if (named(a, "a.txt")) {
                 ServeArchive(a, "a.txt", ZipBuilder().File("a.txt", "a1").Build(), "a1");
             }
         },
         {},
         "Файл: a.txt отклонён: установленный файл не совпадает с манифестом",
         notInstalled + "файл a.txt отклонён: установленный файл не совпадает с манифестом"},
        {"a directory entry beside the target",
         [&](Answer& a) {
             if (!named(a, "c.txt")) return;
             ServeArchive(a, "c.txt", ZipBuilder().File("c.txt", "c2").Directory("d.txt/").Build(),
                          "c2");
         },
         {},
         "Файл: c.txt отклонён: папок в архиве: 1, а должен быть один файл",
         notInstalled + "файл c.txt отклонён: папок в архиве"},
        {"a file refused in the middle",
         [&](Answer& a) {
             if (!named(a, "c.txt")) return;
             const std::size_t at = a.text.find("\"MD5_PACK\":\"") + 12;
             a.text[at] = a.text[at] == '0' ? '1' : '0';
         },
         {},
         "Файл :c.txt имеет ошибочный MD5.",
         notInstalled + "файл c.txt имеет ошибочный MD5"},
        {"the connection cut in the middle of the third file",
         {},
         [&](const Answer& a) { return named(a, "d.txt"); },
         "",
         notInstalled + "обмен с сервером не удался"},
    };
    const auto before = Snapshot(install());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        first.reset();
        window.log.clear();
        cutAnswer = c.cut;
        StartServer([&](const std::string&, Answer& answer) {
            if (c.tamper) c.tamper(answer);
        });
        StartThread();
        ASSERT_TRUE(RunToEnd(GetParam()));
        thread.reset();

        EXPECT_EQ(Snapshot(install()), before);
        EXPECT_EQ(InstalledVersion(), 1);
        const std::vector<std::string> outcome = TextsStartingWith(c.outcome);
        ASSERT_EQ(outcome.size(), 1u) << c.outcome << "\n" << Joined(window.LogTexts());
        if (!c.line.empty()) {
            EXPECT_FALSE(TextsStartingWith(c.line).empty()) << c.line << "\n"
                                                            << Joined(window.LogTexts());
        }
        const std::vector<JournalEntry> journal =
            ReadJournal(JournalBeside(ini().string())).entries;
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal.back().Event(), "outcome");
        EXPECT_EQ(journal.back().Get("result"), outcome[0]);
        for (const JournalEntry& entry : journal) {
            EXPECT_NE(entry.Event(), "record");
            EXPECT_NE(entry.Get("result"), "Успешно обновлено");
        }
    }
}

TEST_P(SignedRunTest, CorrectlySignedUpdateIsVerifiedInstalledAndRecorded) {
    SignedByTheMaker();
    StartServer();
    StartThread();
    ASSERT_TRUE(RunToEnd(GetParam()));

    const std::vector<std::string> texts = window.LogTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "Подпись обновления 2 проверена, ключ " + maker.IdText()),
              1);
    EXPECT_TRUE(TextsStartingWith("Обновление отклонено").empty());
    EXPECT_TRUE(TextsStartingWith("Подпись обновлений не проверяется").empty());
    for (const auto& t : texts) EXPECT_EQ(t.find("отклонён"), std::string::npos) << t;
    EXPECT_EQ(ReadFile(install() / "a.txt"), "a2");
    EXPECT_EQ(ReadFile(install() / "c.txt"), "c2");
    EXPECT_EQ(ReadFile(install() / "dir/b.txt"), "b1");
    EXPECT_EQ(InstalledVersion(), 2);
    std::size_t files = 0;
    for (const JournalEntry& entry : ReadJournal(JournalBeside(ini().string())).entries) {
        if (entry.Event() != "file") continue;
        ++files;
        EXPECT_EQ(entry.Get("key"), maker.IdText());
    }
    EXPECT_GE(files, 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SignedRunTest, ::testing::Values(kLastUpdate, kFull, kRange));

// Without the keys file a signed server is served exactly as an unsigned one: the same requests,
// the same log and the same installation.
// A backup index that an operator of the group could write names a file the signed version never
// touched: the rollback refuses it before anything moves.
TEST_F(SignedUpdateTest, ARollbackRefusesABackupThatNamesFilesTheJournalDoesNot) {
    SignedByTheMaker();
    StartServer();
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    ASSERT_EQ(InstalledVersion(), 2);
    const std::string index = BackupDirectoryBeside(ini().string()) + "/2/index";
    std::ofstream(index, std::ios::app) << "absent " << (install() / "dir/b.txt").string() << "\n";

    const RollbackOutcome outcome = RollBackLastInstallation(ini().string(), install().string());
    EXPECT_EQ(outcome.result, RollbackOutcome::Failed);
    EXPECT_EQ(outcome.reason, "резервная копия называет то, чего нет в журнале обновления 2: " +
                                  (install() / "dir/b.txt").string());
    EXPECT_EQ(ReadFile(install() / "dir/b.txt"), "b1");
    EXPECT_EQ(ReadFile(install() / "a.txt"), "a2");
    EXPECT_EQ(InstalledVersion(), 2);
}

TEST_F(SignedUpdateTest, WithoutKeysASignedServerIsTreatedAsAnUnsignedOne) {
    const auto before = Snapshot(install());
    const std::string ini = ReadFile(this->ini());
    struct Outcome {
        std::vector<std::string> bodies, log;
        std::map<std::string, std::string> installation;
        int idVersion;
    };
    auto runOnce = [&] {
        const std::size_t from = window.LogTexts().size();
        StartServer();
        StartThread();
        EXPECT_TRUE(RunToEnd(kFull));
        thread.reset();
        Outcome outcome{Bodies(), LogSince(from), Snapshot(install()), InstalledVersion()};
        // The thread's start lines and the run's start line are written by two threads.
        std::sort(outcome.log.begin(), outcome.log.end());
        server.reset();
        return outcome;
    };
    Sign(1, maker);
    Sign(2, maker);
    const Outcome signedServer = runOnce();

    fs::remove_all(install());
    fs::create_directories(install());
    for (const auto& [path, contents] : kUpdate1) WriteFile(install() / path, contents);
    ASSERT_EQ(Snapshot(install()), before);
    WriteFile(this->ini(), ini);
    for (const int number : {1, 2}) {
        fs::remove(ManifestPath(number));
        fs::remove(ManifestPath(number).string() + ".minisig");
    }
    const Outcome unsignedServer = runOnce();

    EXPECT_EQ(signedServer.bodies, unsignedServer.bodies);
    EXPECT_EQ(signedServer.log, unsignedServer.log);
    EXPECT_EQ(signedServer.installation, unsignedServer.installation);
    EXPECT_EQ(signedServer.idVersion, 2);
    EXPECT_EQ(unsignedServer.idVersion, 2);
    EXPECT_EQ(std::count(signedServer.log.begin(), signedServer.log.end(),
                         "Подпись обновлений не проверяется: нет файла доверенных ключей"),
              1);
}

}  // namespace
