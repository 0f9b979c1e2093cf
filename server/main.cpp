// talvik-update-server: the reference update server for the demo and the end-to-end tests.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DemoRepository.h"
#include "MinisignSecretKey.h"
#include "Repository.h"
#include "RepositoryManifests.h"
#include "RootMetadata.h"
#include "Timestamps.h"
#include "UpdateServer.h"
#include "signing/Minisign.h"

namespace fs = std::filesystem;

namespace {

// Goes to standard output for --help and to standard error after a usage error. The defaults it
// quotes are set elsewhere, in Options, ServerOptions, ReadTrust and WriteRootFile, and have to be
// changed together with this text.
constexpr char kUsage[] =
    "usage: talvik-update-server --repo DIR [options]\n"
    "       talvik-update-server --demo DIR [options]\n"
    "       talvik-update-server --write-manifests DIR [--demo DIR]\n"
    "       talvik-update-server --write-root FILE --root-version N --expires-days D\n"
    "                            [--threshold-ROLE T]... --key ROLE=FILE.pub...\n"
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
    "                      (with --root-dir: signatures by enough release keys of the newest "
    "root)\n"
    "  --root-dir DIR      serve the roots DIR/N.root, each signed in DIR/N.root.K.minisig, in\n"
    "                      every version answer\n"
    "  --timestamp-key FILE\n"
    "                      sign a timestamp of the latest update with this minisign secret key\n"
    "                      (made with minisign -G -W: no password) and send it in every version\n"
    "                      answer; may be given once per timestamp key\n"
    "  --timestamp-hours N lifetime of a timestamp (default 24); a new one is signed whenever\n"
    "                      half of it has passed\n"
    "  --write-manifests DIR\n"
    "                      write DIR/N/manifest for every update N of the repository DIR (format\n"
    "                      2: every file of the product at N), print the minisign command that\n"
    "                      signs each one not signed yet, and exit\n"
    "  --write-root FILE   write a root from public-key files to FILE (which must not exist yet)\n"
    "                      for the root keys to sign, and exit; with:\n"
    "    --root-version N  its version: 1 for the root the stations are installed with, then up\n"
    "                      by one for each new root\n"
    "    --expires-days D  it expires D days from now; or --expires YYYY-MM-DDTHH:MM:SSZ\n"
    "    --threshold-root T, --threshold-release T, --threshold-timestamp T\n"
    "                      signatures needed of the keys of each role (default 1)\n"
    "    --key ROLE=FILE   the minisign public-key file of a key of ROLE (root, release or\n"
    "                      timestamp); once per key and role\n"
    "  --help              show this text\n"
    "  --version           show the version\n";

// The command line as ParseOptions leaves it. An optional field is empty when its option was not
// given, which lets ParseOptions refuse options that do not go together; a plain field starts with
// its default and cannot tell the two apart.
struct Options {
    std::optional<std::string> repo;
    std::optional<std::string> demo;
    std::optional<std::string> writeManifests;
    bool requireSigned = false;
    std::string bind = "127.0.0.1";
    int port = 8080;
    int drainSeconds = 30;
    std::optional<std::string> rootDir;
    std::vector<std::string> timestampKeys;
    // Without a default here, so that --timestamp-hours without a key can be refused; ReadTrust
    // puts in 24.
    std::optional<int> timestampHours;
    std::optional<std::string> writeRoot;
    std::optional<int> rootVersion;
    std::optional<int> expiresDays;
    std::optional<std::chrono::sys_seconds> expires;
    // Role name to threshold. A role that is missing counts as 1 in WriteRootFile.
    std::map<std::string, int> thresholds;
    std::vector<std::pair<std::string, std::string>> keys;  // role, file
    ServerOptions server;
};

// Not derived from std::exception on purpose of the exit status: main catches it apart from other
// errors, prints the usage text with it and returns 2 instead of 1.
struct UsageError {
    std::string message;
};

// Reads a whole decimal number within [least, most] or throws UsageError. Text after the number,
// as in "80x", leaves used at 2 of 3 characters and is refused. When stoi throws, for no digits or
// an overflow, number stays at least - 1 and so fails the range check, even for an empty text,
// where used equals the size.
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

// Reads the arguments from left to right, then checks which options go together. A value comes
// after "=" or as the next argument. A single-valued option given again replaces the earlier
// value, while --timestamp-key and --key add to a list. What comes back names exactly one kind of
// run: writing a root, writing manifests or serving, and the later functions dereference the
// optional fields on the strength of these checks.
Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::optional<std::string> value;
        // Only the first "=" splits, so --key=root=a.pub becomes the name --key and the value
        // root=a.pub. An empty value, as in --repo=, counts as given.
        if (const std::size_t equals = name.find('=');
            name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        // Acts at once: arguments after it are not looked at, but an error in one before it has
        // already been thrown.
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
        // The names that need a value. The chain of branches below leans on this set: its
        // --threshold- branch sees just the three roles listed here, and its last branch takes
        // whatever is left. A new option needs an entry here and a branch of its own.
        static const std::set<std::string> kTakingValues = {"--repo",
                                                            "--demo",
                                                            "--bind",
                                                            "--port",
                                                            "--date-format",
                                                            "--write-manifests",
                                                            "--threads",
                                                            "--drain-seconds",
                                                            "--rate-kib",
                                                            "--root-dir",
                                                            "--timestamp-key",
                                                            "--timestamp-hours",
                                                            "--write-root",
                                                            "--root-version",
                                                            "--expires-days",
                                                            "--expires",
                                                            "--threshold-root",
                                                            "--threshold-release",
                                                            "--threshold-timestamp",
                                                            "--key"};
        if (kTakingValues.count(name) == 0) throw UsageError{"unknown option " + name};
        if (!value) {
            if (i + 1 >= argc) throw UsageError{name + ": a value is missing"};
            // The next argument is taken as the value even when it starts with dashes; the
            // increment keeps the loop from reading it again as an option.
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
            // KiB to bytes: 512 becomes 524288. The largest value, 1 << 20 KiB, is 1 GiB a second.
            // Zero is refused because the server takes a rate of 0 as no limit, which is what
            // leaving the option out gives.
            options.server.rateBytesPerSecond =
                static_cast<std::size_t>(ParseNumber(name, *value, 1, 1 << 20)) * 1024;
        } else if (name == "--drain-seconds") {
            options.drainSeconds = ParseNumber(name, *value, 0, 86400);
        } else if (name == "--root-dir") {
            options.rootDir = *value;
        } else if (name == "--timestamp-key") {
            options.timestampKeys.push_back(*value);
        } else if (name == "--timestamp-hours") {
            options.timestampHours = ParseNumber(name, *value, 1, 8760);
        } else if (name == "--write-root") {
            options.writeRoot = *value;
        } else if (name == "--root-version") {
            options.rootVersion = ParseNumber(name, *value, 1, std::numeric_limits<int>::max());
        } else if (name == "--expires-days") {
            options.expiresDays = ParseNumber(name, *value, 1, 36500);
        } else if (name == "--expires") {
            options.expires = ParseUtc(*value);
            if (!options.expires) {
                throw UsageError{name + ": not a time YYYY-MM-DDTHH:MM:SSZ: " + *value};
            }
        } else if (name.starts_with("--threshold-")) {
            // 12 is the length of "--threshold-", so --threshold-release is stored under
            // "release", the same text as kReleaseRole, by which WriteRootFile looks it up.
            options.thresholds[name.substr(12)] = ParseNumber(name, *value, 1, 1000);
        } else if (name == "--key") {
            // Splits at the first "=", so a file name may hold more of them. Without one, role is
            // the whole value and the npos test refuses it; root= is refused for its empty file
            // name.
            const std::size_t equals = value->find('=');
            const std::string role = value->substr(0, equals);
            if (equals == std::string::npos || equals + 1 == value->size() ||
                (role != kRootRole && role != kReleaseRole && role != kTimestampRole)) {
                throw UsageError{"--key: ROLE=FILE, ROLE one of root, release and timestamp: " +
                                 *value};
            }
            options.keys.emplace_back(role, value->substr(equals + 1));
        } else {
            // Only --date-format gets here; every other name in kTakingValues has a branch above.
            options.server.dateFormat = *value;
        }
    }
    const bool rootOptions = options.rootVersion || options.expiresDays || options.expires ||
                             !options.thresholds.empty() || !options.keys.empty();
    // Writing a root touches no repository, so it is settled first and returns before the checks
    // that ask for one.
    if (options.writeRoot) {
        if (options.repo || options.demo || options.writeManifests || options.requireSigned ||
            options.rootDir || !options.timestampKeys.empty() || options.timestampHours) {
            throw UsageError{
                "--write-root writes a root and exits: it takes only --root-version, "
                "--expires-days or --expires, --threshold-root, --threshold-release, "
                "--threshold-timestamp and --key"};
        }
        if (!options.rootVersion) throw UsageError{"--write-root needs --root-version"};
        // Equal means both or neither was given. WriteRootFile relies on exactly one being set.
        if (options.expiresDays.has_value() == options.expires.has_value()) {
            throw UsageError{"--write-root needs one of --expires-days and --expires"};
        }
        return options;
    }
    if (rootOptions) {
        throw UsageError{
            "--root-version, --expires-days, --expires, --threshold-root, --threshold-release, "
            "--threshold-timestamp and --key go with --write-root"};
    }
    if (options.timestampHours && options.timestampKeys.empty()) {
        throw UsageError{"--timestamp-hours goes with --timestamp-key"};
    }
    // --timestamp-hours needs no mention: the check above ties it to a key, and a key is refused
    // here. --demo is allowed, since main writes the sample repository before the manifests.
    if (options.writeManifests && (options.repo || options.requireSigned || options.rootDir ||
                                   !options.timestampKeys.empty())) {
        throw UsageError{
            "--write-manifests writes and exits: it takes no --repo, --require-signed, "
            "--root-dir or --timestamp-key"};
    }
    if (!options.repo && !options.demo && !options.writeManifests) {
        throw UsageError{"--repo or --demo is required"};
    }
    // Tries the pattern on a sample date, so that one giving no text ends the start with a usage
    // error instead of leaving dates empty in the answers.
    if (FormatUpdateDate(UpdateDate{2024, 1, 31, 23, 59, 58}, options.server.dateFormat).empty()) {
        throw UsageError{"--date-format: the pattern gives no text"};
    }
    return options;
}

void Warn(const std::string& line) { std::cerr << "talvik-update-server: " << line << std::endl; }

// Standard output carries only the signing commands, one a line, so a script can run them.
int WriteManifestsOf(const std::string& root) {
    // The scan is told to ignore manifests because this run is about to write them.
    const Repository repository = Repository::Scan(root, Warn, Repository::Manifests::Ignore);
    std::size_t toSign = 0;
    for (const WrittenManifest& written : WriteManifests(repository, root)) {
        for (const fs::path& signature : written.removedSignatures) {
            Warn("removed the signature of the earlier manifest: " + signature.string());
        }
        Warn((written.changed ? "written: " : "unchanged: ") + written.path.string() +
             (written.isSigned ? " (signed)" : ""));
        // Of three manifests with one signed already, two commands go to standard output, and the
        // closing line on standard error says to sign 2. The "written" and "unchanged" lines also
        // go to standard error, away from a script reading the commands.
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

// Standard output stays empty: the root goes to its file, and what to do with it to standard
// error.
int WriteRootFile(const Options& options) {
    const fs::path path = *options.writeRoot;
    RootMetadata root;
    root.version = *options.rootVersion;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // ParseOptions has made sure that one of the two is set, so the dereference of expiresDays is
    // reached only when it holds a value.
    root.expires =
        options.expires ? *options.expires : now + std::chrono::days(*options.expiresDays);
    // An expiry equal to the current second counts as passed. Only --expires can end up here, as
    // --expires-days is at least 1.
    if (root.expires <= now) {
        throw std::runtime_error("--expires: " + FormatUtc(root.expires) +
                                 " has passed: stations would refuse the root at once");
    }
    // The default of 1 holds for a role without any --key too. Its threshold is then above its 0
    // keys and WriteRoot refuses the root, so each of the three roles needs at least one key.
    const auto threshold = [&](const std::string& role) {
        const auto it = options.thresholds.find(role);
        return it == options.thresholds.end() ? 1 : it->second;
    };
    root.thresholdRoot = threshold(kRootRole);
    root.thresholdRelease = threshold(kReleaseRole);
    root.thresholdTimestamp = threshold(kTimestampRole);
    for (const auto& [role, file] : options.keys) {
        std::ifstream in(file, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        // A file that cannot be opened leaves the stream failed without eof, which this test tells
        // apart from a file read to its end.
        if (!in && !in.eof()) throw std::runtime_error(file + ": cannot be read");
        std::string error;
        const std::vector<talvik::MinisignKey> keys = talvik::ReadTrustedKeys(text, error);
        // ReadTrustedKeys can return several keys, but ROLE=FILE stands for one: with two in a
        // file it would be unclear which was meant.
        if (keys.size() != 1 || !error.empty()) {
            throw std::runtime_error(file +
                                     ": not a minisign public-key file with exactly one key");
        }
        const talvik::MinisignKey& key = keys[0];
        // Rebuilds the key line from the parsed key instead of copying it from the file, so
        // comments and spacing of the file stay out of the root. "Ed", the 8-byte id and the
        // 32-byte key make 42 bytes, which is 56 base64 characters without padding.
        std::string bytes = "Ed";
        bytes.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
        bytes.append(reinterpret_cast<const char*>(key.publicKey.data()), key.publicKey.size());
        root.keys.push_back({role, Base64(bytes), key});
    }
    std::string text;
    try {
        // WriteRoot checks thresholds, repeated lines and ids, and puts the keys in order, so
        // --key may come in any order. It runs before the file is touched: a refused root leaves
        // nothing on disk.
        text = WriteRoot(root);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error("cannot write root " + std::to_string(root.version) + ": " +
                                 e.what());
    }
    std::error_code error;
    // symlink_status does not follow links, so a link that points nowhere counts as existing and
    // is not written through. A path whose status cannot be determined has another type than
    // not_found and is refused as well.
    if (fs::symlink_status(path, error).type() != fs::file_type::not_found) {
        throw std::runtime_error(path.string() +
                                 ": exists; a root must not change once signed: remove the file "
                                 "to write it anew");
    }
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closed before the test because buffered bytes may reach the disk only now; a full disk
        // would otherwise go unnoticed.
        out.close();
        if (!out) throw std::runtime_error(path.string() + ": cannot be written");
    }
    const std::string number = std::to_string(root.version);
    // Only a warning, as the file can still be renamed. Root 2 written to new.root is a good root,
    // but RootChain looks for 2.root.
    if (path.filename() != number + ".root") {
        Warn("the server reads root " + number + " from " + number + ".root in its --root-dir");
    }
    Warn("written: " + path.string() + " (root " + number + ", expires " + FormatUtc(root.expires) +
         ")");
    Warn("sign it on the signing machine once per root key, each signature in a file of its own:");
    // The -x name follows the layout RootChain reads: for 2.root the signatures are
    // 2.root.1.minisig, 2.root.2.minisig and so on.
    Warn("    minisign -S -s <secret key> -m " + path.string() + " -x " + path.string() +
         ".<K>.minisig -t 'talvik root " + number + "'    (K = 1, 2, ...)");
    // Root 1 has no root before it to sign for it, so stations get it by installation. A later
    // root needs signatures by the thresholds of both its own keys and those of its predecessor.
    if (root.version == 1) {
        Warn(
            "root 1 goes to the stations as trustedUpdateRoot as it is; the server serves the "
            "roots after it");
    } else {
        Warn("stations take it when " + std::to_string(root.thresholdRoot) +
             " of its own root keys and as many root keys of root " +
             std::to_string(root.version - 1) + " as that root asks for have signed it");
    }
    return 0;
}

// The roots and the timestamp signer the options ask for; throws when they cannot be served.
TrustMetadata ReadTrust(const Options& options, const Repository& repository,
                        const std::string& root) {
    TrustMetadata trust;
    if (options.rootDir) {
        // The roots come first because both later checks use the newest one: its release keys for
        // the manifests' signatures and its timestamp keys for the keys given.
        trust.roots = std::make_shared<RootChain>(RootChain::Read(*options.rootDir, Warn));
        const ServedRoot& newest = trust.roots->Newest();
        CheckReleaseSignatures(repository, root, newest.metadata, options.requireSigned, Warn);
        Warn("serving roots 1 to " + std::to_string(newest.version) + " from " + *options.rootDir +
             "; the newest expires " + FormatUtc(newest.metadata.expires));
    }
    // Without keys the trust holds the roots alone, or nothing when --root-dir is missing too. The
    // plain case without either gets no warning.
    if (options.timestampKeys.empty()) {
        if (options.rootDir) {
            Warn(
                "no --timestamp-key: stations in root mode refuse every version answer, which "
                "carries no timestamp");
        }
        return trust;
    }
    std::vector<MinisignSecretKey> keys;
    std::set<std::string> ids;
    for (const std::string& file : options.timestampKeys) {
        keys.push_back(MinisignSecretKey::ReadFile(file));
        // Compared by key id, so the same key under two file names is caught. It is checked here
        // because RequireTimestampKeys runs only with roots, and it counts a repeated key once
        // without refusing it.
        if (!ids.insert(keys.back().PublicKey().IdText()).second) {
            throw std::runtime_error(file + ": key " + keys.back().PublicKey().IdText() +
                                     " is given twice as --timestamp-key");
        }
    }
    // Has to come before the keys are moved into the signer below. Without roots there is no list
    // to hold the keys against, and they are used as given.
    if (trust.roots) RequireTimestampKeys(*trust.roots, keys, options.timestampKeys);
    // The constructor signs the first timestamp at once, so a key or repository that does not
    // serve fails the start, not a request. The signer copies the update's number and the
    // manifest's hash and keeps no reference to the repository, which main moves into the server
    // afterwards. The empty clock selects the system clock.
    trust.timestamps = std::make_shared<TimestampSigner>(
        std::move(keys), repository, std::chrono::hours(options.timestampHours.value_or(24)),
        TimestampSigner::Clock{}, Warn);
    return trust;
}

}  // namespace

// Returns 2 for a wrong command line, 1 for an error during the work and 0 otherwise. After the
// options come the process settings, then either one of the writing runs, which return at once, or
// the server: scan, signature checks, trust, start, wait for a signal, drain.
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
        // Raising the soft limit up to the hard one needs no privilege. A failure is ignored: the
        // server then runs with the limit it had.
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    try {
        // Comes first so that the runs below find the folder written: --demo DIR with
        // --write-manifests DIR makes a sample repository and its manifests in one call.
        if (options.demo) {
            WriteDemoRepository(*options.demo);
            Warn("demo repository written to " + *options.demo);
        }
        if (options.writeManifests) return WriteManifestsOf(*options.writeManifests);
        if (options.writeRoot) return WriteRootFile(options);
        // With both options given, the demo is written but --repo is served. ParseOptions has made
        // sure that one of them is set.
        const std::string root = options.repo ? *options.repo : *options.demo;
        Repository repository = Repository::Scan(root, Warn);
        if (options.requireSigned) RequireSigned(repository, root);
        // Must run while repository still holds its updates, before the move into the server
        // below.
        options.server.trust = ReadTrust(options, repository, root);
        Warn("serving " + std::to_string(repository.Updates().size()) + " updates from " + root);

        UpdateServer server(std::move(repository), options.server);
        const int port = server.Start(options.bind, options.port);
        // With --port 0 this line is how a caller learns the port. std::endl flushes it, since
        // output to a pipe would otherwise sit in the buffer while the process waits below.
        std::cout << "listening on " << options.bind << ":" << port << std::endl;

        int received = 0;
        // A signal that came during the start has stayed pending because of the mask, and sigwait
        // takes it at once.
        sigwait(&stopSignals, &received);
        Warn(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM") +
             ": new requests are refused");
        // The signals stay blocked, so another SIGTERM during this wait does not cut it short.
        // With 0 seconds there is no wait, and answers still being sent end at their next piece.
        const int underWay = server.Drain(std::chrono::seconds(options.drainSeconds));
        Warn("stopped; " + std::to_string(underWay) + " answer(s) were under way");
    } catch (const std::exception& e) {
        Warn(e.what());
        return 1;
    }
    return 0;
}
