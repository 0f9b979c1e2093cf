/*
 * Generates a sample repository of three numbered updates, each with a "meta" file and a "files"
 * tree. WriteDemoRepository first makes sure the directory may be used, then clears the updates of
 * an earlier run and writes everything anew through Write. The contents come from literals and
 * seeded generators, so each run gives the same files.
 */
#include "DemoRepository.h"

#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "Repository.h"

namespace fs = std::filesystem;

namespace {

// Its presence alone identifies a demo directory; the text inside is not read.
constexpr char kMarker[] = ".talvik-demo-repository";

// The stream is checked after closing because buffered data may fail only when flushed, for
// example on a full disk. A failed open shows up here as well.
void Write(const fs::path& path, std::string_view contents) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) throw RepositoryError(path.string() + ": cannot be written");
}

// Program files look like programs: bytes that do not compress to nothing. A fixed seed keeps
// them, and their sums, the same in every demo.
std::string Binary(std::string_view header, std::size_t size, unsigned seed) {
    // The header counts towards the size: "MZ Talvik 1.0" is 13 bytes, so 98,291 random ones
    // follow to make 96 KiB. The C++ standard fixes the output of mt19937, so a seed gives the
    // same bytes on every platform.
    std::string data(header);
    std::mt19937 random(seed);
    while (data.size() < size) data += static_cast<char>(random() & 0xFF);
    return data;
}

struct DemoFile {
    int update;
    std::string_view path;
    std::string contents;
};

}  // namespace

void WriteDemoRepository(const fs::path& directory) {
    std::error_code error;
    // is_empty returns false on an error, so a directory that cannot be listed counts as not empty
    // and needs the marker.
    if (fs::exists(directory, error) && !fs::is_empty(directory, error) &&
        !fs::exists(directory / kMarker, error)) {
        throw RepositoryError(directory.string() +
                              ": not empty and not a demo repository; choose another directory");
    }
    fs::create_directories(directory);
    // Files left from an earlier demo would otherwise stay among the new ones. Anything else in
    // the directory is kept.
    for (const char* update : {"1", "2", "3"}) fs::remove_all(directory / update);
    // Written before the updates, so a directory left half filled by an interrupted run is still
    // accepted next time.
    Write(directory / kMarker, "Written by talvik-update-server --demo.\n");

    Write(directory / "1" / "meta",
          "date=2024-02-05 09:30:00\n"
          "description=Первая поставка: исполняемый модуль, драйвер OPC и справка\n");
    Write(directory / "2" / "meta",
          "date=2024-03-12 14:05:00\n"
          "description=Исправлена ошибка связи с контроллером\n");
    Write(directory / "3" / "meta",
          "# \\n in a description is a line break\n"
          "date=2024-04-20 11:00:00\n"
          "description=Новый модуль отчётов\\nОбновлены исполняемый модуль и справка\n");

    const DemoFile files[] = {
        {1, "bin/talvik.exe", Binary("MZ Talvik 1.0", 96 * 1024, 1)},
        {1, "bin/plugins/opc.dll", Binary("MZ OPC 1.0", 32 * 1024, 2)},
        {1, "config/readme.txt",
         "SCADA «Тальвик» 1.0\nРуководство оператора находится в каталоге doc.\n"},
        {2, "bin/plugins/opc.dll", Binary("MZ OPC 1.1", 33 * 1024, 3)},
        // Large enough that the window shows it on its way at the demo's pace.
        {3, "bin/talvik.exe", Binary("MZ Talvik 1.2", 3 * 1024 * 1024, 4)},
        {3, "bin/plugins/reports.dll", Binary("MZ Reports 1.0", 24 * 1024, 5)},
        {3, "config/readme.txt",
         "SCADA «Тальвик» 1.2\nРуководство оператора находится в каталоге doc.\n"
         "Отчёты открываются из меню «Отчёты».\n"},
    };
    for (const DemoFile& file : files) {
        // The second entry, for example, goes to 1/files/bin/plugins/opc.dll, and Write creates
        // the folders.
        Write(directory / std::to_string(file.update) / "files" / file.path, file.contents);
    }
}
