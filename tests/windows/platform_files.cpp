// The rule for the library's own files, on the system's files as scripts/test-windows laid them out under the folder
// that the argument names: `trusted` that only this user may write, `shared` that anyone may, each with a file of
// another user's, and `shared\ours` with a second name.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace {

using kx::platform::file_use;
namespace fs = std::filesystem;

int failures = 0;

void check(bool holds, const char* what, int line) {
    if (holds) return;
    std::fprintf(stderr, "line %d: failed: %s\n", line, what);
    ++failures;
}

#define CHECK(condition) check((condition), #condition, __LINE__)

std::string read_all(const kx::platform::own_file& file) {
    std::string text(4096, '\0');
    text.resize(file.read(text));
    return text;
}

/// What is at `path`, read as the library reads a cache; empty when it may not be.
std::string contents(const fs::path& path) {
    return read_all(kx::platform::open_own_file(path, file_use::read).file);
}

std::string refusal(const fs::path& path, file_use use) {
    return kx::platform::open_own_file(path, use).refusal;
}

void judges_by_directory_and_owner(const fs::path& root) {
    constexpr std::string_view others = "another user's file in a shared directory";
    // Another user's file is read in a directory that only this user may change, and never used in a shared one.
    CHECK(contents(root / "trusted" / "theirs") == "theirs\n");
    CHECK(refusal(root / "shared" / "theirs", file_use::read) == others);
    CHECK(refusal(root / "shared" / "theirs", file_use::append) == others);
    // This user's file there with a second name is read, and not written.
    CHECK(contents(root / "shared" / "ours") == "ours\n");
    CHECK(refusal(root / "shared" / "ours", file_use::append) == others);
    // What this user makes in a shared directory is his, and stays usable.
    for (int time = 0; time < 2; ++time) {
        const kx::platform::opened_file made =
            kx::platform::open_own_file(root / "shared" / "made.log", file_use::append);
        CHECK(made.refusal.empty() && made.file.write("line\n"));
    }
    CHECK(contents(root / "shared" / "made.log") == "line\nline\n");
    // A directory of another user's in a shared one is shared itself.
    CHECK(refusal(root / "shared" / "their-directory" / "theirs", file_use::read) == others);
    CHECK(kx::platform::open_own_directory(root / "shared" / "their-directory").refusal.empty());
}

void takes_paths_as_the_system_does(const fs::path& root) {
    CHECK(::SetCurrentDirectoryW((root / "work").c_str()));
    const kx::platform::opened_file relative = kx::platform::open_own_file("relative.log", file_use::append);
    CHECK(relative.refusal.empty() && relative.file.write("relative\n"));
    for (const fs::path& same :
         {fs::path(".\\relative.log"), fs::path("..\\work\\relative.log"), fs::path("missing\\..\\relative.log"),
          root / "work" / "relative.log", fs::path(root.native() + L"/work/./relative.log"),
          fs::path(L"\\\\?\\" + root.native() + L"\\work\\relative.log")}) {
        CHECK(contents(same) == "relative\n");
    }
    // A name that the system would end at its NUL, a device, and a directory.
    CHECK(refusal(fs::path(std::wstring(L"relative.log\0x", 14)), file_use::read) == "a name with a NUL in it");
    CHECK(!refusal("NUL", file_use::append).empty());
    CHECK(refusal(root / "work", file_use::append) == "not a regular file");
    // A file to read that is missing, or whose directory is, is no refusal; a file to write is made only in a
    // directory that is there.
    for (const fs::path& missing : {root / "work" / "missing", root / "missing" / "missing"}) {
        const kx::platform::opened_file opened = kx::platform::open_own_file(missing, file_use::read);
        CHECK(!opened.file.is_open() && opened.refusal.empty());
    }
    CHECK(refusal(root / "missing" / "missing", file_use::append) == "could not be opened: error 2");
}

/// What a cache and a log do in their directory, all through its handle.
void works_in_a_held_directory(const fs::path& root) {
    CHECK(::SetCurrentDirectoryW(root.c_str()));
    const kx::platform::opened_directory work = kx::platform::open_own_directory("work");
    CHECK(work.refusal.empty());
    work.directory.make_directory(L"\x416");
    const kx::platform::opened_directory opened = kx::platform::open_own_directory(L"work\\\x416");
    const kx::platform::own_directory& place = opened.directory;
    CHECK(opened.refusal.empty() && place.is_open());
    place.make_directory("below");

    // A new file takes the cache's name in one step, in its place when it has one.
    for (const std::string_view text : {"first", "second"}) {
        const kx::platform::opened_file fresh = place.open(".fresh", file_use::create);
        CHECK(fresh.file.write(text));
        CHECK(!place.open(".fresh", file_use::create).file.is_open());
        CHECK(place.replace(".fresh", "cache.txt"));
        CHECK(!place.holds(".fresh") && place.holds("cache.txt"));
        CHECK(read_all(place.open("cache.txt", file_use::read).file) == text);
    }
    CHECK(place.list(100) == std::vector<fs::path>{"cache.txt"});

    // A log cut short goes on at its new end.
    const kx::platform::opened_file log = place.open("p2p.log", file_use::append);
    CHECK(log.file.write("0123456789") && log.file.truncate(4) && log.file.size() == 4);
    CHECK(log.file.write("x") && read_all(place.open("p2p.log", file_use::read).file) == "0123x");
    CHECK(place.list(100).size() == 2 && place.list(1).size() <= 1);

    // A name goes only while it names the file at hand, and then it really goes, even through a handle that only reads,
    // once that is closed too.
    {
        const kx::platform::opened_file cache = place.open("cache.txt", file_use::read);
        CHECK(place.names("cache.txt", cache.file) && !place.names("p2p.log", cache.file));
        place.remove("p2p.log", cache.file);
        place.remove("cache.txt", cache.file);
    }
    CHECK(place.holds("p2p.log"));
    CHECK(!place.holds("cache.txt"));
    CHECK(contents(root / "work" / L"\x416" / "cache.txt").empty());

    // What others must not see.
    for (int time = 0; time < 2; ++time) {
        const kx::platform::opened_file keys = place.open("keys", file_use::append_private);
        CHECK(keys.refusal.empty() && keys.file.write("CLIENT_RANDOM 00 00\r\n"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const fs::path root = argv[1];
    judges_by_directory_and_owner(root);
    takes_paths_as_the_system_does(root);
    works_in_a_held_directory(root);
    return failures == 0 ? 0 : 1;
}
