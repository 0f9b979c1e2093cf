// The reference server in-process on an ephemeral port, serving a repository the test writes:
// each request kind checked against the repository, the refusals, and the client's own messages
// reading the answers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DemoRepository.h"
#include "ServerSupport.h"
#include "UpdateServer.h"
#include "install/Installer.h"
#include "platform/DateTime.h"
#include "platform/FormatSettings.h"
#include "platform/HttpClient.h"
#include "protocol/HexPayload.h"
#include "protocol/Messages.h"
#include "support/CollectedArchive.h"
#include "support/Md5sumTool.h"

using namespace talvik;

using namespace e2e;

namespace {

// Runs UpdateServer inside the test process and posts JSON requests to it over the loopback
// address, comparing the answers with a RepositoryModel written to disk before the scan. The
// ServerTest fixture starts one server for its whole suite, and its tests share that server, its
// port and the model. Raw answers go through Ask, Parsed and ExpectFileAnswer, while Exchange
// passes answers to the client's own message classes, some of them on to InstallFile. The tests
// outside the fixture start servers of their own, because they need another repository or stop,
// drain, slow down or break the server.
std::string RandomBytes(std::size_t size, unsigned seed) {
    // The standard fixes what mt19937 yields for a seed, so the same size and seed give the same
    // bytes on each run. Such bytes hardly compress, so the packed answer stays about as large as
    // the file.
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random() & 0xFF);
    return data;
}

// Builds three updates whose files overlap: 6 + 3 + 3 entries but only 9 distinct paths, since
// bin/x.dll is in all three and a.txt in updates 1 and 5. The contents name their update, "x1",
// "x2", "x5", so a file taken from the wrong one shows. The tests count on these numbers, so
// adding a file here means changing them there.
RepositoryModel MakeModel() {
    // The description is given twice because the meta file escapes it. In update 5 a backslash
    // with n is read as a line feed and a double backslash as one, while the single backslash
    // before "Talvik" stays as it is.
    RepositoryModel model;
    // The names are picked for their order. "Z" sorts before "a" by byte, and "bin-old/" before
    // "bin/" because '-' is 0x2D and '/' is 0x2F; a sort that ignored case or went folder by
    // folder would give another order.
    model.updates[1] = {"2023-01-10 08:00:00",
                        "10.01.2023 08:00:00",
                        "Первый выпуск",
                        "Первый выпуск",
                        {{"Z.txt", "Z1"},
                         {"a.txt", "a1"},
                         {"bin-old/q.txt", "q1"},
                         {"bin/plugins/p.dll", "p1"},
                         {"bin/x.dll", "x1"},
                         {"empty.txt", ""}}};
    // Large enough that its answer goes out in several pieces.
    model.updates[2] = {
        "2023-02-11 09:15:30",
        "11.02.2023 09:15:30",
        "Исправлена ошибка связи с контроллером",
        "Исправлена ошибка связи с контроллером",
        {{"bin/x.dll", "x2"}, {"c/new.txt", "n2"}, {"bin/big.bin", RandomBytes(3 << 20, 7)}}};
    // Numbers need not be consecutive.
    model.updates[5] = {"2023-05-20 17:45:00",
                        "20.05.2023 17:45:00",
                        "Строка 1\\nСтрока \"2\" \\\\ C:\\Talvik",
                        "Строка 1\nСтрока \"2\" \\ C:\\Talvik",
                        {{"a.txt", "a5"}, {"bin/x.dll", "x5"}, {"docs/Руководство.txt", "r5"}}};
    return model;
}

// Answers carry paths with '^' between folders: bin/x.dll is sent as bin^x.dll. The path is taken
// by value because it is changed in place.
std::string WireName(std::string path) {
    std::replace(path.begin(), path.end(), '/', '^');
    return path;
}

// For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is
// returned.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// True for an empty text too, which is why the length of MD5_PACK is checked as well. The caller
// picks the case by the digits it passes.
bool IsHex(const std::string& text, const char* digits) {
    return text.find_first_not_of(digits) == std::string::npos;
}

// A file answer carries the file at `path` with `contents`, packed as the client expects.
void ExpectFileAnswer(const HttpAnswer& answer, int kind, const std::string& path,
                      const std::string& contents) {
    SCOPED_TRACE("file " + path);
    // An ASSERT here leaves only this helper; the calling test goes on with its next file.
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    const Parsed json(answer.body);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(json["answerKey"], std::to_string(kind));
    EXPECT_EQ(json["nameApp"], WireName(path));
    const std::string file = json["FILE"];
    EXPECT_TRUE(IsHex(file, "0123456789ABCDEF"));
    EXPECT_EQ(json["MD5_PACK"].size(), 32u);
    EXPECT_TRUE(IsHex(json["MD5_PACK"], "0123456789ABCDEF"));
    // MD5_PACK is taken over the hex text as sent, not over the zip bytes it stands for, and is
    // written in capitals.
    EXPECT_EQ(json["MD5_PACK"], Md5sumToolUpper(file));
    // MD5 is that of the unpacked contents, in small letters.
    EXPECT_EQ(json["MD5"], Md5sumTool(contents));
    const Bytes zip = DecodeHexPayload(file);
    const auto entries = Unzip(zip.data(), zip.size());
    ASSERT_EQ(entries.size(), 1u);
    // The zip entry has the bare file name; the folders travel only in nameApp.
    EXPECT_EQ(entries[0].first, BaseName(path));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents on a failure, and
    // one of the files has 3 MiB.
    EXPECT_TRUE(entries[0].second == contents) << "contents differ";
}

// Starts the server once for the suite and keeps it in static members, so the tests must leave the
// directory and the model as they find them. The port is known only after SetUpTestSuite, so Url
// and Ask work only inside a test.
class ServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The client's messages have to read dates such as 20.05.2023 17:45:00, day first, so the
        // format is set before any of them is used.
        SetUserFormatSettings(FormatSettings::Russian());
        directory_ = std::make_unique<TempDirectory>();
        model_ = MakeModel();
        model_.Write(directory_->path());
        // Not updates: names that are no canonical positive number, and a file.
        for (const char* name : {"notes", "0", "007", "-1", "3x"}) {
            // Each gets the folder shape of a real update, so only its name can rule it out. Read
            // loosely, "007" would become update 7, the latest, and "3x" would become update 3,
            // which the refusal test expects to be missing.
            std::filesystem::create_directories(directory_->path() / name / "files");
            WriteFile(directory_->path() / name / "meta", "date=2030-01-01 00:00:00\n");
        }
        // The name is a proper number, so here it is only being a file that keeps 4 out of the
        // updates; later tests expect requests for update 4 to be refused.
        WriteFile(directory_->path() / "4", "a file, not an update\n");

        ServerOptions options;
        options.log = [](const std::string&) {};
        server_ = std::make_unique<UpdateServer>(Repository::Scan(directory_->path()), options);
        // Port 0 lets the system pick a free one, so runs side by side do not clash; Start returns
        // the port it got.
        port_ = server_->Start("127.0.0.1", 0);
    }
    static void TearDownTestSuite() {
        // The server goes first, so it is gone before its repository is removed from disk.
        server_.reset();
        directory_.reset();
    }

    static HttpAnswer Ask(const std::string& body) { return Post(port_, body); }
    static std::string Url() { return "http://127.0.0.1:" + std::to_string(port_) + "/update/"; }

    // Posts the message's own request body with the client's HTTP client and lets the message
    // read the answer, as the reader thread does.
    static bool Exchange(RequestAnswerJsonData& message, CollectedArchive* archive = nullptr) {
        bool completed = false;
        // The callback is told of failure, so the value is turned round. When it is not called at
        // all, `completed` stays false and Exchange reports no success. It refers to a local
        // variable, so the message must not complete again after Exchange has returned.
        message.OnComplete = [&completed](bool failed) { completed = !failed; };
        HttpClient client;
        // Takes the place of an archive for messages that bring no file or whose caller does not
        // want it.
        CollectedArchive none;
        ExchangeAsTheReader(client, Url(), message, archive ? *archive : none);
        return completed;
    }

    static inline std::unique_ptr<TempDirectory> directory_;
    static inline RepositoryModel model_;
    static inline std::unique_ptr<UpdateServer> server_;
    static inline int port_ = 0;
};

TEST_F(ServerTest, LatestUpdateIsTheHighestNumber) {
    // Request values may come as strings or as JSON numbers.
    for (const std::string body :
         {R"({"requestKey":"1","GetLastVersion":"1"})", R"({"requestKey":1,"GetLastVersion":1})"}) {
        // Both forms of the body must give the same answer, so the trace shows which one failed.
        SCOPED_TRACE(body);
        const HttpAnswer answer = Ask(body);
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.contentType, "application/json; charset=utf-8");
        const Parsed json(answer.body);
        ASSERT_TRUE(json.ok()) << answer.body;
        EXPECT_EQ(json["answerKey"], "1");
        EXPECT_EQ(json["idVersion"], "5");
        EXPECT_EQ(json["Description"], model_.updates[5].description);
        EXPECT_EQ(json["DateTime"], "20.05.2023 17:45:00");
        // Kind 1 counts the files of update 5 alone, three, while kind 4 counts the nine of the
        // full version.
        EXPECT_EQ(json["CountFiles"], "3");
    }
}

TEST_F(ServerTest, FilesOfAnUpdateComeInByteOrderOfTheirPaths) {
    std::vector<std::string> names;
    // Indexes count from 1, and update 1 has six files.
    for (int index = 1; index <= 6; ++index) {
        names.push_back(Parsed(Ask(FileRequest(3, 1, index)).body)["nameApp"]);
    }
    // Order by the bytes of the whole path. Inside "bin" the folder "plugins" comes before "x.dll"
    // merely because 'p' is less than 'x'; folders get no place of their own.
    EXPECT_EQ(names, (std::vector<std::string>{"Z.txt", "a.txt", "bin-old^q.txt",
                                               "bin^plugins^p.dll", "bin^x.dll", "empty.txt"}));
    const Parsed empty(Ask(FileRequest(3, 1, 6)).body);
    // The MD5 of no bytes at all: an empty file still has its index and its answer.
    EXPECT_EQ(empty["MD5"], "d41d8cd98f00b204e9800998ecf8427e");

    for (const auto& [number, update] : model_.updates) {
        int index = 0;
        for (const auto& [path, contents] : update.files) {
            // The index goes up along the model's std::map, so a file in the wrong place fails on
            // its name as well as its contents.
            ExpectFileAnswer(Ask(FileRequest(3, number, ++index)), 3, path, contents);
        }
    }
}

TEST_F(ServerTest, FullVersionTakesEveryFileFromTheNewestUpdateHoldingIt) {
    const Parsed version(Ask(Kind(4)).body);
    EXPECT_EQ(version["answerKey"], "4");
    EXPECT_EQ(version["idVersion"], "5");
    EXPECT_EQ(version["DateTime"], "20.05.2023 17:45:00");
    EXPECT_EQ(version["CountFiles"], std::to_string(model_.Range(0, 5).size()));
    // A fixed number beside the computed one, so a mistake in the model's own Range cannot agree
    // with itself.
    ASSERT_EQ(model_.Range(0, 5).size(), 9u);

    // The full version up to an older update leaves out what came later.
    for (const int upTo : {5, 2, 1}) {
        SCOPED_TRACE("full version up to " + std::to_string(upTo));
        // Gives 9, 8 and 6 files for the ends 5, 2 and 1.
        const auto files = model_.Range(0, upTo);
        int index = 0;
        for (const auto& [path, contents] : files) {
            ExpectFileAnswer(Ask(FileRequest(5, upTo, ++index)), 5, path, contents);
        }
        // The index after the last file must be refused, which shows that the server's list is no
        // longer than the model's.
        EXPECT_EQ(Ask(FileRequest(5, upTo, index + 1)).status, 400);
    }
    // Up to update 2 the order is Z.txt, a.txt, bin-old/q.txt, bin/big.bin, bin/plugins/p.dll,
    // bin/x.dll, so index 6 is the file that updates 1, 2 and 5 all hold. It must come from update
    // 2, not from the older 1 or the later 5.
    const Parsed replaced(Ask(FileRequest(5, 2, 6)).body);
    EXPECT_EQ(replaced["nameApp"], "bin^x.dll");
    EXPECT_EQ(replaced["MD5"], "8e683187a00e5d462a4aeee69e9d3d9c");  // md5sum of "x2"
}

TEST_F(ServerTest, AvailableUpdatesAreListedAscending) {
    const HttpAnswer answer = Ask(R"({"requestKey":"6","GetAvalableVersions":"1"})");
    ASSERT_EQ(answer.status, 200);
    const Parsed json(answer.body);
    EXPECT_EQ(json["answerKey"], "6");
    EXPECT_EQ(json["countUpdates"], "3");
    const JsonValue* updates = json.root().Get("updates");
    ASSERT_TRUE(updates != nullptr && updates->IsArray());
    // Must hold before the loop, which moves `expected` once for each element and would otherwise
    // run past the end of the model.
    ASSERT_EQ(updates->Elements().size(), 3u);
    // The model's map goes up by number, 1, 2, 5, so walking both together checks the order too.
    auto expected = model_.updates.begin();
    for (const JsonValue& element : updates->Elements()) {
        EXPECT_EQ(element.Get("idVersion")->Text(), std::to_string(expected->first));
        EXPECT_EQ(element.Get("DateTime")->Text(), expected->second.dateText);
        EXPECT_EQ(element.Get("Description")->Text(), expected->second.description);
        ++expected;
    }
}

TEST_F(ServerTest, RangeHoldsTheFilesChangedAfterItsStart) {
    struct Case {
        // An end of -1 asks for the latest update; reportedEnd is the number the server must put
        // in its place.
        int start, end;
        int reportedEnd;
        std::size_t count;
    };
    // Count for {1, -1}: updates 2 and 5 hold six entries, bin/x.dll twice, so five files. The
    // range leaves out its start and takes in its end, so {2, 5} has only the three files of
    // update 5.
    const Case cases[] = {
        {-1, -1, 5, 9},  // nothing installed: everything
        {1, -1, 5, 5},  {2, 5, 5, 3},
        {1, 2, 2, 3},   {3, -1, 5, 3},  // a start that names no update still counts by number
        {5, -1, 5, 0},                  // up to date
        {9, -1, 5, 0},                  // ahead of the server
        {5, 2, 2, 0},                   // start past the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("range " + std::to_string(c.start) + ".." + std::to_string(c.end));
        const Parsed version(Ask(RangeRequest(c.start, c.end)).body);
        EXPECT_EQ(version["answerKey"], "7");
        EXPECT_EQ(version["idVersion"], std::to_string(c.reportedEnd));
        // Description and date belong to the update at the range's end, even when the range holds
        // no files.
        EXPECT_EQ(version["Description"], model_.updates[c.reportedEnd].description);
        EXPECT_EQ(version["DateTime"], model_.updates[c.reportedEnd].dateText);
        EXPECT_EQ(version["CountFiles"], std::to_string(c.count));

        // The model is given the resolved end, because to it -1 is a plain number that no update
        // is at or below. A start of -1 needs no such care: every update lies above it.
        const auto files = model_.Range(c.start, c.reportedEnd);
        ASSERT_EQ(files.size(), c.count);
        int index = 0;
        for (const auto& [path, contents] : files) {
            // The request repeats the end as the client gave it, -1 included, so the server must
            // resolve it here just as it did for the count.
            ExpectFileAnswer(Ask(RangeFileRequest(c.start, c.end, ++index)), 8, path, contents);
        }
        // After an empty range `index` is still 0, so this asks for file 1 of nothing and must be
        // refused too.
        EXPECT_EQ(Ask(RangeFileRequest(c.start, c.end, index + 1)).status, 400);
    }
}

TEST_F(ServerTest, RequestsThatCannotBeAnsweredAreRefusedWithAReason) {
    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    // The bounds follow from the model: update 1 has six files, so 7 is the first index past the
    // end, and the range from 1 to the latest has five, so there it is 6. Updates 3 and 4 do not
    // exist. The oversized body is well-formed JSON, so its length alone earns the 413.
    const Case cases[] = {
        {"kind 2 is no request", Kind(2), 400},
        {"unknown kind", Kind(99), 400},
        {"kind not a number", R"({"requestKey":"abc"})", 400},
        {"no kind", R"({"GetLastVersion":"1"})", 400},
        {"not JSON", "{requestKey:1", 400},
        {"empty body", "", 400},
        {"not an object", R"([{"requestKey":"1"}])", 400},
        {"update missing", FileRequest(3, 3, 1), 400},
        {"index 0", FileRequest(3, 1, 0), 400},
        {"index past the last file", FileRequest(3, 1, 7), 400},
        {"index not a number", R"({"requestKey":"3","idVersion":"1","IndexFile":"abc"})", 400},
        {"index an object", R"({"requestKey":"3","idVersion":"1","IndexFile":{}})", 400},
        {"index missing", R"({"requestKey":"3","idVersion":"1"})", 400},
        {"full version of a missing update", FileRequest(5, 4, 1), 400},
        {"range end missing", R"({"requestKey":"7","StartVersion":"1"})", 400},
        {"range end names no update", RangeRequest(1, 4), 400},
        {"file of an empty range", RangeFileRequest(5, -1, 1), 400},
        {"file of a range past its end", RangeFileRequest(1, -1, 6), 400},
        {"body too large", "{\"requestKey\":\"1\",\"x\":\"" + std::string(100000, 'x') + "\"}",
         413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpAnswer answer = Ask(c.body);
        EXPECT_EQ(answer.status, c.status);
        const Parsed json(answer.body);
        ASSERT_TRUE(json.ok()) << answer.body;
        EXPECT_TRUE(json.root().IsObject());
        EXPECT_FALSE(json["error"].empty());
        // A refusal has no answerKey, so its body cannot pass for the answer to some kind of
        // request.
        EXPECT_FALSE(json.Has("answerKey"));
    }
    // Still serving.
    EXPECT_EQ(Ask(Kind(1)).status, 200);
}

TEST_F(ServerTest, ClientMessagesReadEveryKindOfAnswer) {
    structVersionData latest;
    RequestAnswerVersionJsonData lastVersion(&latest);
    EXPECT_TRUE(Exchange(lastVersion));
    EXPECT_EQ(latest.idVersion, 5);
    EXPECT_EQ(latest.Description, model_.updates[5].description);
    EXPECT_EQ(latest.CountFiles, 3);
    // The date is a floating-point number, so it is compared within the few rounding steps
    // EXPECT_DOUBLE_EQ allows.
    EXPECT_DOUBLE_EQ(latest.DateTime, EncodeDateTime(2023, 5, 20, 17, 45, 0));

    structVersionData full;
    RequestAnswerFullVersionJsonData fullVersion(&full);
    EXPECT_TRUE(Exchange(fullVersion));
    EXPECT_EQ(full.idVersion, 5);
    EXPECT_EQ(full.CountFiles, 9);

    // A fresh installation asks for the range from -1 to -1.
    structVersionData range;
    // The range message reads its start and end from the structure it later fills, so the values
    // left in `range` by default are what is asked for.
    RequestAnswerDiapasonVersionJsonData rangeVersion(&range);
    EXPECT_TRUE(Exchange(rangeVersion));
    EXPECT_EQ(range.idVersion, 5);
    EXPECT_EQ(range.CountFiles, 9);

    std::vector<InfoUpdate> list;
    RequestAnswerAvailableVersionsJsonData available(&list);
    EXPECT_TRUE(Exchange(available));
    // Guards the access to list[1] below. Positions in the list are not update numbers: list[1] is
    // update 2.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].idVersion, 2);
    EXPECT_EQ(list[1].Description, "Исправлена ошибка связи с контроллером");
    EXPECT_DOUBLE_EQ(list[1].DateTime, EncodeDateTime(2023, 2, 11, 9, 15, 30));
}

TEST_F(ServerTest, ClientMessagesVerifyAndReadEveryFileAnswer) {
    CollectedArchive archive;
    // Makes one exchange and compares what the message read with the file. It leaves the zip in
    // the shared `archive`, where the caller finds it afterwards, so whoever needs the bytes must
    // use them before the next call. A failed ASSERT leaves only the lambda.
    const auto check = [&archive](RequestAnswerFileIdxJsonData& message, const std::string& path,
                                  const std::string& contents) {
        SCOPED_TRACE(path);
        // Emptied first, so a message that delivers nothing cannot be judged by the previous
        // file's bytes.
        archive = {};
        ASSERT_TRUE(Exchange(message, &archive));
        const structResponse& response = *message.response;
        EXPECT_TRUE(response.packVerified);
        std::string windowsName = path;
        // The client turns the '^' of the wire into a backslash: bin^x.dll becomes bin\x.dll.
        std::replace(windowsName.begin(), windowsName.end(), '/', '\\');
        EXPECT_EQ(response.nameApp, windowsName);
        EXPECT_EQ(response.MD5, Md5sumTool(contents));
        const auto entries = Unzip(archive.bytes.data(), archive.bytes.size());
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].second == contents);
    };
    // The archive the client decoded is exactly the one the answer carried.
    const Parsed raw(Ask(FileRequest(3, 5, 3)).body);
    structResponse response;
    // File 3 of update 5 is docs/Руководство.txt, so this also takes a name outside ASCII through
    // the JSON and the client.
    RequestAnswerFileIdxJsonData third(5, 3, &response);
    check(third, "docs/Руководство.txt", "r5");
    EXPECT_TRUE(archive.bytes == DecodeHexPayload(raw["FILE"]));

    // The client's installer puts every file of the full version in place, and the "MD5" it
    // was sent then marks the installed file as already up to date.
    TempDirectory installation;
    int index = 0;
    for (const auto& [path, contents] : model_.Range(0, 5)) {
        structResponse record;
        RequestAnswerAllFileIdxJsonData message(5, ++index, &record);
        check(message, path, contents);
        // Called twice with the same record and archive: the first call must write the file, the
        // second must find it there with the same MD5.
        const auto install = [&] {
            return InstallFile(record.nameApp, record.MD5, archive.bytes,
                               installation.path().string());
        };
        EXPECT_EQ(install(), resultUpdated) << path;
        // Opened by the path with slashes, although InstallFile was given backslashes, so the
        // folders must really have been made.
        std::ifstream installed(installation.path() / path, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(installed), {}) == contents) << path;
        EXPECT_EQ(install(), resultAlreadyUpdated) << path;
    }
    index = 0;
    for (const auto& [path, contents] : model_.Range(1, 5)) {
        structResponse record;
        // This message is built with the start and end as numbers, here 1 to 5, where the earlier
        // one took an update and an index.
        RequestAnswerDiapasonFileIdxJsonData message(1, 5, ++index, &record);
        check(message, path, contents);
    }
}

TEST_F(ServerTest, ConcurrentClientsGetIdenticalAnswers) {
    // Eight files: the six of update 1 and the two that update 2 adds.
    const int count = static_cast<int>(model_.Range(0, 2).size());
    std::vector<std::string> expected;
    for (int index = 1; index <= count; ++index) {
        // Fetched one after another before any thread starts; the threads only read the list, so
        // it needs no lock.
        expected.push_back(Ask(FileRequest(5, 2, index)).body);
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < count; ++i) {
                // Each thread starts at another file, so different files are asked for at the same
                // time, yet each thread goes through the whole list. Thread 5 begins with (0 + 5)
                // % 8 + 1 = 6 and goes on with 7, 8, 1.
                const int index = (i + t) % count + 1;
                // The whole body is compared, so packing a file again must give the same bytes
                // again.
                if (Ask(FileRequest(5, 2, index)).body != expected[index - 1]) ++mismatches;
            }
        });
    }
    // Joined before the count is read and before the locals the threads refer to go away.
    for (auto& client : clients) client.join();
    EXPECT_EQ(mismatches, 0);
}

TEST(ServerDemoTest, ClientReadsAndInstallsTheDemoUpdates) {
    SetUserFormatSettings(FormatSettings::Russian());
    TempDirectory directory;
    WriteDemoRepository(directory.path() / "repo");
    ServerOptions options;
    options.log = [](const std::string&) {};
    UpdateServer server(Repository::Scan(directory.path() / "repo"), options);
    // Start has to run before the address can be written, because the port is only known from its
    // result.
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.Start("127.0.0.1", 0)) + "/update/";
    HttpClient client;
    CollectedArchive archive;
    const auto exchange = [&](RequestAnswerJsonData& message) {
        // Makes `archive` hold the file of the latest exchange only.
        archive = {};
        ExchangeAsTheReader(client, url, message, archive);
    };

    std::vector<InfoUpdate> list;
    RequestAnswerAvailableVersionsJsonData available(&list);
    exchange(available);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].Description, "Исправлена ошибка связи с контроллером");

    // An installation at version 1 catches up through the range request, as the schedule does.
    structVersionData range;
    // The range starts after this number, so the files of version 1 are not sent again.
    range.StartVersion = 1;
    RequestAnswerDiapasonVersionJsonData rangeVersion(&range);
    exchange(rangeVersion);
    EXPECT_EQ(range.idVersion, 3);
    // The count bounds the loop below, so a wrong one ends the test.
    ASSERT_EQ(range.CountFiles, 4);
    TempDirectory installation;
    std::vector<std::string> installed;
    for (int index = 1; index <= range.CountFiles; ++index) {
        structResponse response;
        // The end is now the number the server reported, 3, so the indexes belong to the same list
        // that was counted.
        RequestAnswerDiapasonFileIdxJsonData message(1, range.idVersion, index, &response);
        exchange(message);
        EXPECT_TRUE(response.packVerified);
        // Installed before the next exchange, which empties the archive.
        EXPECT_EQ(InstallFile(response.nameApp, response.MD5, archive.bytes,
                              installation.path().string()),
                  resultUpdated);
        installed.push_back(response.nameApp);
    }
    // The four files in byte order of their paths, as the client names them: "bin\plugins" before
    // "bin\talvik.exe", as 'p' is less than 't'.
    EXPECT_EQ(installed,
              (std::vector<std::string>{"bin\\plugins\\opc.dll", "bin\\plugins\\reports.dll",
                                        "bin\\talvik.exe", "config\\readme.txt"}));
}

TEST(ServerEmptyRepositoryTest, AnswersWithoutAVersion) {
    TempDirectory directory;
    ServerOptions options;
    options.log = [](const std::string&) {};
    UpdateServer server(Repository::Scan(directory.path()), options);
    const int port = server.Start("127.0.0.1", 0);

    // Having no updates is not an error: the answer has status 200 and names its kind, but leaves
    // out idVersion instead of sending a made-up number.
    for (const int kind : {1, 4}) {
        const HttpAnswer answer = Post(port, Kind(kind));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "{\"answerKey\":\"" + std::to_string(kind) + "\"}");
    }
    EXPECT_EQ(Post(port, RangeRequest(-1, -1)).body, R"({"answerKey":"7"})");
    // The list is sent even when it is empty, with a count of 0 and an array, so a reader need not
    // treat it apart.
    EXPECT_EQ(Post(port, Kind(6)).body, R"({"answerKey":"6","countUpdates":"0","updates":[]})");
    // A file, unlike a version, cannot be left out of an answer, so index 1 of an empty range is
    // refused.
    EXPECT_EQ(Post(port, RangeFileRequest(-1, -1, 1)).status, 400);

    // What the client makes of it: no version.
    structVersionData version;
    RequestAnswerVersionJsonData message(&version);
    CheckAnswer(message, Post(port, Kind(1)).body);
    // The same -1 that a fresh installation sends as the start of its range.
    EXPECT_EQ(version.idVersion, -1);
}

TEST(ServerLogTest, OneLinePerRequestWithKindAndStatus) {
    TempDirectory directory;
    WriteFile(directory.path() / "1" / "meta", "date=2024-01-01 00:00:00\n");
    // The log function may be called on the server's threads, so adding a line takes the lock.
    // Both variables are declared before the server and so outlive it.
    std::mutex lock;
    std::vector<std::string> lines;
    ServerOptions options;
    options.log = [&](const std::string& line) {
        std::lock_guard guard(lock);
        lines.push_back(line);
    };
    UpdateServer server(Repository::Scan(directory.path()), options);
    const int port = server.Start("127.0.0.1", 0);
    Post(port, Kind(1));
    Post(port, Kind(99));
    // Stopped before the lines are read, because the checks below take no lock and a line may be
    // written after its answer has already reached the client.
    server.Stop();

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("kind 1 status 200"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("kind 99 status 400"), std::string::npos) << lines[1];
    // The reason for a refusal goes into the log as well, not only into the answer.
    EXPECT_NE(lines[1].find("unknown"), std::string::npos) << lines[1];
}

TEST(ServerLifecycleTest, StopsAtOnceAfterStartAndFreesThePort) {
    TempDirectory directory;
    ServerOptions options;
    options.log = [](const std::string&) {};
    int port = 0;
    {
        UpdateServer server(Repository::Scan(directory.path()), options);
        port = server.Start("127.0.0.1", 0);
        // Stop comes straight after Start, with no request in between, when the server's threads
        // may hardly have begun.
        server.Stop();
        // A second Stop must do nothing, and the destructor still follows at the end of the block.
        server.Stop();
    }
    UpdateServer again(Repository::Scan(directory.path()), options);
    // Asks for the very port the first server had, which works only if that one let go of it.
    EXPECT_EQ(again.Start("127.0.0.1", port), port);
    UpdateServer clash(Repository::Scan(directory.path()), options);
    // `again` still holds the port here, so the start has to fail with an exception and not share
    // the port.
    EXPECT_THROW(clash.Start("127.0.0.1", port), std::runtime_error);
}

// httplib binds with a queue of five connections and Start lengthens it; a server left with the
// short queue would drop most of a fleet's burst, so a failure there must stop the start with its
// reason and leave the port to the next attempt.
TEST(ServerLifecycleTest, AQueueThatCannotBeLengthenedStopsTheStart) {
    // Static, so the replacement below can write to it without capturing anything.
    static int refusedPort;
    // Set again on each run, so a repeated test cannot pass on the port of the run before.
    refusedPort = 0;
    struct FailingListen {
        // Initialised before the constructor's body runs, so it keeps the real call and not the
        // replacement.
        const ListenCall saved = ListenCallForTesting();
        FailingListen() {
            ListenCallForTesting() = [](int socket, int) {
                // Start throws and so never returns its port; asking the bound socket is how the
                // test learns which one the system had picked.
                sockaddr_in bound{};
                socklen_t length = sizeof bound;
                getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
                refusedPort = ntohs(bound.sin_port);
                // Start must report this reason, and the test looks for its text in the exception.
                errno = EOPNOTSUPP;
                return -1;
            };
        }
        // Puts the real call back however the block is left, so the servers started after it can
        // listen.
        ~FailingListen() { ListenCallForTesting() = saved; }
    };
    TempDirectory directory;
    ServerOptions options;
    options.log = [](const std::string&) {};
    UpdateServer server(Repository::Scan(directory.path()), options);
    {
        const FailingListen failing;
        try {
            const int port = server.Start("127.0.0.1", 0);
            ADD_FAILURE() << "started on port " << port;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(std::strerror(EOPNOTSUPP)), std::string::npos)
                << e.what();
        }
    }
    // Shows that the replacement was really called, on a socket already bound to a port.
    ASSERT_NE(refusedPort, 0);
    UpdateServer next(Repository::Scan(directory.path()), options);
    // The failed start must have closed its socket, or this port would still be taken.
    EXPECT_EQ(next.Start("127.0.0.1", refusedPort), refusedPort);
    next.Stop();
    // The server that failed starts when asked again.
    EXPECT_EQ(Post(server.Start("127.0.0.1", 0), Kind(1)).status, 200);
}

// A connection to the server on a socket of its own, `receiveBuffer` bytes of it when given, with
// `body` sent as a request of HTTP/1.1, which keeps a connection open unless told otherwise.
int SendOnOwnConnection(int port, const std::string& body, int receiveBuffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because TCP settles its window from the buffer size while connecting.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Content-Length is counted from the body, so the server knows where the request ends while
    // the connection stays open.
    const std::string request =
        "POST /update/ HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        // Closed here because the caller gets no descriptor when this throws; otherwise closing it
        // is the caller's task.
        close(fd);
        throw std::runtime_error("cannot send a request to port " + std::to_string(port));
    }
    return fd;
}

// What arrives on `fd` until the server closes it.
std::string ReadToTheEnd(int fd, std::string answer = {}) {
    char buffer[1 << 16];
    // recv gives 0 once the server has closed and -1 on an error, and either ends the loop. Bytes
    // the caller has already read come in as `answer` and stay in front.
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    // Takes the descriptor over: the caller must not use or close it afterwards.
    close(fd);
    return answer;
}

// A station that keeps its connection between requests would hold one of the server's few
// threads while it installs; a fleet of them would leave the others waiting.
TEST(ServerLifecycleTest, EachAnswerClosesItsConnection) {
    TempDirectory directory;
    // A meta file without a "files" folder is enough for an update: the answer below has idVersion
    // 1.
    WriteFile(directory.path() / "1" / "meta", "date=2024-01-01 00:00:00\n");
    ServerOptions options;
    options.log = [](const std::string&) {};
    options.threads = 1;
    UpdateServer server(Repository::Scan(directory.path()), options);
    const int port = server.Start("127.0.0.1", 0);
    // Returns only when the server closes the connection, so the test would hang here if it were
    // kept open.
    const std::string answer = ReadToTheEnd(SendOnOwnConnection(port, Kind(1)));
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"({"answerKey":"1","idVersion":"1")"), std::string::npos) << answer;
}

// An instance behind a balancer is stopped for an upgrade: the download under way must finish,
// and what arrives meanwhile is refused with a status the balancer retries elsewhere.
TEST(ServerLifecycleTest, DrainFinishesTheAnswerUnderWayAndRefusesNewRequests) {
    TempDirectory directory;
    RepositoryModel model;
    // The answer carries the zip as hex, two characters for each byte, so 4 MiB that hardly
    // compress become more than 8 million characters, too many for the socket buffers to take in
    // at once.
    model.updates[1] = {"2024-01-01 00:00:00", "", "", "", {{"big.bin", RandomBytes(4 << 20, 3)}}};
    model.Write(directory.path());
    ServerOptions options;
    options.log = [](const std::string&) {};
    UpdateServer server(Repository::Scan(directory.path()), options);
    const int port = server.Start("127.0.0.1", 0);
    const std::string body = FileRequest(3, 1, 1);
    // Fetched while the server still takes requests; it is what the slow client must end up with.
    const std::string expected = Post(port, body).body;

    // A slow client: its answer waits in the server once the socket buffers are full.
    const int slow = SendOnOwnConnection(port, body, 4096);
    char first[64];
    // Waits for 64 bytes, so the answer has begun before Drain is called, and reads no further, so
    // it cannot finish.
    const ssize_t received = recv(slow, first, sizeof first, MSG_WAITALL);
    ASSERT_EQ(received, static_cast<ssize_t>(sizeof first));  // the answer is under way

    // Run on another thread because Drain waits for the slow answer, which this thread has yet to
    // read.
    auto drained =
        std::async(std::launch::async, [&] { return server.Drain(std::chrono::seconds(60)); });
    HttpAnswer refused;
    // Drain may not have begun when the first posts arrive, and those are still answered with 200.
    // The loop asks until the refusal comes, with a bound so that a missing one fails the test.
    for (int attempt = 0; attempt < 10000 && refused.status != 503; ++attempt) {
        refused = Post(port, Kind(1));
    }
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"error":"the server is stopping"})");
    // A wait of zero only asks for the state: Drain must not have returned while the slow answer
    // is unfinished.
    EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // Reading on empties the buffers and lets the server send the rest; the 64 bytes already taken
    // are put in front.
    const std::string answer =
        ReadToTheEnd(slow, std::string(first, static_cast<std::size_t>(received)));
    const std::size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // The body starts four characters after headEnd, past the empty line, and must be the whole
    // answer, not a part cut off by the stop.
    EXPECT_TRUE(answer.compare(headEnd + 4, std::string::npos, expected) == 0)
        << "the answer under way ended after " << answer.size() - headEnd - 4 << " of "
        << expected.size() << " bytes";
    // get() waits for Drain to return, so the next line finds the server stopped.
    EXPECT_GE(drained.get(), 1);
    // No longer a 503: nothing answers on the port now, and Post throws when it gets no answer.
    EXPECT_THROW(Post(port, Kind(1)), std::runtime_error);
}

// A slow plant link, for trying the client against it: a file answer keeps to the rate it is
// given, and arrives whole.
TEST(ServerLifecycleTest, FileAnswersKeepToTheRateGiven) {
    TempDirectory directory;
    RepositoryModel model;
    // 64 KiB that hardly compress come to about 128 KiB as hex, enough to take a noticeable time
    // at the rate set below.
    model.updates[1] = {"2024-01-01 00:00:00", "", "", "", {{"big.bin", RandomBytes(64 << 10, 5)}}};
    model.Write(directory.path());
    ServerOptions options;
    options.log = [](const std::string&) {};
    const std::string body = FileRequest(3, 1, 1);
    std::string fast;
    {
        // In a block of its own, so the server without a rate is gone before the timed one starts.
        UpdateServer server(Repository::Scan(directory.path()), options);
        fast = Post(server.Start("127.0.0.1", 0), body).body;
    }
    options.rateBytesPerSecond = 256 << 10;
    UpdateServer server(Repository::Scan(directory.path()), options);
    const int port = server.Start("127.0.0.1", 0);
    // A steady clock, so setting the system time during the test cannot change the result.
    const auto began = std::chrono::steady_clock::now();
    const std::string paced = Post(port, body).body;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The rate may change when the bytes arrive but not what they are.
    EXPECT_EQ(paced, fast);
    // The last tenth of a second's piece may go at once; the rest waits its turn, so the answer
    // cannot come sooner than this whatever the machine.
    const double least = (static_cast<double>(paced.size()) - (256 << 10) / 10.0) / (256 << 10);
    // With 131072 characters the bound is (131072 - 26214.4) / 262144 = 0.4 seconds. There is only
    // a lower bound, because a busy machine may always take longer.
    EXPECT_GE(seconds, least) << paced.size() << " bytes";
}

}  // namespace
