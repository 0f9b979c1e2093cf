// talvik-update-server: the reference update server for the demo and the end-to-end tests.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "DemoRepository.h"
#include "Repository.h"
#include "RepositoryManifests.h"
#include "UpdateServer.h"

namespace {

constexpr char kUsage[] =
    "usage: talvik-update-server --repo DIR [options]\n"
    "       talvik-update-server --demo DIR [options]\n"
    "       talvik-update-server --write-manifests DIR [--demo DIR]\n"
    "\n"
    "  --repo DIR          serve the repository folder DIR\n"
    "  --demo DIR          write a sample repository to DIR; serve it unless --repo or\n"
    "                      --write-manifests is given\n"
    "  --bind ADDR         address to listen on (default 127.0.0.1)\n"
    "  --port N            port to listen on (default 8080; 0 picks a free one)\n"
    "  --date-format FMT   strftime pattern of the dates sent (default %d.%m.%Y %H:%M:%S)\n"
    "  --threads N         requests answered at once (default 8); a download holds one\n"
    "  --rate-kib N        send file answers at most N KiB a second, as over a slow link\n"
    "  --drain-seconds N   on SIGTERM or SIGINT, refuse new requests with status 503 and finish\n"
    "                      the answers under way for at most N seconds (default 30)\n"
    "  --require-signed    refuse to start unless every update has a manifest and its signature\n"
    "  --write-manifests DIR\n"
    "                      write DIR/N/manifest for every update N of the repository DIR (format\n"
    "                      2: every file of the product at N), print the minisign command that\n"
    "                      signs each one not signed yet, and exit\n"
    "  --help              show this text\n"
    "  --version           show the version\n";

struct Options {
    std::optional<std::string> repo;
    std::optional<std::string> demo;
    std::optional<std::string> writeManifests;
    bool requireSigned = false;
    std::string bind = "127.0.0.1";
    int port = 8080;
    int drainSeconds = 30;
    ServerOptions server;
};

struct UsageError {
    std::string message;
};

int ParseNumber(const std::string& name, const std::string& text, int least, int most) {
    std::size_t used = 0;
    int number = least - 1;
    try {
        number = std::stoi(text, &used);
    } catch (const std::exception&) {
    }
    if (used != text.size() || number < least || number > most) {
        throw UsageError{name + ": not a number from " + std::to_string(least) + " to " +
                         std::to_string(most) + ": " + text};
    }
    return number;
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::optional<std::string> value;
        if (const std::size_t equals = name.find('=');
            name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        if (name == "--help" || name == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (name == "--version" || name == "-v") {
            std::cout << "talvik-update-server " TALVIK_VERSION "\n";
            std::exit(0);
        }
        if (name == "--require-signed") {
            if (value) throw UsageError{name + " takes no value"};
            options.requireSigned = true;
            continue;
        }
        if (name != "--repo" && name != "--demo" && name != "--bind" && name != "--port" &&
            name != "--date-format" && name != "--write-manifests" && name != "--threads" &&
            name != "--drain-seconds" && name != "--rate-kib") {
            throw UsageError{"unknown option " + name};
        }
        if (!value) {
            if (i + 1 >= argc) throw UsageError{name + ": a value is missing"};
            value = argv[++i];
        }
        if (name == "--repo") {
            options.repo = *value;
        } else if (name == "--demo") {
            options.demo = *value;
        } else if (name == "--write-manifests") {
            options.writeManifests = *value;
        } else if (name == "--bind") {
            options.bind = *value;
        } else if (name == "--port") {
            options.port = ParseNumber(name, *value, 0, 65535);
        } else if (name == "--threads") {
            options.server.threads = static_cast<std::size_t>(ParseNumber(name, *value, 1, 4096));
        } else if (name == "--rate-kib") {
            options.server.rateBytesPerSecond =
                static_cast<std::size_t>(ParseNumber(name, *value, 1, 1 << 20)) * 1024;
        } else if (name == "--drain-seconds") {
            options.drainSeconds = ParseNumber(name, *value, 0, 86400);
        } else {
            options.server.dateFormat = *value;
        }
    }
    if (options.writeManifests && (options.repo || options.requireSigned)) {
        throw UsageError{
            "--write-manifests writes and exits: it takes no --repo or --require-signed"};
    }
    if (!options.repo && !options.demo && !options.writeManifests) {
        throw UsageError{"--repo or --demo is required"};
    }
    if (FormatUpdateDate(UpdateDate{2024, 1, 31, 23, 59, 58}, options.server.dateFormat).empty()) {
        throw UsageError{"--date-format: the pattern gives no text"};
    }
    return options;
}

void Warn(const std::string& line) { std::cerr << "talvik-update-server: " << line << std::endl; }

// Standard output carries only the signing commands, one a line, so a script can run them.
int WriteManifestsOf(const std::string& root) {
    const Repository repository = Repository::Scan(root, Warn, Repository::Manifests::Ignore);
    std::size_t toSign = 0;
    for (const WrittenManifest& written : WriteManifests(repository, root)) {
        if (written.signatureRemoved) {
            Warn("removed the signature of the earlier manifest: " + written.path.string() +
                 ".minisig");
        }
        Warn((written.changed ? "written: " : "unchanged: ") + written.path.string() +
             (written.isSigned ? " (signed)" : ""));
        if (!written.isSigned) {
            std::cout << SignCommand(written.path, written.number) << "\n";
            ++toSign;
        }
    }
    std::cout.flush();
    Warn(toSign == 0 ? std::string("every manifest is signed")
                     : "sign " + std::to_string(toSign) +
                           " manifest(s) on the signing machine with the commands printed");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "talvik-update-server: " << e.message << "\n\n" << kUsage;
        return 2;
    }

    // Blocked before any thread exists, so every thread inherits the mask and the signals wait
    // for sigwait below instead of interrupting a request.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that hangs up mid-answer must not end the process.
    signal(SIGPIPE, SIG_IGN);
    // Each connection waiting for a thread holds a descriptor; a fleet asking at once needs more
    // than the usual soft limit of 1024.
    if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    try {
        if (options.demo) {
            WriteDemoRepository(*options.demo);
            Warn("demo repository written to " + *options.demo);
        }
        if (options.writeManifests) return WriteManifestsOf(*options.writeManifests);
        const std::string root = options.repo ? *options.repo : *options.demo;
        Repository repository = Repository::Scan(root, Warn);
        if (options.requireSigned) RequireSigned(repository, root);
        Warn("serving " + std::to_string(repository.Updates().size()) + " updates from " + root);

        UpdateServer server(std::move(repository), options.server);
        const int port = server.Start(options.bind, options.port);
        std::cout << "listening on " << options.bind << ":" << port << std::endl;

        int received = 0;
        sigwait(&stopSignals, &received);
        Warn(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM") +
             ": new requests are refused");
        const int underWay = server.Drain(std::chrono::seconds(options.drainSeconds));
        Warn("stopped; " + std::to_string(underWay) + " answer(s) were under way");
    } catch (const std::exception& e) {
        Warn(e.what());
        return 1;
    }
    return 0;
}
