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
#include "RootMetadata.h"
#include "ServerSupport.h"
#include "TrustFixture.h"
#include "signing/Manifest.h"
#include "signing/Minisign.h"
#include "support/MinisignTool.h"
#include "support/TestSigner.h"

using namespace talvik;

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the environment of the test.
extern char** environ;

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// Runs the server as a child, with standard output on a pipe and standard error in a file. A test
// starts it by constructing the object, reads from the pipe, may send a signal, and collects the
// exit code with Wait; a child nobody waited for is killed and reaped by the destructor.
class ServerProcess {
  public:
    ServerProcess(std::vector<std::string> args, const std::filesystem::path& errorLog) {
        int pipeFds[2];
        // Close-on-exec keeps both original pipe ends out of the child. The copy that dup2 makes
        // on its standard output does not carry the flag, so that one survives the exec.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        stdout_ = pipeFds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        // Truncated at every start, so tests that reuse one log path see the messages of the
        // latest process alone.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The program name goes in before any pointer is taken, since inserting moves the strings.
        // The vector is the constructor's own copy, so data() gives the writable, null-terminated
        // pointers that argv needs, valid until the spawn returns.
        args.insert(args.begin(), SERVER_EXE);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int result = posix_spawn(&pid_, SERVER_EXE, &actions, nullptr, argv.data(), environ);
        // The parent then closes its write end whether or not the spawn worked. While it stayed
        // open, reads from the pipe would never reach the end, even after the child had gone.
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (result != 0) throw std::runtime_error("cannot start " SERVER_EXE);
    }
    ~ServerProcess() {
        // Wait sets pid_ to 0, so a child already reaped is not signalled again; its number might
        // by then belong to another process. The waitpid after the kill leaves no zombie behind.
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
            // The 30 seconds are allowed for each byte, not for the whole line. When the child
            // closes its output, poll returns at once and the read gives 0, so a line cut short
            // before its newline comes back as empty too.
            pollfd ready{stdout_, POLLIN, 0};
            if (::poll(&ready, 1, 30000) <= 0) return {};
            // One byte per read, so nothing after the newline is taken from the pipe and ReadRest
            // can still return it.
            if (::read(stdout_, &c, 1) != 1) return {};
            if (c == '\n') return line;
            line += c;
        }
    }
    // The rest of standard output, up to its end.
    std::string ReadRest() {
        // Blocks until the last write end is closed, in practice until the child ends. Call it on
        // a process that exits by itself or has been told to stop. Calling it before Wait also
        // lets a child finish whose output is larger than the pipe holds.
        std::string rest;
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(stdout_, buffer, sizeof buffer)) > 0) rest.append(buffer, n);
        return rest;
    }

    // Must come before Wait: afterwards pid_ is 0, and kill with 0 signals the whole process group
    // of the test.
    void Signal(int signal) { ::kill(pid_, signal); }
    // The exit code; -1 when the process did not exit normally.
    int Wait() {
        // To be called once per process, since it clears pid_. There is no time limit here, so the
        // process must be ending or have been signalled.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        // Death by a signal leaves WIFEXITED false and gives -1, so a server that SIGTERM simply
        // killed is not mistaken for one that ended with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = 0;
    int stdout_ = -1;
};

// A file that cannot be opened reads as empty, with no error. Checks that look for a message in
// the log then fail and show an empty log.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ServerExecutableTest, ServesTheDemoAndEndsCleanlyOnSigterm) {
    TempDirectory directory;
    const auto errors = directory.path() / "stderr.txt";
    // Port 0 lets the system choose a free port, so tests can run side by side. The number chosen
    // is known only from the line the server prints.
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
    // Waiting first matters for the two checks below: once the process has ended, its output has
    // an end to read to and its log is complete.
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
    // The three repositories start out the same, one update holding "a1". The first stays without
    // a manifest; the other two are given one below.
    for (const fs::path& root : {unsignedRepo, stale, format1}) {
        RepositoryModel model;
        model.updates[1] = {"2024-01-01 00:00:00", "", "", "", {{"a.txt", "a1"}}};
        model.Write(root);
    }
    // The manifest must be written while a.txt still holds "a1". Changing the file to "a2"
    // afterwards leaves a valid signature over a manifest whose sum no longer fits, and the equal
    // length means the size alone would not show it.
    WriteManifests(Repository::Scan(stale, {}, Repository::Manifests::Ignore), stale);
    TestSigner().SignFile(stale / "1" / "manifest");
    WriteFile(stale / "1" / "files" / "a.txt", "a2");
    // Signed as the server wrote manifests before format 2, and true to its files.
    WriteFile(format1 / "1" / "manifest",
              "talvik-manifest 1\nversion 1\nfile " + talvik::Sha256OfBytes("a1") + " 2 a.txt\n");
    // Signed and correct in sum and size, so the format is the one reason left to refuse it, with
    // --require-signed or without.
    TestSigner().SignFile(format1 / "1" / "manifest");
    const std::string format1Refused =
        (format1 / "1" / "manifest").string() +
        ": format 1, which lists only the update's own files and which clients refuse: they take "
        "format 2, the whole product at its version; write it again with --write-manifests and "
        "sign it with minisign";
    // Exit code 2 goes with a command line that makes no sense, 1 with a well-formed one whose
    // repository cannot be served. The cases with the repository "x" expect 2, so the options have
    // to be judged before that folder is.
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
        // A refused start must print nothing on standard output, because scripts take the first
        // line there as the sign that the server listens.
        EXPECT_EQ(server.ReadRest(), "");
        EXPECT_NE(ReadFile(errors).find(c.message), std::string::npos) << ReadFile(errors);
    }
}

TEST(ServerExecutableTest, TellsItsVersion) {
    TempDirectory directory;
    ServerProcess server({"--version"}, directory.path() / "stderr.txt");
    // The regular expression must match the whole output, so an extra line, a missing newline or a
    // third number in the version would fail.
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_TRUE(
        std::regex_match(server.ReadRest(), std::regex("talvik-update-server [0-9]+\\.[0-9]+\n")));
}

TEST(ServerExecutableTest, WritesManifestsAndPrintsTheCommandsThatSignThem) {
    TempDirectory directory;
    // A path a shell must have quoted.
    const fs::path root = directory.path() / "my repo's";
    RepositoryModel model;
    // Update 2 replaces bin/x.dll and adds c/new.txt, and update 3 brings no files. Versions 2 and
    // 3 thus list the same four files, and just version 1 still lists the first x.dll. Every
    // content is two bytes long.
    model.updates[1] = {"2024-01-01 00:00:00",
                        "",
                        "",
                        "",
                        {{"Z.txt", "Z1"}, {"bin/x.dll", "x1"}, {"docs/Руководство.txt", "r1"}}};
    model.updates[2] = {
        "2024-01-02 00:00:00", "", "", "", {{"bin/x.dll", "x2"}, {"c/new.txt", "n2"}}};
    model.updates[3] = {"2024-01-03 00:00:00", "", "", "", {}};
    model.Write(root);

    // Builds the expected line by the shell's quoting rules: inside single quotes an apostrophe
    // has to be written as '\'', which closes the string, adds an escaped quote and opens it
    // again. The folder "my repo's" becomes 'my repo'\''s'.
    const auto command = [&](int number) {
        const std::string n = std::to_string(number);
        return "minisign -Sm '" + directory.path().string() + "/my repo'\\''s/" + n +
               "/manifest' -t 'talvik update " + n + "'\n";
    };
    // Returns standard output, which carries the signing commands; remarks go to the log. The
    // output is read to its end before Wait, and each run overwrites the log of the one before.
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
    // After the sum come the size and the number of the update that holds the file, so "2 2" is
    // two bytes from update 2. In the path, ^ stands where the folder separator was.
    const std::string x2 =
        "file 844ecc08164e2eab27634a9adee1afa6599e589570e719784e080ce747fc0e45 2 2 bin^x.dll\n";
    const std::string new2 =
        "file 0480a93d2e9b094b89e08e01976089ac18193af802c66b631cc8d2dc1bae8c88 2 2 c^new.txt\n";
    const std::string r1 =
        "file 82f3e9c695dc6b8d1b11818d5701919e286de8d47f7c3eb3100c485f79e57828 2 1 "
        "docs^Руководство.txt\n";
    // The lines are in byte order of the path, which puts the capital Z of Z.txt before bin, c and
    // docs. The entry for version n is at index n - 1.
    const std::string expected[] = {
        "talvik-manifest 2\nproduct talvik\nversion 1\n" + z1 +
            "file ec31682fde561917952ff78a7a8adeffd0febc372dd26871916c46c630381b45 2 1 "
            "bin^x.dll\n" +
            r1,
        "talvik-manifest 2\nproduct talvik\nversion 2\n" + z1 + x2 + new2 + r1,
        "talvik-manifest 2\nproduct talvik\nversion 3\n" + z1 + x2 + new2 + r1,
    };

    // The second pass finds manifests that already hold the right text but have no signature.
    // Their text must stay the same and their commands must be printed again.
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
    // Versions 1 and 2 are signed and still true, so version 3 is the one left to sign.
    EXPECT_EQ(run(), command(3));
    EXPECT_EQ(ReadFile(root / "2" / "manifest.minisig"), signature2);

    // Once a file changes, the old signatures sign nothing that is there: they go, and the
    // manifest, stale until now, is written anew and needs signing again.
    WriteFile(root / "1" / "manifest.2.minisig", signer.Sign(manifest(1)));
    // Update 2 has its own bin/x.dll, so this change reaches the manifest of version 1 and no
    // other. The command for 3 is printed as well because that manifest has not been signed yet.
    WriteFile(root / "1" / "files" / "bin" / "x.dll", "y1");
    EXPECT_EQ(run(), command(1) + command(3));
    EXPECT_FALSE(fs::exists(root / "1" / "manifest.minisig"));
    EXPECT_FALSE(fs::exists(root / "1" / "manifest.2.minisig"));
    EXPECT_NE(ReadFile(directory.path() / "stderr.txt")
                  .find("removed the signature of the earlier manifest: " +
                        (root / "1" / "manifest.2.minisig").string()),
              std::string::npos);
    std::string changed = expected[0];
    // Swaps the 64 hex digits of the old sum for those of "y1"; size, update number and path stay
    // as they are.
    changed.replace(changed.find("ec31682f"), 64,
                    "03e0769b10886aef0ff2170851dd67d41755c87037c4319d9901e7fdf518c485");
    EXPECT_EQ(manifest(1), changed);
    EXPECT_TRUE(fs::exists(root / "2" / "manifest.minisig"));
    EXPECT_EQ(manifest(2), expected[1]);

    // A file of update 1 that no later update replaces is part of every later version, so all
    // their manifests are written anew and lose their signatures.
    signer.SignFile(root / "1" / "manifest");
    // Version 2 still has its signature from before, so with 1 and 3 signed here all three have
    // one to lose.
    signer.SignFile(root / "3" / "manifest");
    WriteFile(root / "1" / "files" / "Z.txt", "Z9");
    EXPECT_EQ(run(), command(1) + command(2) + command(3));
    const std::string z9 =
        "file 43f02fcda5eca7b6d0d9c9b1fe1b75dfb5fca6b667b8fc5be65efb1804ba93c6 2 1 Z.txt\n";
    for (int number = 1; number <= 3; ++number) {
        EXPECT_FALSE(fs::exists(root / std::to_string(number) / "manifest.minisig")) << number;
        // Version 1 has to start from the text with the "y1" sum, since that change is still in
        // place. The later versions never listed that file, so their first expected text holds
        // apart from the Z.txt line.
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
    // With -W the secret key has no password, so the signing commands below run without a prompt.
    ASSERT_EQ(RunQuietly(minisign + " -G -W -p " + publicKey + " -s " + secretKey), 0);

    std::string commands;
    {
        // One run both creates the demo repository and writes its manifests. The block ends the
        // writer's life before the server below opens the same folder and log.
        ServerProcess writer({"--demo", repo, "--write-manifests", repo}, errors);
        commands = writer.ReadRest();
        ASSERT_EQ(writer.Wait(), 0) << ReadFile(errors);
    }
    std::istringstream lines(commands);
    int signedCount = 0;
    for (std::string line; std::getline(lines, line); ++signedCount) {
        ASSERT_TRUE(line.starts_with("minisign ")) << line;
        // Dropping the 8 letters of "minisign" leaves the printed arguments, which are appended to
        // the path of the tool found. The secret key is added at the end because the printed
        // command does not name one.
        ASSERT_EQ(RunQuietly(minisign + line.substr(8) + " -s " + secretKey), 0) << line;
    }
    // Guards against an empty output, with which the loop above would pass without signing
    // anything.
    EXPECT_EQ(signedCount, 3);

    // Starting with --require-signed is itself a check: an update left unsigned would make the
    // server exit, and no line would come.
    ServerProcess server({"--repo", repo, "--require-signed", "--port", "0"}, errors);
    const std::string line = server.ReadLine();
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line << ReadFile(errors);
    const Parsed json(
        Post(std::stoi(line.substr(line.rfind(':') + 1)), R"({"requestKey":"1"})").body);
    EXPECT_EQ(json["idVersion"], "3");
    std::string error;
    const auto keys = talvik::ReadTrustedKeys(ReadFile(publicKey), error);
    // Verifies the manifest and signature exactly as they arrive in the JSON answer, so damage to
    // line breaks or other characters on the way would show up here.
    const talvik::SignatureCheck check =
        talvik::VerifyMinisign(json["MANIFEST"], json["MANIFEST_SIG"], keys);
    EXPECT_TRUE(check.ok()) << check.reason;
    // This text comes from the -t argument of the printed command, which ties the signature to
    // update 3.
    EXPECT_EQ(check.trustedComment, "talvik update 3");
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
}

}  // namespace

namespace {

// A signed repository, root folders and key files for the starts that roots and timestamps
// refuse.
TEST(ServerExecutableTest, RefusesRootsAndTimestampKeysNoStationCouldUse) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    TempDirectory directory;
    const fs::path dir = directory.path();
    const std::string repo = (dir / "repo").string();
    const std::string unsignedRepo = (dir / "unsigned").string();
    RepositoryModel model;
    model.updates[1] = {"2024-01-01 00:00:00", "", "", "", {{"a.txt", "a1"}}};
    model.Write(repo);
    model.Write(unsignedRepo);
    // Of these keys, only release1 signs the manifest, while the root below asks for two release
    // signatures. That gives the case of a signature that is genuine but not enough. The key other
    // has no role in the root.
    const TestSigner root, release1, release2, timestamp, other;
    WriteManifests(Repository::Scan(repo, {}, Repository::Manifests::Ignore), repo);
    release1.SignFile(dir / "repo" / "1" / "manifest");

    RootPlan plan;
    plan.root = {&root};
    plan.release = {&release1, &release2};
    plan.thresholdRelease = 2;
    plan.timestamp = {&timestamp};
    const std::string text = WriteRoot(MakeRoot(1, plan));
    WriteSignedRoot(dir / "roots", 1, text, {&root});
    WriteSignedRoot(dir / "gap", 1, text, {&root});
    // Roots 1 and 3 without a 2: the numbers must follow on from each other, and the server has to
    // name the file that is missing.
    WriteSignedRoot(dir / "gap", 3, text, {&root});

    const auto key = [&](const std::string& name, const std::string& file) {
        WriteFile(dir / name, file);
        return (dir / name).string();
    };
    // This key must be usable, checksum of zeros included, because the cases with good expect the
    // start to fail for another reason. The next key differs in its checksum alone.
    const std::string good = key("timestamp.key", SecretKeyFile(timestamp, KeyChecksum::Zero));
    const std::string damaged = key("damaged.key", SecretKeyFile(timestamp, KeyChecksum::Wrong));
    SecretKeyParts parts = PartsOf(timestamp);
    // The key material is unchanged; this field by itself must make the server treat the file as
    // protected by a password.
    parts.kdf = "Sc";
    const std::string password = key("password.key", SecretKeyFile(parts));
    const std::string publicKey = key("timestamp.pub", timestamp.PublicKeyFile());
    const std::string otherKey = key("other.key", SecretKeyFile(other));

    const std::string rootsDir = (dir / "roots").string();
    // Each message is looked for as a part of the log, so the expected texts need not be whole
    // lines. Where a path or key id is included, the case also checks that the message names the
    // right file or key.
    const Case cases[] = {
        {{"--repo", repo, "--root-dir", (dir / "gap").string()},
         1,
         (dir / "gap" / "2.root").string() + ": missing, though"},
        {{"--repo", repo, "--root-dir", (dir / "absent").string()}, 1, "absent: no such directory"},
        {{"--repo", repo, "--timestamp-key", damaged},
         1,
         damaged + ": not a usable minisign secret key: its checksum does not match: the key is "
                   "damaged"},
        {{"--repo", repo, "--timestamp-key", password},
         1,
         password + ": the key is protected by a password, and the server signs without anyone "
                    "to type it: make the key with minisign -G -W, or remove its password with "
                    "minisign -C -W"},
        {{"--repo", repo, "--timestamp-key", publicKey}, 1, "this is a public-key file"},
        {{"--repo", repo, "--timestamp-key", good, "--timestamp-key", good},
         1,
         "is given twice as --timestamp-key"},
        {{"--repo", repo, "--root-dir", rootsDir, "--timestamp-key", otherKey},
         1,
         otherKey + ": key " + other.IdText() + " is not a timestamp key of root 1"},
        {{"--repo", unsignedRepo, "--timestamp-key", good},
         1,
         "update 1, the latest, has no manifest for the timestamp to name"},
        {{"--repo", repo, "--root-dir", rootsDir, "--require-signed"},
         1,
         "signed by 1 release key(s) of root 1, which asks for 2"},
        {{"--repo", repo, "--timestamp-hours", "2"},
         2,
         "--timestamp-hours goes with --timestamp-key"},
        {{"--repo", repo, "--timestamp-key", good, "--timestamp-hours", "0"},
         2,
         "--timestamp-hours: not a number from 1 to 8760: 0"},
        {{"--write-root", "x", "--key", "admin=a.pub"},
         2,
         "--key: ROLE=FILE, ROLE one of root, release and timestamp: admin=a.pub"},
        {{"--write-root", "x", "--expires-days", "9"}, 2, "--write-root needs --root-version"},
        {{"--write-root", "x", "--root-version", "1"},
         2,
         "--write-root needs one of --expires-days and --expires"},
        {{"--write-root", "x", "--root-version", "1", "--expires", "2030-01-01 00:00:00"},
         2,
         "--expires: not a time YYYY-MM-DDTHH:MM:SSZ: 2030-01-01 00:00:00"},
        {{"--write-root", "x", "--repo", repo}, 2, "--write-root writes a root and exits"},
        {{"--repo", repo, "--threshold-root", "2"}, 2, "go with --write-root"},
        {{"--write-manifests", repo, "--root-dir", rootsDir},
         2,
         "--write-manifests writes and exits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto errors = dir / "stderr.txt";
        std::vector<std::string> args = c.args;
        // Should one of these starts succeed by mistake, a free port keeps it from clashing with
        // another server. Cases that begin with a --write option are left as they are, since
        // --port has no part in what they check.
        if (args[0] == "--repo") args.insert(args.end(), {"--port", "0"});
        ServerProcess server(args, errors);
        // A server that started after all says so, and is stopped rather than waited for.
        const std::string line = server.ReadLine();
        // A refused start closes its output, so ReadLine returns empty as soon as the process ends
        // and the 30 seconds are not used up.
        EXPECT_EQ(line, "");
        if (!line.empty()) server.Signal(SIGTERM);
        EXPECT_EQ(server.Wait(), c.exitCode);
        EXPECT_NE(ReadFile(errors).find(c.message), std::string::npos) << ReadFile(errors);
    }
}

// Keys whose ids begin with 1, 2, 3...: their public-key lines sort in that order.
TestSigner NumberedSigner(std::uint8_t first) {
    // The ids differ in the first byte alone, which makes the order of the key lines in a root
    // known beforehand. Keys with random ids would sort differently from run to run.
    return TestSigner(std::array<std::uint8_t, 8>{first, 7, 7, 7, 7, 7, 7, 7});
}

TEST(ServerExecutableTest, WritesARootFromPublicKeyFilesOnce) {
    TempDirectory directory;
    const fs::path dir = directory.path();
    const TestSigner a = NumberedSigner(1), b = NumberedSigner(2), c = NumberedSigner(3);
    for (const auto& [name, signer] :
         {std::pair<const char*, const TestSigner*>{"a.pub", &a}, {"b.pub", &b}, {"c.pub", &c}}) {
        WriteFile(dir / name, signer->PublicKeyFile());
    }
    // Two complete key files one after the other, for the case below that demands exactly one key
    // per file.
    WriteFile(dir / "two.pub", a.PublicKeyFile() + b.PublicKeyFile());
    const std::string out = (dir / "2.root").string();
    // Writing a root must leave standard output empty, and all it has to say goes to the log. That
    // is why this returns the log, read after the process has ended.
    const auto run = [&](std::vector<std::string> args, int exitCode) {
        const auto errors = dir / "stderr.txt";
        ServerProcess writer(std::move(args), errors);
        EXPECT_EQ(writer.ReadRest(), "");
        EXPECT_EQ(writer.Wait(), exitCode) << ReadFile(errors);
        return ReadFile(errors);
    };
    const auto pub = [&](const char* name) { return (dir / name).string(); };
    // Keys given in no order, one of them in two roles.
    const std::vector<std::string> args = {"--write-root",
                                           out,
                                           "--root-version",
                                           "2",
                                           "--expires",
                                           "2099-06-30T12:00:00Z",
                                           "--threshold-release",
                                           "2",
                                           "--key",
                                           "timestamp=" + pub("c.pub"),
                                           "--key=release=" + pub("c.pub"),
                                           "--key",
                                           "root=" + pub("b.pub"),
                                           "--key",
                                           "release=" + pub("a.pub")};
    // The release keys go in as c, then a, and must come out as a, then c, with the roles in
    // alphabetical order. The thresholds for root and timestamp are not given and must appear as
    // 1. One key uses the form --key=release=FILE, so the option's value begins after the first
    // equals sign.
    const std::string said = run(args, 0);
    EXPECT_EQ(ReadFile(out),
              "talvik-root 1\n"
              "product talvik\n"
              "version 2\n"
              "expires 2099-06-30T12:00:00Z\n"
              "threshold root 1\n"
              "threshold release 2\n"
              "threshold timestamp 1\n"
              "key release " +
                  a.PublicKeyLine() + "\nkey release " + c.PublicKeyLine() + "\nkey root " +
                  b.PublicKeyLine() + "\nkey timestamp " + c.PublicKeyLine() + "\n");
    EXPECT_NE(said.find("written: " + out + " (root 2, expires 2099-06-30T12:00:00Z)"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("minisign -S -s <secret key> -m " + out + " -x " + out +
                        ".<K>.minisig -t 'talvik root 2'"),
              std::string::npos)
        << said;

    // A root once written is not written over: its signatures would sign another text.
    const std::string text = ReadFile(out);
    std::vector<std::string> again = args;
    // Index 5 is the value after --expires. With another date the new text would differ, so the
    // comparison below would notice if the file had been replaced.
    again[5] = "2099-07-01T00:00:00Z";
    EXPECT_NE(run(again, 1).find(out + ": exists; a root must not change once signed"),
              std::string::npos);
    EXPECT_EQ(ReadFile(out), text);

    const std::string fresh = (dir / "3.root").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Complete but for an expiry and a timestamp key. Each case adds what it needs, so that one
    // mistake is left to report; the first leaves the timestamp key out on purpose.
    const std::vector<std::string> base = {
        "--write-root",         fresh,   "--root-version",         "3", "--key",
        "root=" + pub("a.pub"), "--key", "release=" + pub("a.pub")};
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Case cases[] = {
        {with({"--expires-days", "30"}), "threshold timestamp 1, with 0 timestamp key(s)"},
        {with({"--expires-days", "30", "--key", "timestamp=" + pub("two.pub")}),
         pub("two.pub") + ": not a minisign public-key file with exactly one key"},
        {with({"--expires-days", "30", "--key", "timestamp=" + pub("a.pub"), "--threshold-root",
               "2"}),
         "cannot write root 3: threshold root 2, with 1 root key(s)"},
        {with({"--expires-days", "30", "--key", "timestamp=" + pub("a.pub"), "--key",
               "root=" + pub("a.pub")}),
         "cannot write root 3: key " + a.IdText() + " twice as root"},
        {with({"--expires", "2001-01-01T00:00:00Z", "--key", "timestamp=" + pub("a.pub")}),
         "--expires: 2001-01-01T00:00:00Z has passed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_NE(run(c.args, 1).find(c.message), std::string::npos);
        // A refused write must leave no file behind. One that stayed would also make the next case
        // fail with the message that the root exists.
        EXPECT_FALSE(fs::exists(fresh));
    }

    // --expires-days counts from now.
    run(with({"--expires-days", "30", "--key", "timestamp=" + pub("a.pub")}), 0);
    std::string problem;
    const std::optional<RootMetadata> written = ParseRoot(ReadFile(fresh), problem);
    ASSERT_TRUE(written) << problem;
    const auto now = std::chrono::system_clock::now();
    // One day of room on either side of 30 covers the time between the two clock readings and any
    // rounding to whole seconds.
    EXPECT_GT(written->expires, now + std::chrono::days(29));
    EXPECT_LT(written->expires, now + std::chrono::days(31));
}

// The maker's whole path with the real tool: keys by minisign -G, a root written by the server
// and signed with minisign -S, manifests signed by two release keys, and a served timestamp that
// minisign -V accepts with the timestamp key's public-key file.
TEST(ServerExecutableTest, ServesRootsAndATimestampThatMinisignAccepts) {
    const std::string minisign = FindMinisign();
    if (minisign.empty()) GTEST_SKIP() << "minisign is not installed";
    TempDirectory directory;
    const fs::path dir = directory.path();
    const auto errors = dir / "stderr.txt";
    const auto file = [&](const std::string& name) { return (dir / name).string(); };
    for (const char* name : {"root", "release1", "release2", "timestamp"}) {
        ASSERT_EQ(RunQuietly(minisign + " -G -W -p " + file(name + std::string(".pub")) + " -s " +
                             file(name + std::string(".key"))),
                  0);
    }
    fs::create_directories(dir / "roots");
    // Two versions with the same keys and thresholds, so that the answer further down can show
    // which of them is served.
    for (const char* version : {"1", "2"}) {
        const std::string root = file(std::string("roots/") + version + ".root");
        ServerProcess writer(
            {"--write-root", root, "--root-version", version, "--expires-days", "365",
             "--threshold-release", "2", "--key", "root=" + file("root.pub"), "--key",
             "release=" + file("release1.pub"), "--key", "release=" + file("release2.pub"), "--key",
             "timestamp=" + file("timestamp.pub")},
            errors);
        ASSERT_EQ(writer.Wait(), 0) << ReadFile(errors);
        // The signature goes to a numbered name next to the root, such as 1.root.1.minisig, which
        // leaves room for signatures by further root keys.
        ASSERT_EQ(RunQuietly(minisign + " -S -s " + file("root.key") + " -m " + root + " -x " +
                             root + ".1.minisig -t 'talvik root " + version + "'"),
                  0);
    }
    const std::string repo = file("repo");
    std::string commands;
    {
        ServerProcess writer({"--demo", repo, "--write-manifests", repo}, errors);
        commands = writer.ReadRest();
        ASSERT_EQ(writer.Wait(), 0) << ReadFile(errors);
    }
    std::istringstream lines(commands);
    for (std::string line; std::getline(lines, line);) {
        // Without -x minisign writes to manifest.minisig. The second signature therefore needs a
        // name of its own, or it would replace the first and the threshold of 2 would not be met.
        ASSERT_EQ(RunQuietly(minisign + line.substr(8) + " -s " + file("release1.key")), 0);
        // The path begins after the 13 characters of "minisign -Sm " and runs to the next space,
        // so the temporary folder must not have a space in its name. Quotes around the path may
        // stay: the shell joins a quoted word with the suffix that follows it.
        const std::string manifest = line.substr(13, line.find(' ', 13) - 13);
        ASSERT_EQ(RunQuietly(minisign + line.substr(8) + " -s " + file("release2.key") + " -x " +
                             manifest + ".2.minisig"),
                  0);
    }

    // With a root folder given, --require-signed asks for as many release signatures as the root's
    // threshold. This start succeeds because both release keys signed every manifest.
    ServerProcess server({"--repo", repo, "--root-dir", file("roots"), "--timestamp-key",
                          file("timestamp.key"), "--require-signed", "--port", "0"},
                         errors);
    const std::string line = server.ReadLine();
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line << ReadFile(errors);
    const Parsed json(
        Post(std::stoi(line.substr(line.rfind(':') + 1)), R"({"requestKey":"1"})").body);
    ASSERT_TRUE(json.ok());
    const JsonValue* roots = json.root().Get("ROOTS");
    ASSERT_TRUE(roots != nullptr && roots->IsArray());
    // The folder holds two roots, but this request must be answered with version 2 alone, its text
    // unchanged byte for byte.
    ASSERT_EQ(roots->Elements().size(), 1u);
    EXPECT_EQ(roots->Elements()[0].Get("root")->Text(), ReadFile(file("roots/2.root")));
    const JsonValue* manifestSigs = json.root().Get("MANIFEST_SIGS");
    ASSERT_TRUE(manifestSigs != nullptr);
    EXPECT_EQ(manifestSigs->Elements().size(), 2u);

    const JsonValue* sigs = json.root().Get("TIMESTAMP_SIGS");
    ASSERT_TRUE(sigs != nullptr && sigs->IsArray());
    ASSERT_EQ(sigs->Elements().size(), 1u);
    const std::string timestamp = json["TIMESTAMP"];
    // The timestamp names the newest manifest by the SHA-256 of its file, here that of update 3.
    // The comparison stops at "issued " because the time after it differs in each run.
    EXPECT_TRUE(timestamp.starts_with("talvik-timestamp 1\nproduct talvik\nlatest 3\nmanifest " +
                                      talvik::Sha256OfBytes(ReadFile(repo + "/3/manifest")) +
                                      "\nissued "))
        << timestamp;
    // The text and its signature are written out just as the JSON gave them, so minisign judges
    // the very bytes a client would receive.
    WriteFile(dir / "timestamp", timestamp);
    WriteFile(dir / "timestamp.minisig", sigs->Elements()[0].Text());
    const CommandResult verified =
        RunForOutput(minisign + " -V -p " + file("timestamp.pub") + " -m " + file("timestamp") +
                     " -x " + file("timestamp.minisig"));
    EXPECT_EQ(verified.exitCode, 0);
    // minisign prints the trusted comment after checking the signature that covers it, so this
    // text was signed along with the timestamp.
    EXPECT_NE(verified.output.find("Trusted comment: talvik timestamp latest 3 issued "),
              std::string::npos)
        << verified.output;
    EXPECT_NE(ReadFile(errors).find("timestamp signed: latest 3, issued "), std::string::npos);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
