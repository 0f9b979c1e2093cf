// The install path end to end. The reference server (a child process) serves one archive, and in
// the same run three contenders install it over an older file, each run in a fresh process
// started from this executable, so that every figure is a first installation after start (cold)
// and every peak of memory is the run's own:
//   - the client: its real reader thread and strategy ("download the last update") over an
//     installation with version 1 recorded, so that every run keeps the file it replaces in a
//     backup and appends its lines to a journal of the same length;
//   - the bare sequential pipeline: receive the whole answer, parse it, MD5 of the text, decode,
//     extract from memory with the client's extraction, one step after another;
//   - the streaming baseline: libcurl, libcrypto and libarchive alone, receiving, hashing and
//     decoding (with the client's decoder) on one thread and extracting on a second one through
//     a small pool of blocks.
// The contenders take turns. Before each run the older file, the settings, the journal and the
// backups are put back, flushed to disk, and where the benchmark runs as root the page cache is
// dropped, so that the old file and the programs are read from the disk. Each process times its
// installation itself, from the first request to the files in place, so its start and the
// loading of its libraries are left out alike; the client's time also holds its small version
// exchange before the file.
//
//   bench_pipeline               sizes 100 and 400, 100 over a nearly equal file, --many, --idle 60
//   bench_pipeline [--runs N] [--near-equal] SIZE_MB...
//                                archives of about SIZE_MB (a file of twice that, half of it
//                                text, below 2 GiB); N runs of each contender (5); with
//                                --near-equal the older file is the new one but for its last
//                                4 KiB, so that the client's comparison of the two reads both
//   bench_pipeline --runs 1 2048 a 2 GiB archive (a file of random bytes just below 2 GiB):
//                                minutes, and 6 GiB of memory in the server
//   bench_pipeline --many        120 small files of a full version
//   bench_pipeline --idle [seconds]  CPU used by an idle reader thread

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "UpdateServer.h"
#include "audit/Backup.h"
#include "audit/Journal.h"
#include "engine/UpdateReadThread.h"
#include "install/ZipArchive.h"
#include "platform/DateTime.h"
#include "platform/HttpClient.h"
#include "platform/MainThread.h"
#include "protocol/HexPayload.h"
#include "protocol/JsonAnswer.h"
#include "protocol/Messages.h"
#include "strategies/Strategy.h"

using namespace talvik;

using namespace bench;

namespace {

// Plays the main thread until `done` holds.
void Serve(const std::function<bool()>& done) {
    while (!MainThread::WaitUntil(done, std::chrono::milliseconds(1))) {
    }
}

updateSettingStruct ClientSettings(int port, const fs::path& install) {
    updateSettingStruct settings;
    settings.ip = "127.0.0.1";
    settings.port = port;
    settings.pathUpdating = install.string();
    settings.typeUpdate = 0;
    // A scheduled time that has just passed: the schedule stays quiet until tomorrow.
    const TDateTime now = Now();
    settings.WhenUpdateTime = TimeOf(now - 1.0 / 1440);
    return settings;
}

// One run of catalogue entry `entry` to its end; the seconds it took.
double ClientRun(UpdateReadThread& thread, std::size_t entry) {
    CreatorStrategy& creator = *strategyCatalogue[entry];
    const auto t0 = Clock::now();
    StartRun(creator, thread);
    Serve([&] { return creator.strategy && creator.strategy->IsIdle(); });
    return Seconds(Clock::now() - t0);
}

std::string_view AsText(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---------------------------------------------------------------------------------------------
// The streaming baseline.

// Equal blocks handed from the receiving thread to the extracting one; the receiver waits when
// all are full, the extractor when all are empty.
class BlockPool {
  public:
    struct Block {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
    };

    BlockPool(std::size_t blocks, std::size_t blockBytes) : blockBytes_(blockBytes), all_(blocks) {
        for (Block& b : all_) {
            b.data = std::make_unique_for_overwrite<std::uint8_t[]>(blockBytes);
            empty_.push_back(&b);
        }
    }
    std::size_t BlockBytes() const { return blockBytes_; }

    // Null once the extractor has gone.
    Block* TakeEmpty() {
        std::unique_lock lock(mutex_);
        Wait(lock, receiverWaited_, [this] { return extractorGone_ || !empty_.empty(); });
        if (extractorGone_) return nullptr;
        Block* b = empty_.front();
        empty_.pop_front();
        b->size = 0;
        return b;
    }
    void PutFull(Block* b) {
        std::lock_guard lock(mutex_);
        full_.push_back(b);
        changed_.notify_all();
    }
    // Null once the receiver has ended and every full block has been taken.
    Block* TakeFull() {
        std::unique_lock lock(mutex_);
        Wait(lock, extractorWaited_, [this] { return receiverDone_ || !full_.empty(); });
        if (full_.empty()) return nullptr;
        Block* b = full_.front();
        full_.pop_front();
        return b;
    }
    void GiveBack(Block* b) {
        std::lock_guard lock(mutex_);
        empty_.push_back(b);
        changed_.notify_all();
    }
    void ReceiverDone() {
        std::lock_guard lock(mutex_);
        receiverDone_ = true;
        changed_.notify_all();
    }
    void ExtractorGone() {
        std::lock_guard lock(mutex_);
        extractorGone_ = true;
        changed_.notify_all();
    }
    // Seconds each side spent waiting for the other: where the slower stream is.
    double ReceiverWaited() const { return Seconds(receiverWaited_); }
    double ExtractorWaited() const { return Seconds(extractorWaited_); }

  private:
    template <class Ready>
    void Wait(std::unique_lock<std::mutex>& lock, Clock::duration& waited, Ready ready) {
        if (ready()) return;
        const auto start = Clock::now();
        changed_.wait(lock, ready);
        waited += Clock::now() - start;
    }

    const std::size_t blockBytes_;
    std::vector<Block> all_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block*> empty_, full_;
    bool receiverDone_ = false, extractorGone_ = false;
    Clock::duration receiverWaited_{}, extractorWaited_{};
};

// Reads the zip archive out of the pool's blocks and stages each file in a temporary beside its
// destination, flushed; the caller renames them once the answer has passed its check.
class StreamExtractor {
  public:
    struct Staged {
        fs::path temporary, destination;
    };

    StreamExtractor(BlockPool& pool, fs::path root) : pool_(pool), root_(std::move(root)) {}
    ~StreamExtractor() {
        for (const Staged& s : staged_) ::unlink(s.temporary.c_str());
    }

    void Run() {
        try {
            Extract();
        } catch (const std::exception& e) {
            error_ = e.what();
        }
        if (!error_.empty()) pool_.ExtractorGone();
        // Whatever the archive left unread is drained, so the receiver never waits on a full pool.
        while (BlockPool::Block* b = pool_.TakeFull()) pool_.GiveBack(b);
    }
    const std::string& Error() const { return error_; }

    // Puts the staged files in place and flushes their directories.
    bool Commit() {
        std::vector<fs::path> directories;
        for (Staged& s : staged_) {
            if (::rename(s.temporary.c_str(), s.destination.c_str()) != 0) return false;
            s.temporary.clear();
            directories.push_back(s.destination.parent_path());
        }
        for (const fs::path& d : directories) {
            const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || ::fsync(fd) != 0) return false;
            ::close(fd);
        }
        staged_.clear();
        return true;
    }

  private:
    struct ReadFree {
        void operator()(archive* a) const { archive_read_free(a); }
    };

    static la_ssize_t Read(archive*, void* self, const void** buffer) {
        auto& me = *static_cast<StreamExtractor*>(self);
        // libarchive is done with a block once it asks for the next one.
        if (me.current_ != nullptr) me.pool_.GiveBack(me.current_);
        me.current_ = me.pool_.TakeFull();
        if (me.current_ == nullptr) return 0;
        *buffer = me.current_->data.get();
        return static_cast<la_ssize_t>(me.current_->size);
    }

    void Extract() {
        std::unique_ptr<archive, ReadFree> reader(archive_read_new());
        auto fail = [&](const std::string& what) {
            const char* text = archive_error_string(reader.get());
            throw std::runtime_error(what + ": " + (text ? text : "?"));
        };
        archive_read_support_format_zip_streamable(reader.get());
        if (archive_read_open(reader.get(), this, nullptr, Read, nullptr) != ARCHIVE_OK) {
            fail("not a zip archive");
        }
        archive_entry* entry = nullptr;
        for (int r; (r = archive_read_next_header(reader.get(), &entry)) != ARCHIVE_EOF;) {
            if (r != ARCHIVE_OK) fail("damaged archive");
            if (archive_entry_filetype(entry) != AE_IFREG) continue;
            const std::string name = archive_entry_pathname(entry);
            if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) {
                throw std::runtime_error("entry outside the directory: " + name);
            }
            const fs::path destination = root_ / name;
            fs::create_directories(destination.parent_path());
            std::string temporary = (destination.parent_path() / ".bench-tmp-XXXXXX").string();
            const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot create a temporary for " + name);
            staged_.push_back({temporary, destination});
            for (;;) {
                const void* data = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                r = archive_read_data_block(reader.get(), &data, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK) {
                    ::close(fd);
                    fail("cannot read " + name);
                }
                for (const char* p = static_cast<const char*>(data); size > 0;) {
                    const ssize_t n = ::write(fd, p, size);
                    if (n <= 0) {
                        ::close(fd);
                        throw std::runtime_error("cannot write " + name);
                    }
                    p += n;
                    size -= static_cast<std::size_t>(n);
                }
            }
            if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
                throw std::runtime_error("cannot flush " + name);
            }
        }
    }

    BlockPool& pool_;
    const fs::path root_;
    BlockPool::Block* current_ = nullptr;
    std::vector<Staged> staged_;
    std::string error_;
};

// Takes the answer as curl hands it over. The "FILE" text is hashed and decoded into the pool's
// blocks as it arrives; everything before and after it is kept as text.
//
// Naive on purpose: "FILE" is the first `"FILE":"` in the answer, and its text ends at the next
// quote. That holds for the reference server, which writes no blanks and puts "FILE" last; a
// reader of any server's answer must follow the JSON structure, as the client does.
class StreamReceiver {
  public:
    StreamReceiver(BlockPool& pool) : pool_(pool), md5_(EVP_MD_CTX_new()) {
        EVP_DigestInit_ex(md5_.get(), EVP_md5(), nullptr);
    }

    static std::size_t OnData(char* data, std::size_t size, std::size_t n, void* self) {
        auto& me = *static_cast<StreamReceiver*>(self);
        // Anything but the whole piece makes curl end the exchange.
        return me.Take(data, size * n) ? size * n : 0;
    }

    // Hands the last, partly filled block over; false when the answer was not as expected.
    bool End() {
        if (block_ != nullptr && block_->size > 0) pool_.PutFull(block_);
        block_ = nullptr;
        pool_.ReceiverDone();
        return where_ == kAfter && !bad_;
    }

    // The MD5 of the "FILE" text matches "MD5_PACK".
    bool Verified() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(md5_.get(), digest, &length);
        std::string sum;
        for (unsigned i = 0; i < length; ++i) {
            sum += "0123456789ABCDEF"[digest[i] >> 4];
            sum += "0123456789ABCDEF"[digest[i] & 15];
        }
        static constexpr std::string_view kMd5Pack = "\"MD5_PACK\":\"";
        for (const std::string* text : {&before_, &after_}) {
            const std::size_t at = text->find(kMd5Pack);
            if (at == std::string::npos) continue;
            std::string given = text->substr(at + kMd5Pack.size(), sum.size());
            for (char& c : given)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return given == sum;
        }
        return false;
    }

  private:
    static constexpr std::string_view kFileMember = "\"FILE\":\"";
    static constexpr std::size_t kMostSmallText = 1 << 20;

    bool Take(const char* data, std::size_t size) {
        switch (where_) {
            case kBefore: {
                const std::size_t searchFrom =
                    before_.size() >= kFileMember.size() ? before_.size() - kFileMember.size() : 0;
                before_.append(data, size);
                const std::size_t at = before_.find(kFileMember, searchFrom);
                if (at == std::string::npos) return before_.size() <= kMostSmallText;
                const std::string rest = before_.substr(at + kFileMember.size());
                before_.resize(at);
                where_ = kFile;
                return Hex(rest.data(), rest.size());
            }
            case kFile:
                return Hex(data, size);
            case kAfter:
                after_.append(data, size);
                return after_.size() <= kMostSmallText;
        }
        return false;
    }

    bool Hex(const char* data, std::size_t size) {
        const char* quote = static_cast<const char*>(std::memchr(data, '"', size));
        const std::size_t length = quote ? static_cast<std::size_t>(quote - data) : size;
        EVP_DigestUpdate(md5_.get(), data, length);
        if (!Decode(data, length)) return false;
        if (quote == nullptr) return true;
        where_ = kAfter;
        if (hasHalf_) bad_ = true;
        after_.append(quote + 1, size - length - 1);
        return true;
    }

    // The client's own decoder, so that the client's time over this one's is what the client
    // adds, not a faster or slower way to read hexadecimal digits.
    bool Decode(const char* p, std::size_t length) {
        if (length > 0 && hasHalf_) {
            const char pair[2] = {half_, *p};
            std::uint8_t byte = 0;
            if (DecodeHexPairs(pair, 1, &byte) == 0 || !Put(byte)) return false;
            hasHalf_ = false;
            ++p;
            --length;
        }
        while (length >= 2) {
            if (block_ == nullptr || block_->size == pool_.BlockBytes()) {
                if (block_ != nullptr) pool_.PutFull(block_);
                block_ = pool_.TakeEmpty();
                if (block_ == nullptr) return false;
            }
            const std::size_t pairs = std::min(length / 2, pool_.BlockBytes() - block_->size);
            if (DecodeHexPairs(p, pairs, block_->data.get() + block_->size) < pairs) {
                bad_ = true;
                return false;
            }
            block_->size += pairs;
            p += 2 * pairs;
            length -= 2 * pairs;
        }
        if (length == 1) {
            if (!IsHexDigit(*p)) return false;
            half_ = *p;
            hasHalf_ = true;
        }
        return true;
    }

    bool Put(std::uint8_t byte) {
        if (block_ == nullptr || block_->size == pool_.BlockBytes()) {
            if (block_ != nullptr) pool_.PutFull(block_);
            block_ = pool_.TakeEmpty();
            if (block_ == nullptr) return false;
        }
        block_->data[block_->size++] = byte;
        return true;
    }

    struct Md5Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    enum Where { kBefore, kFile, kAfter };

    BlockPool& pool_;
    std::unique_ptr<EVP_MD_CTX, Md5Free> md5_;
    Where where_ = kBefore;
    std::string before_, after_;
    BlockPool::Block* block_ = nullptr;
    char half_ = 0;
    bool hasHalf_ = false;
    bool bad_ = false;
};

// ---------------------------------------------------------------------------------------------
// One run of one contender, in its own fresh process. It prints one line: "RESULT", whether the
// file was installed (1 or 0), the seconds of the installation, the growth of the peak resident
// set over the peak before it (MiB), the CPU seconds of all its threads, then figures of its own.

// How much of a nearly equal old file's end differs from the new file.
constexpr std::uint64_t kChangedEnd = 4096;

struct Target {
    fs::path dir;
    int port = 0;
    std::uintmax_t fileBytes = 0;
    fs::path Install() const { return dir / "install"; }
    fs::path Installed() const { return dir / "install/bin/big.bin"; }
    std::string Ini() const { return (dir / "settingUpdateClient.ini").string(); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/update/"; }
    // By its size and its end, where a nearly equal old file differs from it.
    bool HoldsTheNewFile() const {
        std::error_code error;
        if (fs::file_size(Installed(), error) != fileBytes || error) return false;
        auto tail = [this](const fs::path& path) {
            const std::uint64_t size = std::min(kChangedEnd, std::uint64_t{fileBytes});
            std::string bytes(size, '\0');
            std::ifstream in(path, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(fileBytes - size));
            in.read(bytes.data(), static_cast<std::streamsize>(size));
            return in ? bytes : std::string();
        };
        const std::string installed = tail(Installed());
        return !installed.empty() && installed == tail(dir / "repo/2/files/bin/big.bin");
    }
};

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Where the installation starts: the process's peak resident set and CPU time so far.
struct Idle {
    double peakMiB = PeakResidentMiB();
    double cpuSeconds = CpuSeconds();
    // Later peaks are those of the installation alone.
    Idle() {
        if (!ResetPeakResident()) std::fprintf(stderr, "cannot reset the peak resident set\n");
    }
};

void PrintResult(bool installed, double seconds, const Idle& idle,
                 const std::vector<double>& own = {}) {
    std::printf("RESULT %d %.6f %.3f %.6f", installed ? 1 : 0, seconds,
                PeakResidentMiB() - idle.peakMiB, CpuSeconds() - idle.cpuSeconds);
    for (double v : own) std::printf(" %.6f", v);
    std::printf("\n");
}

int MeasureClient(const Target& target) {
    SetSettingFilePathForTesting(target.Ini());
    updateSettingStruct settings = ClientSettings(target.port, target.Install());
    UpdateReadThread thread(false, nullptr, settings, scheduledRun);
    // Its start (the trusted keys, the schedule's run and its journal line) is over once it
    // first rests, and is left out as the other contenders' starts are.
    Serve([&] { return thread.SleepsBegun() > 0; });
    const Idle idle;
    const double seconds = ClientRun(thread, 3);
    const bool installed = ReadIdVersion(target.Ini()) == 2 && target.HoldsTheNewFile();
    PrintResult(installed, seconds, idle);
    thread.Terminate();
    thread.WaitFor();
    return 0;
}

int MeasureBare(const Target& target) {
    HttpClient http;
    const Idle idle;
    bool installed = false;
    const auto t0 = Clock::now();
    auto t1 = t0, t2 = t0, t3 = t0;
    try {
        Bytes answer;
        http.Post(target.Url(), LargeArchiveSetup::kFileRequest, answer,
                  JsonAnswer::RequiredPadding());
        JsonAnswer parsed;
        parsed.Parse(AsText(answer), answer.capacity() - answer.size());
        const std::string_view hex = parsed.Root()->Get("FILE")->Text();
        t1 = Clock::now();
        const bool verified = Md5OfText(hex) == std::string(parsed.Root()->Get("MD5_PACK")->Text());
        t2 = Clock::now();
        const Bytes archive = DecodeHexPayload(hex);
        t3 = Clock::now();
        installed = verified && ZipArchive::ExtractAll(archive.data(), archive.size(),
                                                       target.Install() / "bin");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bare sequential pipeline: %s\n", e.what());
    }
    const auto t4 = Clock::now();
    installed = installed && target.HoldsTheNewFile();
    PrintResult(installed, Seconds(t4 - t0), idle,
                {Seconds(t1 - t0), Seconds(t2 - t1), Seconds(t3 - t2), Seconds(t4 - t3)});
    return 0;
}

int MeasureStreaming(const Target& target) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string url = target.Url();
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, LargeArchiveSetup::kFileRequest);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, StreamReceiver::OnData);
    // curl's largest receive buffer instead of its 16 KiB: a fifth less time for a large answer
    // on two cores, fewer hand-overs between the server and this thread.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L << 10);
    const Idle idle;

    const auto t0 = Clock::now();
    constexpr std::size_t kBlocks = 8, kBlockBytes = 1 << 20;
    BlockPool pool(kBlocks, kBlockBytes);
    StreamReceiver receiver(pool);
    StreamExtractor extractor(pool, target.Install() / "bin");
    std::thread extracting([&] { extractor.Run(); });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receiver);
    const CURLcode result = curl_easy_perform(curl);
    const bool received = receiver.End() && result == CURLE_OK;
    extracting.join();
    bool installed = false;
    if (!received) {
        std::fprintf(stderr, "streaming baseline: %s\n",
                     result == CURLE_OK ? "unexpected answer" : curl_easy_strerror(result));
    } else if (!extractor.Error().empty()) {
        std::fprintf(stderr, "streaming baseline: %s\n", extractor.Error().c_str());
    } else if (!receiver.Verified()) {
        std::fprintf(stderr, "streaming baseline: MD5 mismatch\n");
    } else {
        installed = extractor.Commit();
    }
    const double seconds = Seconds(Clock::now() - t0);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    installed = installed && target.HoldsTheNewFile();
    PrintResult(installed, seconds, idle, {pool.ReceiverWaited(), pool.ExtractorWaited()});
    return 0;
}

int Measure(const std::vector<std::string>& args) {
    if (args.size() != 4) return 2;
    Target target;
    target.dir = args[1];
    target.port = std::atoi(args[2].c_str());
    target.fileBytes = std::strtoull(args[3].c_str(), nullptr, 10);
    if (args[0] == "client") return MeasureClient(target);
    if (args[0] == "bare") return MeasureBare(target);
    if (args[0] == "streaming") return MeasureStreaming(target);
    return 2;
}

// The reference server with room for the largest archive's text in its cache: the executable
// keeps 1 GiB, and a larger archive would be packed again for every request, inside the
// figures. Runs until it is killed.
int ServeWithRoom(const fs::path& repo) {
    ::signal(SIGPIPE, SIG_IGN);
    ServerOptions options;
    options.cacheBytes = std::size_t{8} << 30;
    options.log = [](const std::string&) {};
    UpdateServer server(Repository::Scan(repo), options);
    const int port = server.Start("127.0.0.1", 0);
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    for (;;) ::pause();
}

// ---------------------------------------------------------------------------------------------
// The state each run starts from.

// An installation with version 1 installed and recorded: the settings say 1, the journal ends
// with its record, and no backup of version 2 is left by an earlier run. Every run of the client
// then keeps the file it replaces and appends its lines to a journal of the same length, as the
// first installation of version 2 does; a backup found in place would cost it nothing.
class RecordedVersion1 {
  public:
    explicit RecordedVersion1(const fs::path& dir)
        : ini_((dir / "settingUpdateClient.ini").string()),
          journal_(JournalBeside(ini_)),
          saved_((dir / "journal-at-version-1").string()),
          backups_(BackupDirectoryBeside(ini_)) {
        const Journal journal(journal_);
        journal.Append(JournalLine("run").Text("strategy", kStrategy).Number("from", 0));
        journal.Append(
            JournalLine("record").Text("strategy", kStrategy).Number("from", 0).Number("to", 1));
        VersionBackup(backups_, 1).Keep({});
        fs::copy_file(journal_, saved_);
        lines_ = ReadJournal(journal_).entries.size();
    }

    std::size_t JournalLines() const { return lines_; }

    void Restore() const {
        WriteIdVersion(ini_, 1);
        fs::copy_file(saved_, journal_, fs::copy_options::overwrite_existing);
        fs::remove_all(fs::path(backups_) / "2");
    }

    // Throws unless the client's run, which installed the file at `installed`, kept the file it
    // replaced there, `replaced`, and appended its lines.
    void CheckPaid(const fs::path& installed, const struct stat& replaced) const {
        auto fail = [](const std::string& what) {
            throw std::runtime_error("the client installed without paying its way: " + what);
        };
        const JournalCheck check = CheckJournal(journal_);
        if (!check.intact) {
            fail("the journal breaks at line " + std::to_string(check.firstBadLine) + ": " +
                 check.reason);
        }
        const std::vector<JournalEntry> entries = ReadJournal(journal_).entries;
        // The thread's start begins the schedule's run, whose request waits for its time, and
        // only then is the installation started, which appends three lines.
        std::string appended;
        for (std::size_t i = std::min(lines_, entries.size()); i < entries.size(); ++i) {
            const bool installation = entries[i].Get("strategy") == kStrategy;
            appended += " " + std::string(installation ? "" : "other ") + entries[i].Event();
        }
        if (appended != " other run run file record outcome") {
            fail("the journal of " + std::to_string(lines_) + " lines has" +
                 (appended.empty() ? " nothing" : appended) +
                 " appended, not the schedule's run, then the installation's run, file, record "
                 "and outcome");
        }
        if (entries[entries.size() - 3].Get("result") != "Успешно обновлено") {
            fail("the journal does not say the file was updated");
        }
        if (entries[entries.size() - 2].Get("to") != "2") {
            fail("the journal does not record version 2");
        }
        const std::vector<BackedUpFile> kept = VersionBackup(backups_, 2).Read();
        if (kept.size() != 1 || !kept[0].existed || !fs::equivalent(kept[0].path, installed)) {
            fail("the backup of version 2 does not keep the replaced file alone");
        }
        // A link to the very file this run replaced, not one an earlier run left.
        struct stat backup {};
        if (::stat(kept[0].kept.c_str(), &backup) != 0 || backup.st_ino != replaced.st_ino ||
            backup.st_dev != replaced.st_dev) {
            fail("the backup of version 2 is not the file this run replaced");
        }
    }

  private:
    // The name of catalogue entry 3, which every run of the client starts.
    static constexpr const char* kStrategy = "Загрузить последнее обновление";

    std::string ini_, journal_, saved_, backups_;
    std::size_t lines_ = 0;
};

// A fresh process alone is cold only in name: the old file, copied just before, and the
// programs' own pages would still be read from memory. Only root may drop them.
bool DropPageCache() {
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "1\n";
    drop.flush();
    return static_cast<bool>(drop);
}

// Makes the older file the new one but for its last 4 KiB: comparing the two then reads almost
// all of both, where an old file that differs at its first byte costs the comparison nothing.
void OldEqualButNearItsEnd(const LargeArchiveSetup& setup) {
    fs::copy_file(setup.repo / "2/files/bin/big.bin", setup.old,
                  fs::copy_options::overwrite_existing);
    const std::uint64_t tail = std::min(kChangedEnd, setup.fileBytes);
    std::fstream file(setup.old, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(setup.fileBytes - tail));
    // Neither the text nor, with any likelihood, 4 KiB of the random part is all tildes.
    const std::string changed(tail, '~');
    file.write(changed.data(), static_cast<std::streamsize>(changed.size()));
    if (!file.flush()) {
        std::fprintf(stderr, "cannot write %s\n", setup.old.c_str());
        std::exit(1);
    }
}

// ---------------------------------------------------------------------------------------------
// The table.

struct Contender {
    Contender(const char* k, const char* l) : kind(k), label(l) {}
    const char* kind;
    const char* label;
    std::vector<double> seconds, growthMiB, cpuSeconds;
    std::vector<std::vector<double>> own;
    int failed = 0;
};

// False when the run did not install the file.
bool Record(Contender& c, const FreshRun& run) {
    std::istringstream in(
        run.output.substr(std::min(run.output.rfind("RESULT"), run.output.size())));
    std::string word;
    int installed = 0;
    double seconds = 0, growth = 0, cpu = 0;
    if (!run.succeeded || !(in >> word >> installed >> seconds >> growth >> cpu) ||
        installed != 1) {
        ++c.failed;
        return false;
    }
    c.seconds.push_back(seconds);
    c.growthMiB.push_back(growth);
    c.cpuSeconds.push_back(cpu);
    std::vector<double> own;
    for (double v; in >> v;) own.push_back(v);
    c.own.push_back(own);
    return true;
}

double Largest(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// "median (min–max)", each number with `digits` decimals.
std::string Spread(const std::vector<double>& v, int digits) {
    if (v.empty()) return "-";
    const auto [least, most] = std::minmax_element(v.begin(), v.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.*f (%.*f–%.*f)", digits, Median(v), digits, *least, digits,
                  *most);
    return text;
}

// `text` and blanks up to `width` characters: printf counts the dash's three bytes as three.
std::string Pad(std::string text, std::size_t width) {
    const auto characters =
        static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    if (characters < width) text.append(width - characters, ' ');
    return text;
}

// The median of the contenders' own figure `i`.
double OwnMedian(const Contender& c, std::size_t i) {
    std::vector<double> v;
    for (const auto& own : c.own) {
        if (i < own.size()) v.push_back(own[i]);
    }
    return Median(v);
}

// The ratio of the medians against its target, with the ratio of each round's two runs (they
// ran one after the other) to show how far a single pair may stray.
void PrintRatio(const char* label, const Contender& a, const Contender& b, double target,
                const char* against) {
    if (a.seconds.empty() || b.seconds.empty() || a.failed || b.failed) {
        std::printf("  %-22s   (not measured: a contender failed)\n", label);
        return;
    }
    std::vector<double> rounds;
    for (std::size_t r = 0; r < a.seconds.size() && r < b.seconds.size(); ++r) {
        rounds.push_back(a.seconds[r] / b.seconds[r]);
    }
    const auto [least, most] = std::minmax_element(rounds.begin(), rounds.end());
    const double median = Median(a.seconds) / Median(b.seconds);
    std::printf(
        "  %-22s %6.2fx of the medians (per round %.2f–%.2fx, first runs %.2fx)   target <= "
        "%.2fx %s%s\n",
        label, median, *least, *most, rounds.front(), target, against,
        median <= target ? "" : "   MISSED");
}

constexpr double kMostGrowthMiB = 32;

struct Row {
    std::size_t megabytes;
    bool nearEqual;  // the older file equal to the new one but near its end
};

// Returns the client's largest memory growth, or a negative number when it failed.
double LargeArchive(const Row& row, const fs::path& dir, int runs) {
    const LargeArchiveSetup setup(dir, row.megabytes);
    if (row.nearEqual) OldEqualButNearItsEnd(setup);
    const RecordedVersion1 state(dir);
    ServerProcess server(setup.repo, {"/proc/self/exe", "--serve", setup.repo.string()});
    LargeArchiveSetup::LetTheServerPack(server);

    std::array<Contender, 3> contenders{
        {{"client", "client"}, {"streaming", "streaming baseline"}, {"bare", "bare sequential"}}};
    int drops = 0, paid = 0;
    for (int r = 0; r < runs; ++r) {
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            Contender& c = contenders[(k + static_cast<std::size_t>(r)) % contenders.size()];
            setup.RestoreOld();
            state.Restore();
            // Also keeps the copy's dirty pages from being written out during the run.
            if (DropPageCache()) ++drops;
            struct stat replaced {};
            ::stat(setup.Installed().c_str(), &replaced);
            const FreshRun run =
                RunFresh({"--measure", c.kind, dir.string(), std::to_string(server.port),
                          std::to_string(setup.fileBytes)});
            if (!Record(c, run)) {
                std::fprintf(stderr, "%s: run %d did not install the file\n", c.label, r + 1);
            } else if (&c == &contenders[0]) {
                state.CheckPaid(setup.Installed(), replaced);
                ++paid;
            }
        }
    }

    const Contender& client = contenders[0];
    const Contender& streaming = contenders[1];
    const Contender& bare = contenders[2];
    const std::uint64_t textBytes =
        setup.fileBytes - std::min(std::uint64_t{row.megabytes} << 20, setup.fileBytes);
    const std::string old =
        row.nearEqual ? "equal to it but for its last " + std::to_string(kChangedEnd >> 10) + " KiB"
                      : "that differs at its first byte";
    std::printf(
        "\n%zu MB archive (a file of %llu bytes, %.0f MiB of them text) over an older file %s: "
        "%d runs of each contender taking turns, every run a fresh process (cold), the first "
        "counted\n",
        row.megabytes, static_cast<unsigned long long>(setup.fileBytes),
        static_cast<double>(textBytes) / (1 << 20), old.c_str(), runs);
    const int allRuns = runs * static_cast<int>(contenders.size());
    if (drops == allRuns) {
        std::printf(
            "  page cache: dropped before every run (sync, then /proc/sys/vm/drop_caches)\n");
    } else {
        std::printf(
            "  page cache: NOT dropped before %d of %d runs (only root may): the old file and the "
            "programs were read from memory, not from the disk\n",
            allRuns - drops, allRuns);
    }
    std::printf("  %-20s %s%-8s%s%s %s\n", "", Pad("seconds", 26).c_str(), "",
                Pad("CPU seconds", 24).c_str(), Pad("memory growth, MiB", 20).c_str(),
                "seconds of each run in order");
    std::printf("  %-20s %s%-8s%s%s\n", "", Pad("median (min–max)", 26).c_str(), "first",
                Pad("median (min–max)", 24).c_str(), "median (min–max)");
    for (const Contender& c : contenders) {
        if (c.seconds.empty()) {
            std::printf("  %-20s failed in every run\n", c.label);
            continue;
        }
        std::printf("  %-20s %s%-8.3f%s%s", c.label, Pad(Spread(c.seconds, 3), 26).c_str(),
                    c.seconds.front(), Pad(Spread(c.cpuSeconds, 3), 24).c_str(),
                    Pad(Spread(c.growthMiB, 0), 20).c_str());
        for (double v : c.seconds) std::printf(" %.3f", v);
        std::printf("%s\n", c.failed ? "   (some runs failed)" : "");
    }
    PrintRatio("client / streaming", client, streaming, 1.15,
               "the streaming baseline (the same decoder)");
    PrintRatio("client / bare", client, bare, 0.45, "the bare pipeline");
    if (!client.seconds.empty()) {
        const double growth = Largest(client.growthMiB);
        std::printf("  %-22s %6.0f MiB, the largest of the runs   target <= %.0f MiB%s\n",
                    "client memory growth", growth, kMostGrowthMiB,
                    growth <= kMostGrowthMiB ? "" : "   MISSED");
        std::printf(
            "  %-22s paid in %d of %d runs: each kept the replaced file in a backup of version 2 "
            "and appended \"run\", \"file\", \"record\" and \"outcome\" to a journal of %zu lines, "
            "the same in "
            "every run   target: a backup and journal lines paid in every run%s\n",
            "client backup, journal", paid, runs, state.JournalLines() + 1,
            paid == runs ? "" : "   MISSED");
    }
    if (!bare.own.empty()) {
        std::printf(
            "  bare sequential, median seconds: receive and parse %.3f, MD5 of the text %.3f, "
            "decode %.3f, extract and flush %.3f\n",
            OwnMedian(bare, 0), OwnMedian(bare, 1), OwnMedian(bare, 2), OwnMedian(bare, 3));
    }
    if (!streaming.own.empty()) {
        std::printf(
            "  streaming baseline, median seconds waited: receiver for an empty block %.3f, "
            "extractor for a full one %.3f\n",
            OwnMedian(streaming, 0), OwnMedian(streaming, 1));
    }
    std::fflush(stdout);
    return client.failed || client.seconds.empty() ? -1 : Largest(client.growthMiB);
}

// ---------------------------------------------------------------------------------------------

void ManyFiles(const fs::path& dir) {
    constexpr int kFiles = 120;
    const fs::path repo = dir / "repo";
    const fs::path install = dir / "install";
    const fs::path ini = dir / "settingUpdateClient.ini";
    WriteMeta(repo / "1");
    for (int i = 1; i <= kFiles; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "1/files/bin/module%03d.dll", i);
        fs::create_directories((repo / name).parent_path());
        std::ofstream(repo / name) << std::string(2048, static_cast<char>('a' + i % 26));
    }
    fs::create_directories(install);
    ServerProcess server(repo);

    // The exchanges alone, as the client makes them: one kind 4 and 120 kind 5 requests.
    const ChildResult exchanges = InChild([&] {
        HttpClient http;
        Bytes answer;
        std::vector<double> runs;
        for (int r = 0; r < 5; ++r) {
            const auto t0 = Clock::now();
            http.Post(server.Url(), R"({"requestKey":"4","GetLastVersion":"1"})", answer, 64);
            for (int i = 1; i <= kFiles; ++i) {
                http.Post(server.Url(),
                          R"({"requestKey":"5","idVersion":"1","IndexFile":")" + std::to_string(i) +
                              "\"}",
                          answer, 64);
            }
            runs.push_back(Seconds(Clock::now() - t0));
        }
        return runs;
    });
    const ChildResult client = InChild([&] {
        SetSettingFilePathForTesting(ini.string());
        updateSettingStruct settings = ClientSettings(server.port, install);
        UpdateReadThread thread(false, nullptr, settings, scheduledRun);
        std::vector<double> runs;
        for (int r = 0; r < 5; ++r) {
            fs::remove_all(install / "bin");
            WriteIdVersion(ini.string(), 0);
            runs.push_back(ClientRun(thread, 2));
        }
        thread.Terminate();
        thread.WaitFor();
        return runs;
    });
    const double total = Median(client.values);
    const double bare = Median(exchanges.values);
    std::printf(
        "many files: full version of %d files: client %.3f s, the exchanges alone %.3f s,"
        " overhead %.1f ms per file (target <= 10 ms; a 500 ms pass sleep would cost "
        ">= 500 ms); medians of 5 runs in one process each (warm after the first)\n",
        kFiles, total, bare, (total - bare) * 1000 / kFiles);
}

void Idle(int seconds, const fs::path& dir) {
    const fs::path ini = dir / "settingUpdateClient.ini";
    const ChildResult idle = InChild([&] {
        SetSettingFilePathForTesting(ini.string());
        updateSettingStruct settings = ClientSettings(9, dir);
        UpdateReadThread thread(false, nullptr, settings, scheduledRun);
        Serve([] { return true; });
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        // Block like an event loop: wake only for the thread's hand-overs, not on a timer.
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < until) {
            MainThread::WaitUntil(
                [&] { return Clock::now() >= until; },
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
        }
        getrusage(RUSAGE_SELF, &after);
        auto cpu = [](const rusage& u) {
            return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        };
        thread.Terminate();
        thread.WaitFor();
        return std::vector<double>{cpu(after) - cpu(before)};
    });
    std::printf(
        "idle: a running reader thread with nothing to do used %.3f s of CPU in %d s ="
        " %.3f %% of a core (target < 0.1 %%; includes this process's main thread,"
        " which serves the thread's hand-overs)\n",
        idle.values.at(0), seconds, idle.values.at(0) * 100 / seconds);
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: bench_pipeline [--runs N] [--near-equal] SIZE_MB... | --many | --idle "
                 "[SECONDS]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--measure") {
        return Measure({args.begin() + 1, args.end()});
    }
    if (args.size() == 2 && args[0] == "--serve") return ServeWithRoom(args[1]);

    const fs::path dir = fs::temp_directory_path() / ("talvik-bench-" + std::to_string(getpid()));
    RemoveAtExit(dir);
    auto fresh = [&](const std::string& name) {
        const fs::path d = dir / name;
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    };
    const bool all = args.empty();
    try {
        if (!args.empty() && args[0] == "--many") {
            ManyFiles(fresh("many"));
        } else if (!args.empty() && args[0] == "--idle") {
            Idle(args.size() > 1 ? std::atoi(args[1].c_str()) : 60, fresh("idle"));
        } else {
            int runs = 5;
            bool nearEqual = false;
            std::vector<Row> rows;
            for (std::size_t i = 0; i < args.size(); ++i) {
                if (args[i] == "--runs" && i + 1 < args.size()) {
                    runs = std::atoi(args[++i].c_str());
                    if (runs < 1) Usage();
                } else if (args[i] == "--near-equal") {
                    nearEqual = true;
                } else if (args[i][0] >= '1' && args[i][0] <= '9') {
                    rows.push_back({std::strtoul(args[i].c_str(), nullptr, 10), false});
                } else {
                    Usage();
                }
            }
            for (Row& row : rows) row.nearEqual = nearEqual;
            if (rows.empty()) rows = {{100, nearEqual}, {400, nearEqual}};
            if (all) rows.push_back({100, true});
            std::vector<std::pair<std::size_t, double>> growth;
            for (const Row& row : rows) {
                const std::string name = "large-" + std::to_string(row.megabytes);
                const double miB = LargeArchive(row, fresh(name), runs);
                if (!row.nearEqual) growth.emplace_back(row.megabytes, miB);
                fs::remove_all(dir / name);
            }
            if (growth.size() > 1) {
                std::printf("\nclient memory growth by archive size (largest of the runs):");
                for (const auto& [mb, miB] : growth) {
                    if (miB < 0) {
                        std::printf("  %zu MB: failed", mb);
                    } else {
                        std::printf("  %zu MB: %.0f MiB", mb, miB);
                    }
                }
                std::printf("   target: <= %.0f MiB at every size, not growing with it\n\n",
                            kMostGrowthMiB);
            }
        }
        if (all) {
            ManyFiles(fresh("many"));
            Idle(60, fresh("idle"));
        }
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "bench_pipeline: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
