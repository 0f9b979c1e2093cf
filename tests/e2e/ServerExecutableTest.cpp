// The talvik-update-server executable as scripts run it: a child process that prints the port it
// listens on, answers, and ends with exit code 0 on SIGTERM.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Repository.h"
#include "RepositoryManifests.h"
#include "ServerSupport.h"
#include "signing/Manifest.h"
#include "signing/Minisign.h"
#include "support/MinisignTool.h"
#include "support/TestSigner.h"

using namespace talvik;

extern char** environ;

using namespace e2e;
namespace fs = std::filesystem;

namespace {

class ServerProcess {
  public:
    ServerProcess(std::vector<std::string> args, const std::filesystem::path& errorLog) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        stdout_ = pipeFds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        args.insert(args.begin(), SERVER_EXE);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int result = posix_spawn(&pid_, SERVER_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (result != 0) throw std::runtime_error("cannot start " SERVER_EXE);
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
    }

    // The first line of standard output; empty when the process ends or stays silent too long.
    std::string ReadLine() {
        std::string line;
        char c = 0;
        while (true) {
            pollfd ready{stdout_, POLLIN, 0};
            if (::poll(&ready, 1, 30000) <= 0) return {};
            if (::read(stdout_, &c, 1) != 1) return {};
            if (c == '\n') return line;
            line += c;
        }
    }
    // The rest of standard output, up to its end.
    std::string ReadRest() {
        std::string rest;
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(stdout_, buffer, sizeof buffer)) > 0) rest.append(buffer, n);
        return rest;
    }

    void Signal(int signal) { ::kill(pid_, signal); }
    // The exit code; -1 when the process did not exit normally.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = 0;
    int stdout_ = -1;
};

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ServerExecutableTest, ServesTheDemoAndEndsCleanlyOnSigterm) {
    TempDirectory directory;
    const auto errors = directory.path() / "stderr.txt";
    ServerProcess server({"--demo", (directory.path() / "repo").string(), "--port", "0"}, errors);

    const std::string line = server.ReadLine();
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line << ReadFile(errors);
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    ASSERT_GT(port, 0);

    const HttpAnswer answer = Post(port, R"({"requestKey":"1","GetLastVersion":"1"})");
    EXPECT_EQ(answer.status, 200);
    const Parsed json(answer.body);
    EXPECT_EQ(json["idVersion"], "3");
    EXPECT_EQ(json["DateTime"], "20.04.2024 11:00:00");

    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << ReadFile(errors);
    EXPECT_EQ(server.ReadRest(), "");  // the one line and nothing else
    EXPECT_NE(ReadFile(errors).find("kind 1 status 200"), std::string::npos) << ReadFile(errors);
}

TEST(ServerExecutableTest, RefusesBadStartsWithAnExitCodeAndAReason) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    TempDirectory directory;
    const fs::path unsignedRepo = directory.path() / "unsigned";
    const fs::path stale = directory.path() / "stale";
    const fs::path format1 = directory.path() / "format1";
    for (const fs::path& root : {unsignedRepo, stale, format1}) {
        RepositoryModel model;
        model.updates[1] = {"2024-01-01 00:00:00", "", "", "", {{"a.txt", "a1"}}};
        model.Write(root);
    }
    WriteManifests(Repository::Scan(stale, {}, Repository::Manifests::Ignore), stale);
    TestSigner().SignFile(stale / "1" / "manifest");
    WriteFile(stale / "1" / "files" / "a.txt", "a2");
    // Signed as the server wrote manifests before format 2, and true to its files.
    WriteFile(format1 / "1" / "manifest",
              "talvik-manifest 1\nversion 1\nfile " + talvik::Sha256OfBytes("a1") + " 2 a.txt\n");
    TestSigner().SignFile(format1 / "1" / "manifest");
    const std::string format1Refused =
        (format1 / "1" / "manifest").string() +
        ": format 1, which lists only the update's own files and which clients refuse: they take "
        "format 2, the whole product at its version; write it again with --write-manifests and "
        "sign it with minisign";
    const Case cases[] = {
        {{}, 2, "--repo or --demo is required"},
        {{"--repo", "x", "--port", "http"}, 2, "--port: not a number from 0 to 65535: http"},
        {{"--repo", "x", "--threads", "0"}, 2, "--threads: not a number from 1 to 4096: 0"},
        {{"--repo", "x", "--colour"}, 2, "unknown option --colour"},
        {{"--repo"}, 2, "a value is missing"},
        {{"--repo", (directory.path() / "absent").string()}, 1, "no such directory"},
        {{"--write-manifests", "x", "--repo", "x"}, 2, "--write-manifests writes and exits"},
        {{"--repo", "x", "--require-signed=yes"}, 2, "--require-signed takes no value"},
        {{"--repo", stale.string()}, 1, (stale / "1" / "manifest").string() + ": stale"},
        {{"--repo", unsignedRepo.string(), "--require-signed"},
         1,
         (unsignedRepo / "1" / "manifest").string() +
             ": missing, and --require-signed serves signed updates only"},
        {{"--repo", stale.string(), "--require-signed"},
         1,
         (stale / "1" / "manifest").string() + ": stale"},
        {{"--repo", format1.string(), "--require-signed"}, 1, format1Refused},
        {{"--repo", format1.string()}, 1, format1Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto errors = directory.path() / "stderr.txt";
        ServerProcess server(c.args, errors);
        EXPECT_EQ(server.Wait(), c.exitCode);
        EXPECT_EQ(server.ReadRest(), "");
        EXPECT_NE(ReadFile(errors).find(c.message), std::string::npos) << ReadFile(errors);
    }
}

TEST(ServerExecutableTest, TellsItsVersion) {
    TempDirectory directory;
    ServerProcess server({"--version"}, directory.path() / "stderr.txt");
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_TRUE(
        std::regex_match(server.ReadRest(), std::regex("talvik-update-server [0-9]+\\.[0-9]+\n")));
}

TEST(ServerExecutableTest, WritesManifestsAndPrintsTheCommandsThatSignThem) {
    TempDirectory directory;
    // A path a shell must have quoted.
    const fs::path root = directory.path() / "my repo's";
    RepositoryModel model;
    model.updates[1] = {"2024-01-01 00:00:00",
                        "",
                        "",
                        "",
                        {{"Z.txt", "Z1"}, {"bin/x.dll", "x1"}, {"docs/Руководство.txt", "r1"}}};
    model.updates[2] = {
        "2024-01-02 00:00:00", "", "", "", {{"bin/x.dll", "x2"}, {"c/new.txt", "n2"}}};
    model.updates[3] = {"2024-01-03 00:00:00", "", "", "", {}};
    model.Write(root);

    const auto command = [&](int number) {
        const std::string n = std::to_string(number);
        return "minisign -Sm '" + directory.path().string() + "/my repo'\\''s/" + n +
               "/manifest' -t 'talvik update " + n + "'\n";
    };
    const auto run = [&](int expectedExit = 0) {
        const auto errors = directory.path() / "stderr.txt";
        ServerProcess server({"--write-manifests", root.string()}, errors);
        const std::string out = server.ReadRest();
        EXPECT_EQ(server.Wait(), expectedExit) << ReadFile(errors);
        return out;
    };
    const auto manifest = [&](int number) {
        return ReadFile(root / std::to_string(number) / "manifest");
    };
    // Sums by sha256sum. Every version lists the whole product, each file as the newest update
    // up to it holds it.
    const std::string z1 =
        "file 63cac091c211761f5f81a211028ba3e1d6091c02a3e3784b4c7c982632fa09ea 2 1 Z.txt\n";
    const std::string x2 =
        "file 844ecc08164e2eab27634a9adee1afa6599e589570e719784e080ce747fc0e45 2 2 bin^x.dll\n";
    const std::string new2 =
        "file 0480a93d2e9b094b89e08e01976089ac18193af802c66b631cc8d2dc1bae8c88 2 2 c^new.txt\n";
    const std::string r1 =
        "file 82f3e9c695dc6b8d1b11818d5701919e286de8d47f7c3eb3100c485f79e57828 2 1 "
        "docs^Руководство.txt\n";
    const std::string expected[] = {
        "talvik-manifest 2\nproduct talvik\nversion 1\n" + z1 +
            "file ec31682fde561917952ff78a7a8adeffd0febc372dd26871916c46c630381b45 2 1 "
            "bin^x.dll\n" +
            r1,
        "talvik-manifest 2\nproduct talvik\nversion 2\n" + z1 + x2 + new2 + r1,
        "talvik-manifest 2\nproduct talvik\nversion 3\n" + z1 + x2 + new2 + r1,
    };

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first" : "again");
        EXPECT_EQ(run(), command(1) + command(2) + command(3));
        for (int number = 1; number <= 3; ++number) {
            EXPECT_EQ(manifest(number), expected[number - 1]) << number;
        }
    }

    // A signed manifest that still holds its text keeps its signature and needs no command.
    const TestSigner signer;
    signer.SignFile(root / "1" / "manifest");
    signer.SignFile(root / "2" / "manifest");
    const std::string signature2 = ReadFile(root / "2" / "manifest.minisig");
    EXPECT_EQ(run(), command(3));
    EXPECT_EQ(ReadFile(root / "2" / "manifest.minisig"), signature2);

    // Once a file changes, the old signature signs nothing that is there: it goes, and the
    // manifest, stale until now, is written anew and needs signing again.
    WriteFile(root / "1" / "files" / "bin" / "x.dll", "y1");
    EXPECT_EQ(run(), command(1) + command(3));
    EXPECT_FALSE(fs::exists(root / "1" / "manifest.minisig"));
    std::string changed = expected[0];
    changed.replace(changed.find("ec31682f"), 64,
                    "03e0769b10886aef0ff2170851dd67d41755c87037c4319d9901e7fdf518c485");
    EXPECT_EQ(manifest(1), changed);
    EXPECT_TRUE(fs::exists(root / "2" / "manifest.minisig"));
    EXPECT_EQ(manifest(2), expected[1]);

    // A file of update 1 that no later update replaces is part of every later version, so all
    // their manifests are written anew and lose their signatures.
    signer.SignFile(root / "1" / "manifest");
    signer.SignFile(root / "3" / "manifest");
    WriteFile(root / "1" / "files" / "Z.txt", "Z9");
    EXPECT_EQ(run(), command(1) + command(2) + command(3));
    const std::string z9 =
        "file 43f02fcda5eca7b6d0d9c9b1fe1b75dfb5fca6b667b8fc5be65efb1804ba93c6 2 1 Z.txt\n";
    for (int number = 1; number <= 3; ++number) {
        EXPECT_FALSE(fs::exists(root / std::to_string(number) / "manifest.minisig")) << number;
        std::string now = number == 1 ? changed : expected[number - 1];
        now.replace(now.find(z1), z1.size(), z9);
        EXPECT_EQ(manifest(number), now) << number;
    }
}

// The maker's whole path with the real tool: the printed commands sign, and the server then
// serves signatures that verify with the maker's public key file.
TEST(ServerExecutableTest, ServesWhatThePrintedMinisignCommandsSigned) {
    const std::string minisign = FindMinisign();
    if (minisign.empty()) GTEST_SKIP() << "minisign is not installed";
    TempDirectory directory;
    const auto errors = directory.path() / "stderr.txt";
    const std::string repo = (directory.path() / "repo").string();
    const std::string publicKey = (directory.path() / "demo.pub").string();
    const std::string secretKey = (directory.path() / "demo.key").string();
    ASSERT_EQ(RunQuietly(minisign + " -G -W -p " + publicKey + " -s " + secretKey), 0);

    std::string commands;
    {
        ServerProcess writer({"--demo", repo, "--write-manifests", repo}, errors);
        commands = writer.ReadRest();
        ASSERT_EQ(writer.Wait(), 0) << ReadFile(errors);
    }
    std::istringstream lines(commands);
    int signedCount = 0;
    for (std::string line; std::getline(lines, line); ++signedCount) {
        ASSERT_TRUE(line.starts_with("minisign ")) << line;
        ASSERT_EQ(RunQuietly(minisign + line.substr(8) + " -s " + secretKey), 0) << line;
    }
    EXPECT_EQ(signedCount, 3);

    ServerProcess server({"--repo", repo, "--require-signed", "--port", "0"}, errors);
    const std::string line = server.ReadLine();
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line << ReadFile(errors);
    const Parsed json(
        Post(std::stoi(line.substr(line.rfind(':') + 1)), R"({"requestKey":"1"})").body);
    EXPECT_EQ(json["idVersion"], "3");
    std::string error;
    const auto keys = talvik::ReadTrustedKeys(ReadFile(publicKey), error);
    const talvik::SignatureCheck check =
        talvik::VerifyMinisign(json["MANIFEST"], json["MANIFEST_SIG"], keys);
    EXPECT_TRUE(check.ok()) << check.reason;
    EXPECT_EQ(check.trustedComment, "talvik update 3");
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
