// Reading a repository folder: the meta form, which entries count as updates, what is refused,
// and the lists of files of versions and ranges.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "DemoRepository.h"
#include "Repository.h"
#include "RepositoryManifests.h"
#include "ServerSupport.h"
#include "signing/Manifest.h"
#include "support/TestSigner.h"

using namespace talvik;

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// Checks how a repository folder on disk becomes a Repository. ParseMeta turns the text of a meta
// file into an update's date and description; Repository::Scan reads the numbered directories with
// their files, manifests and signatures, and either returns the result or throws RepositoryError.
// The scan tests build a small tree in a temporary directory and look at the updates found, the
// warnings passed to the callback or the error text. FilesOfRange is then asked which update
// supplies each file.
TEST(ServerMetaTest, ReadsDateAndDescription) {
    struct Case {
        const char* what;
        std::string text;
        std::string description;
    };
    // An escaped n becomes a line break and a doubled backslash becomes one, while an unknown pair
    // such as \x keeps both characters. So a\nb \\n c:\x gives a, a line break, b, then a literal
    // \n and c:\x. A line splits at its first equals sign, which is how x = y survives as a
    // description.
    const Case cases[] = {
        {"plain", "date=2024-02-29 23:59:58\ndescription=Обновление\n", "Обновление"},
        {"line break and backslash escapes",
         "date=2024-02-29 23:59:58\ndescription=a\\nb \\\\n c:\\x", "a\nb \\n c:\\x"},
        {"CR LF, BOM, comments, blank lines, blanks around",
         "\xEF\xBB\xBF# comment\r\n\r\n  date = 2024-02-29 23:59:58 \r\ndescription = x = y \r\n",
         "x = y"},
        {"description optional", "date=2024-02-29 23:59:58", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Update update;
        ParseMeta(c.text, "meta", update);
        EXPECT_EQ(update.description, c.description);
        EXPECT_EQ(FormatUpdateDate(update.date, "%d.%m.%Y %H:%M:%S"), "29.02.2024 23:59:58");
    }
}

TEST(ServerMetaTest, RefusesWhatItCannotReadNamingFileAndLine) {
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"no date", "description=x\n", "m: no date"},
        {"empty", "", "m: no date"},
        {"no such day", "date=2023-02-29 10:00:00\n", "m, line 1: the date"},
        {"no such hour", "date=2023-02-28 24:00:00\n", "m, line 1: the date"},
        {"another form", "date=28.02.2023 10:00:00\n", "m, line 1: the date"},
        {"seconds missing", "date=2023-02-28 10:00\n", "m, line 1: the date"},
        {"unknown key", "date=2023-02-28 10:00:00\ndescripton=x\n", "m, line 2: unknown key"},
        {"no key=value", "date=2023-02-28 10:00:00\n\njust text\n", "m, line 3: expected"},
        {"second date", "date=2023-02-28 10:00:00\ndate=2023-02-28 10:00:00\n", "line 2"},
        {"description not UTF-8", "date=2023-02-28 10:00:00\ndescription=\xCF\xF0\xE8\n",
         "m, line 2: the description is not UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Update update;
        try {
            ParseMeta(c.text, "m", update);
            ADD_FAILURE() << "accepted";
        } catch (const RepositoryError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(ServerMetaTest, FormatsDatesWithAnyStrftimePattern) {
    const UpdateDate date{2024, 3, 3, 7, 5, 9};
    EXPECT_EQ(FormatUpdateDate(date, "%d.%m.%Y %H:%M:%S"), "03.03.2024 07:05:09");
    EXPECT_EQ(FormatUpdateDate(date, "%m/%d/%Y %I:%M:%S %p"), "03/03/2024 07:05:09 AM");
    // Day of week and of year come from the date itself: 3 March 2024 was a Sunday.
    EXPECT_EQ(FormatUpdateDate(date, "%a %j"), "Sun 063");
}

// The directory is an ordinary member, so each test begins with an empty root of its own and can
// write to it freely.
class ServerScanTest : public ::testing::Test {
  protected:
    fs::path Root() const { return directory_.path(); }
    void Meta(const std::string& update) {
        WriteFile(Root() / update / "meta", "date=2024-01-01 12:00:00\n");
    }
    // Gives the message of a refused scan, or "accepted" when the scan succeeds. No expected
    // message contains that word, so an unexpected success fails the comparison.
    std::string ScanError() {
        try {
            Repository::Scan(Root());
        } catch (const RepositoryError& e) {
            return e.what();
        }
        return "accepted";
    }

    TempDirectory directory_;
};

TEST_F(ServerScanTest, OnlyCanonicalPositiveNumbersAreUpdates) {
    // 2147483647 is the largest 32-bit int and still an update; one more no longer fits. 007 and
    // +3 have a numeric value but not the canonical spelling.
    for (const char* name :
         {"1", "10", "2147483647", "0", "007", "-1", "+3", "3x", "2147483648", "notes", ".git"}) {
        Meta(name);
    }
    WriteFile(Root() / "5", "a file\n");
    std::vector<std::string> warnings;
    const Repository repository =
        Repository::Scan(Root(), [&](const std::string& line) { warnings.push_back(line); });

    std::vector<int> numbers;
    for (const Update& update : repository.Updates()) numbers.push_back(update.number);
    EXPECT_EQ(numbers, (std::vector<int>{1, 10, 2147483647}));
    // Hidden entries pass quietly; every other stray entry is reported.
    EXPECT_EQ(warnings.size(), 8u);
    EXPECT_EQ(repository.Latest()->number, 2147483647);
    EXPECT_EQ(repository.Find(10)->number, 10);
    EXPECT_EQ(repository.Find(7), nullptr);
}

TEST_F(ServerScanTest, AnUpdateWithoutFilesHasNone) {
    Meta("1");
    const Repository repository = Repository::Scan(Root());
    ASSERT_EQ(repository.Updates().size(), 1u);
    EXPECT_TRUE(repository.Updates()[0].files.empty());
}

TEST_F(ServerScanTest, RefusesWhatTheClientCouldNotInstallAsMeant) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& files)> make;
        std::string message;
    };
    // Served names use a caret between directories, so a^b.txt would read as b.txt in a directory
    // a; a backslash is the client's own separator. Each lambda gets the path of the files
    // directory before it exists.
    const Case cases[] = {
        {"caret in a name", [](const fs::path& f) { WriteFile(f / "a^b.txt", "x"); },
         "directory separators"},
        {"backslash in a name", [](const fs::path& f) { WriteFile(f / "dir" / "a\\b.txt", "x"); },
         "directory separators"},
        {"name not UTF-8", [](const fs::path& f) { WriteFile(f / "\xCF\xF0\xE8.txt", "x"); },
         "not UTF-8"},
        {"symbolic link",
         [](const fs::path& f) {
             // create_symlink does not make parent directories, so files has to exist first.
             fs::create_directories(f);
             fs::create_symlink("/etc/passwd", f / "passwd");
         },
         "not a regular file"},
        {"2 GiB file",
         [](const fs::path& f) {
             WriteFile(f / "huge.bin", "");
             // Extends the empty file to 2^31 bytes, one more than a signed 32-bit size can hold,
             // without writing the data. The shift is done in uintmax_t because 2 << 30 overflows
             // a 32-bit int.
             fs::resize_file(f / "huge.bin", std::uintmax_t{2} << 30);
         },
         "2 GiB"},
        {"files is a file", [](const fs::path& f) { WriteFile(f, "x"); }, "not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the last case left, or its error could be reported again here.
        fs::remove_all(Root() / "1");
        Meta("1");
        c.make(Root() / "1" / "files");
        const std::string error = ScanError();
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    fs::remove_all(Root() / "1");
    // This time there are files but no meta, which stops the scan instead of being passed over as
    // a stray entry.
    fs::create_directories(Root() / "1" / "files");
    EXPECT_NE(ScanError().find("meta: missing"), std::string::npos);
    // A root that does not exist is an error too, rather than a repository with no updates.
    EXPECT_THROW(Repository::Scan(Root() / "absent"), RepositoryError);
}

// The start of a range is excluded and its end included. From 0 to 4, a comes from 3 and b/c from
// 4; with the end at 3, b/c falls back to update 1; from 2 to 3 only update 3 counts. Paths are
// ordered by byte, so b-d precedes b/c, since the hyphen sorts before the slash.
TEST_F(ServerScanTest, RangesTakeEachFileFromTheNewestUpdateInThem) {
    RepositoryModel model;
    model.updates[1] = {"2024-01-01 00:00:00", "", "", "", {{"a", "a1"}, {"b/c", "c1"}}};
    model.updates[3] = {"2024-01-03 00:00:00", "", "", "", {{"a", "a3"}, {"b-d", "d3"}}};
    model.updates[4] = {"2024-01-04 00:00:00", "", "", "", {{"b/c", "c4"}}};
    model.Write(Root());
    const Repository repository = Repository::Scan(Root());

    const auto describe = [](const std::vector<VersionFile>& files) {
        std::vector<std::string> out;
        for (const VersionFile& f : files) {
            out.push_back(f.file->relativePath + "@" + std::to_string(f.update->number));
        }
        return out;
    };
    using List = std::vector<std::string>;
    EXPECT_EQ(describe(*repository.FilesOfRange(0, 4)), (List{"a@3", "b-d@3", "b/c@4"}));
    EXPECT_EQ(describe(*repository.FilesOfRange(0, 3)), (List{"a@3", "b-d@3", "b/c@1"}));
    EXPECT_EQ(describe(*repository.FilesOfRange(1, 4)), (List{"a@3", "b-d@3", "b/c@4"}));
    EXPECT_EQ(describe(*repository.FilesOfRange(2, 3)), (List{"a@3", "b-d@3"}));
    EXPECT_EQ(describe(*repository.FilesOfRange(-2147483648LL, 1)), (List{"a@1", "b/c@1"}));
    // A start at or after the end gives an empty list, not an error.
    EXPECT_TRUE(repository.FilesOfRange(4, 4)->empty());
    EXPECT_TRUE(repository.FilesOfRange(4, 1)->empty());
    // Any start between the same two updates is the same range.
    EXPECT_EQ(repository.FilesOfRange(1, 4), repository.FilesOfRange(2, 4));
}

// Every client that checks signatures would refuse an update whose manifest no longer lists its
// files, so the server refuses to start with it rather than serve it.
TEST_F(ServerScanTest, RefusesAManifestOrSignatureThatNoClientWouldAccept) {
    const TestSigner signer;
    const fs::path manifest = Root() / "1" / "manifest";
    const fs::path signature = Root() / "1" / "manifest.minisig";
    const auto text = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        fs::path named;
        std::string message;
    };
    const fs::path manifest2 = Root() / "2" / "manifest";
    const std::string rewrite = "; write it again with --write-manifests and sign it with minisign";
    // Each change meets a signed repository in which update 1 holds a.txt and bin/b.dll and update
    // 2 only a.txt. Manifest 2 therefore lists a.txt as changed in 2 and bin^b.dll as changed in
    // 1. Shipping b.dll again in 2 with the same bytes keeps size and hash right but makes that 1
    // out of date.
    const Case cases[] = {
        {"same size, other content", [&] { WriteFile(Root() / "1/files/a.txt", "A1"); }, manifest,
         "stale: it gives another SHA-256 of a.txt" + rewrite},
        {"other size", [&] { WriteFile(Root() / "1/files/a.txt", "a11"); }, manifest,
         "stale: it gives a.txt 2 bytes, the file has 3" + rewrite},
        {"a file added", [&] { WriteFile(Root() / "1/files/bin/c.dll", "c1"); }, manifest,
         "stale: it does not list bin^c.dll" + rewrite},
        {"a file removed", [&] { fs::remove(Root() / "1/files/bin/b.dll"); }, manifest,
         "stale: it lists bin^b.dll, which no update up to 1 holds" + rewrite},
        // Update 2's manifest lists b.dll of update 1 too, so it goes stale with it.
        {"a file of an earlier update changed",
         [&] {
             // Update 1's own manifest would go stale as well and could be reported instead; with
             // it gone, the error has to come from update 2. The removal case further down does
             // the same.
             fs::remove(manifest);
             fs::remove(signature);
             WriteFile(Root() / "1/files/bin/b.dll", "B1");
         },
         manifest2, "stale: it gives another SHA-256 of bin^b.dll" + rewrite},
        {"an earlier update's file shipped again",
         [&] { WriteFile(Root() / "2/files/bin/b.dll", "b1"); }, manifest2,
         "stale: it gives bin^b.dll as changed in 1, the newest update holding it is 2" + rewrite},
        {"a file of an earlier update removed",
         [&] {
             fs::remove(manifest);
             fs::remove(signature);
             fs::remove(Root() / "1/files/bin/b.dll");
         },
         manifest2, "stale: it lists bin^b.dll, which no update up to 2 holds" + rewrite},
        {"format 1",
         [&] {
             WriteFile(manifest, "talvik-manifest 1\nversion 1\nfile " + Sha256OfBytes("a1") +
                                     " 2 a.txt\nfile " + Sha256OfBytes("b1") + " 2 bin^b.dll\n");
             // Signed anew, so the signature matches and the format is the one thing left to
             // refuse.
             signer.SignFile(manifest);
         },
         manifest,
         "format 1, which lists only the update's own files and which clients refuse: they take "
         "format 2, the whole product at its version" +
             rewrite},
        {"another product",
         [&] {
             std::string other = text(manifest);
             // 14 is the length of "product talvik", so exactly that text is replaced.
             other.replace(other.find("product talvik"), 14, "product talvik-hmi");
             WriteFile(manifest, other);
         },
         manifest, "not a manifest (строка 2: манифест другого продукта"},
        {"the manifest of another update",
         [&] {
             fs::copy_file(Root() / "2/manifest", manifest, fs::copy_options::overwrite_existing);
         },
         manifest, "the manifest of version 2, not of update 1" + rewrite},
        {"CR LF line ends",
         [&] {
             std::string crlf;
             for (const char c : text(manifest))
                 crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             WriteFile(manifest, crlf);
         },
         manifest, "not a manifest ("},
        {"not a file",
         [&] {
             // The file has to go before a directory can take its name.
             fs::remove(manifest);
             fs::create_directory(manifest);
         },
         manifest, "not a regular file"},
        {"signature garbage", [&] { WriteFile(signature, "signed, honest\n"); }, signature,
         "not a minisign signature ("},
        {"signature empty", [&] { WriteFile(signature, ""); }, signature,
         "not a minisign signature ("},
        {"a further signature garbage",
         [&] { WriteFile(Root() / "1" / "manifest.2.minisig", "signed too\n"); },
         Root() / "1" / "manifest.2.minisig", "not a minisign signature ("},
        {"trusted comment not UTF-8",
         [&] { WriteFile(signature, signer.Sign(text(manifest), "\xCF\xF0\xE8")); }, signature,
         "not UTF-8, so an answer cannot carry it unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both updates are rebuilt because a case may have changed either of them.
        fs::remove_all(Root() / "1");
        fs::remove_all(Root() / "2");
        RepositoryModel model;
        model.updates[1] = {
            "2024-01-01 00:00:00", "", "", "", {{"a.txt", "a1"}, {"bin/b.dll", "b1"}}};
        model.updates[2] = {"2024-01-02 00:00:00", "", "", "", {{"a.txt", "a2"}}};
        model.Write(Root());
        WriteManifests(Repository::Scan(Root(), {}, Repository::Manifests::Ignore), Root());
        signer.SignFile(manifest);
        signer.SignFile(Root() / "2" / "manifest");
        // Shows that the untouched repository is accepted, so an error below comes from the change
        // alone.
        ASSERT_TRUE(Repository::Scan(Root()).Find(1)->IsSigned());

        c.change();
        const std::string error = ScanError();
        // The error must begin with the path of the file at fault, because some changes are made
        // in update 1 but reported against the manifest of update 2.
        EXPECT_TRUE(error.starts_with(c.named.string() + ": " + c.message)) << error;
    }
}

// Update 1 ends up with a manifest but no signature under a recognised name, update 2 with two
// signatures but no manifest. Neither stops the scan, unlike a stale manifest: they are reported
// and the updates count as unsigned.
TEST_F(ServerScanTest, AManifestOrASignatureAloneIsNotServed) {
    RepositoryModel model;
    model.updates[1] = {"2024-01-01 00:00:00", "", "", "", {{"a.txt", "a1"}}};
    model.updates[2] = {"2024-01-02 00:00:00", "", "", "", {{"a.txt", "a2"}}};
    model.Write(Root());
    WriteManifests(Repository::Scan(Root(), {}, Repository::Manifests::Ignore), Root());
    TestSigner().SignFile(Root() / "2" / "manifest");
    fs::copy_file(Root() / "2" / "manifest.minisig", Root() / "2" / "manifest.3.minisig");
    // Removed only now, since the signing above needs it.
    fs::remove(Root() / "2" / "manifest");
    // Not a name the server reads signatures from.
    WriteFile(Root() / "1" / "manifest.02.minisig", "");

    std::vector<std::string> warnings;
    const Repository repository =
        Repository::Scan(Root(), [&](const std::string& line) { warnings.push_back(line); });
    // Sorting makes the comparison independent of the order in which the files are met.
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(
        warnings,
        (std::vector<std::string>{
            "ignored: " + (Root() / "1" / "manifest.02.minisig").string() +
                ": signatures are named manifest.minisig and manifest.K.minisig, K a number "
                "from 1",
            "ignored: " + (Root() / "2" / "manifest.3.minisig").string() +
                ": no manifest beside it",
            "ignored: " + (Root() / "2" / "manifest.minisig").string() + ": no manifest beside it",
            "not signed: " + (Root() / "1" / "manifest").string() + ": served without it"}));
    EXPECT_FALSE(repository.Find(1)->IsSigned());
    EXPECT_FALSE(repository.Find(2)->IsSigned());
    // Scan tolerates unsigned updates; RequireSigned is the stricter step that throws for them.
    EXPECT_THROW(RequireSigned(repository, Root()), RepositoryError);
}

TEST(ServerDemoRepositoryTest, WritesThreeUpdatesAndRewritesOnlyItsOwnDirectory) {
    TempDirectory directory;
    const fs::path root = directory.path() / "demo";
    WriteDemoRepository(root);
    WriteDemoRepository(root);  // a second demo over the first
    const Repository repository = Repository::Scan(root);
    ASSERT_EQ(repository.Updates().size(), 3u);
    EXPECT_EQ(repository.Find(2)->description, "Исправлена ошибка связи с контроллером");
    // The line break has to be escaped in the meta file, where a raw one would begin a new line,
    // and restored on reading.
    EXPECT_NE(repository.Find(3)->description.find('\n'), std::string::npos);
    // Updates 2 and 3 between them ship all four files of the full version, so the range after 1
    // is as long as the whole; update 1 alone has three.
    EXPECT_EQ(repository.FilesOfRange(0, 3)->size(), 4u);
    EXPECT_EQ(repository.FilesOfRange(1, 3)->size(), 4u);
    EXPECT_EQ(repository.FilesOfRange(0, 1)->size(), 3u);

    const fs::path foreign = directory.path() / "foreign";
    WriteFile(foreign / "keep.txt", "mine");
    // A directory holding something else is refused before the first update is created in it.
    EXPECT_THROW(WriteDemoRepository(foreign), RepositoryError);
    EXPECT_FALSE(fs::exists(foreign / "1"));
}

}  // namespace
