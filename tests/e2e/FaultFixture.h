// A run of the real engine against a server that misbehaves, with an installation that must come
// out of it untouched: the helpers every fault test shares.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "StrategyRunFixture.h"
#include "audit/Backup.h"
#include "audit/Journal.h"
#include "install/ZipArchive.h"
#include "platform/Bytes.h"
#include "protocol/HexPayload.h"

namespace talvik {

// Every entry below a directory: files with their contents, directories and links marked, so two
// snapshots differ when anything was written, created, removed or left behind.
inline std::map<std::string, std::string> Snapshot(const fs::path& top, const fs::path& skip = {}) {
    std::map<std::string, std::string> entries;
    if (!fs::exists(top)) return entries;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        if (!skip.empty() && it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string name = fs::relative(it->path(), top).string();
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            entries[name] = "<link> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            entries[name] = "<dir>";
        } else {
            struct stat info {};
            ::lstat(it->path().c_str(), &info);
            entries[name] = ReadFile(it->path()) + "<links " + std::to_string(info.st_nlink) + ">";
        }
    }
    return entries;
}

inline std::string Hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// A file answer of kind 3 for `nameApp` ("\" separated) whose "FILE" is `fileText`, with the
// transport sum made over that text as it is, so the answer passes the MD5_PACK check.
inline std::string FileAnswerText(const std::string& nameApp, const std::string& fileText,
                                  const std::string& installedMd5 = "0") {
    std::string wire = nameApp;
    std::replace(wire.begin(), wire.end(), '\\', '^');
    return R"({"answerKey":"3","nameApp":")" + wire + R"(","MD5_PACK":")" + Md5OfText(fileText) +
           R"(","MD5":")" + installedMd5 + R"(","FILE":")" + fileText + R"("})";
}

inline void ReplaceAnswer(Answer& answer, std::string text, int status = 200) {
    answer.status = status;
    answer.text = std::move(text);
    answer.file.reset();
    answer.tail.clear();
}

// An installation of version 41 beside a directory that no fault may reach.
class FaultTest : public StrategyRunTest {
  protected:
    void SetUp() override {
        StrategyRunTest::SetUp();
        // Below the output of the test's compression bomb, which the disk would take.
        savedZipLimits = ZipArchive::DefaultLimits();
        ZipArchive::DefaultLimits().maxTotalBytes = std::uint64_t{512} << 20;
        fs::create_directories(outside());
        WriteFile(outside() / "x", "victim");
        AddUpdate(41, {{"a.dll", "A41"}, {"bin/b.dll", "B41"}});
        AddUpdate(42, {{"a.dll", "A42"}, {"bin/b.dll", "B42"}});
        WriteFile(install() / "a.dll", "A41");
        WriteFile(install() / "bin/b.dll", "B41");
        SetInstalledVersion(41);
    }

    void TearDown() override {
        ZipArchive::DefaultLimits() = savedZipLimits;
        StrategyRunTest::TearDown();
    }

    fs::path outside() const { return root / "outside"; }

    void TakeSnapshots() {
        installedBefore = Snapshot(install());
        outsideBefore = Snapshot(root, install());
    }
    // The installation directory is byte for byte as it was, except `changed` (path -> content),
    // and nothing beside it was touched.
    void ExpectUntouched(const std::map<std::string, std::string>& changed = {}) {
        std::map<std::string, std::string> expected = installedBefore;
        for (const auto& [path, contents] : changed) expected[path] = contents + "<links 1>";
        EXPECT_EQ(Snapshot(install()), expected);
        // The settings file may have been rewritten with the same id_version; the check of the
        // version is the caller's. The journal, the backups and the commit record are the
        // installation's own.
        const auto ours = [this](std::map<std::string, std::string> files) {
            files.erase(ini().filename().string());
            files.erase(kJournalFileName);
            files.erase("update.lock");
            // A commit record stays while its version could not be written.
            std::erase_if(files, [](const auto& file) {
                return file.first.starts_with(kBackupDirectoryName) ||
                       file.first.ends_with(".commit");
            });
            return files;
        };
        auto outsideNow = ours(Snapshot(root, install()));
        auto outsideThen = ours(outsideBefore);
        EXPECT_EQ(outsideNow, outsideThen);
    }

    // The log of the latest run, from its start line on, without time stamps.
    std::vector<std::string> RunLog() const {
        const auto texts = window.LogTexts();
        auto start = std::find_if(texts.rbegin(), texts.rend(), [](const std::string& t) {
            return t.rfind("Старт запроса: ", 0) == 0;
        });
        if (start == texts.rend()) return {};
        return {std::prev(start.base()), texts.end()};
    }

    // Starts the thread and waits for its own start lines, so they never fall inside a run's log.
    void StartThreadAndWait() {
        StartThread();
        ASSERT_TRUE(DrainUntil(
            [&] { return !TextsStartingWith("Старт запроса по расписанию: ").empty(); }));
    }

    // The thread survived the fault: it is running and a fresh request is answered.
    void ExpectThreadServes() {
        ASSERT_FALSE(thread->Finished());
        window.SetHeading("", false);
        ASSERT_TRUE(RunToEnd(kLastVersionInfo));
        EXPECT_EQ(window.heading, "Доступно обновление:");
        EXPECT_FALSE(thread->Finished());
    }

    std::map<std::string, std::string> installedBefore;
    ZipLimits savedZipLimits;
    std::map<std::string, std::string> outsideBefore;
};

inline const std::string kLastUpdateName = "Загрузить последнее обновление";
inline const std::string kStartLastUpdate = "Старт запроса: " + kLastUpdateName;
inline const std::string kEndLastUpdate = "Запрос завершён: " + kLastUpdateName;
inline const std::string kVersionRequest = R"({"requestKey":"1","GetLastVersion":"1"})";

// An expected log line that ends in "…" stands for any line that begins with the rest (a reason
// may hold sizes that depend on the machine). Returns `actual` with such lines cut to match, so a
// comparison with `expected` shows every other difference in full.
inline std::vector<std::string> CutLikeExpected(std::vector<std::string> actual,
                                                const std::vector<std::string>& expected) {
    const std::string ellipsis = "…";
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        const std::string& want = expected[i];
        if (!want.ends_with(ellipsis)) continue;
        const std::string prefix = want.substr(0, want.size() - ellipsis.size());
        if (actual[i].starts_with(prefix)) actual[i] = want;
    }
    return actual;
}

}  // namespace talvik
