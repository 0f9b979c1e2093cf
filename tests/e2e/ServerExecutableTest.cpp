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
#include <string>
#include <vector>

#include "ServerSupport.h"

using namespace talvik;

extern char** environ;

using namespace e2e;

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
    const Case cases[] = {
        {{}, 2, "--repo or --demo is required"},
        {{"--repo", "x", "--port", "http"}, 2, "not a port number"},
        {{"--repo", "x", "--colour"}, 2, "unknown option --colour"},
        {{"--repo"}, 2, "a value is missing"},
        {{"--repo", (directory.path() / "absent").string()}, 1, "no such directory"},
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

}  // namespace
