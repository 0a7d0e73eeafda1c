/*
 * Exercises the trash service end to end against a sandboxed home. It covers percent-encoding of
 * paths, writing and parsing of info files, and the bounded read of info files. It also covers
 * moving items to a trash, listing them, restoring them and purging them. Items are named by the
 * path of their info file, and restore and purge are driven by an item found again through
 * trash::list_items rather than by the result of move_to_trash. The VolumeTrash fixture repeats
 * the rules on a second file system, creating and removing its own folders around each test.
 */
#include "reclaim/trash_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "reclaim/trash_info.hpp"
#include "support/deep_tree.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::read_all;
using test::Sandbox;
namespace fs = std::filesystem;

// The home trash inside the sandbox home; the tests expect the service to put trashed home files
// under this folder.
fs::path home_trash(const Sandbox& s) {
  return s.path(".local/share/Trash");
}

// Searches a fresh listing for the item with this id, so a test sees what the service reads back
// from disk; empty when no listed item has that id.
std::optional<TrashItem> listed(const std::string& id) {
  for (auto& item : trash::list_items())
    if (item.id == id) return item;
  return std::nullopt;
}

// Formats a time as the local wall-clock text that info files carry, with no zone suffix, so
// expected texts follow whatever TZ is set.
std::string local_date(std::time_t when) {
  struct tm local {};
  ::localtime_r(&when, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  return buffer;
}

TEST(TrashEncoding, RoundTripsAwkwardNames) {
  for (std::string name :
       {"plain.gguf", "with space.bin", "100% done.gguf", "naïve – ü.safetensors", "a+b=c&d?e#f",
        "tab\tnew\nline", "\xff\xfe raw bytes", "/a/b c/d"}) {
    const std::string encoded = trash::percent_encode(name);
    // Every encoded byte must be printable ASCII above the space; where char is signed, bytes from
    // 0x80 up are negative and fail the first test, so raw UTF-8 and high bytes count as
    // unencoded.
    EXPECT_TRUE(std::ranges::none_of(encoded, [](char c) { return c <= ' ' || c >= 0x7f; }))
        << encoded;
    // Decoding must give back the exact bytes, including control characters, invalid UTF-8 and
    // slashes.
    EXPECT_EQ(trash::percent_decode(encoded), name) << encoded;
  }
  // Slashes stay literal while the space and the percent sign are escaped; multi-byte characters
  // are escaped byte by byte in uppercase hex, and lowercase hex is still accepted on decode.
  EXPECT_EQ(trash::percent_encode("/h/a b%c"), "/h/a%20b%25c");
  EXPECT_EQ(trash::percent_encode("ü"), "%C3%BC");
  EXPECT_EQ(trash::percent_decode("%c3%bc"), "ü");
}

TEST(TrashEncoding, BrokenEscapesAreRejected) {
  // A lone percent, a cut-off escape, non-hex digits and an escape that decodes to a NUL byte all
  // make decoding fail instead of passing bytes through.
  for (const char* text : {"%", "a%2", "%zz", "%2G", "a%00b"})
    EXPECT_FALSE(trash::percent_decode(text)) << text;
}

TEST(TrashInfoFile, WritesHeaderEncodedPathAndLocalDate) {
  // Any fixed timestamp works; the expected date is formatted in the same local zone the writer
  // uses.
  const std::time_t when = 1'700'000'000;
  EXPECT_EQ(
      trash::info_file_text("/h/my models/100%.gguf", when),
      "[Trash Info]\nPath=/h/my%20models/100%25.gguf\nDeletionDate=" + local_date(when) + "\n");
  // A relative path with a non-ASCII character and a space survives a write followed by a parse.
  auto parsed = trash::parse_info_file(trash::info_file_text("dir/ü x", when));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->path, "dir/ü x");
  EXPECT_EQ(parsed->time_deleted, when);
}

TEST(TrashInfoFile, ReadsWhatOtherProgramsWrite) {
  const std::string date = local_date(1'600'000'000);
  std::string compact = date;
  // Dropping the dashes checks that the parser also takes the date part without separators.
  std::erase(compact, '-');
  struct Case {
    std::string text;
    const char* path;
  };
  // The four cases cover CRLF line ends, keys in reverse order, a repeated Path where the first
  // one wins, and an unknown line plus a later group whose keys are ignored.
  for (const auto& [text, path] : {
           Case{"[Trash Info]\r\nPath=/a%20b\r\nDeletionDate=" + date + "\r\n", "/a b"},
           Case{"[Trash Info]\nDeletionDate=" + compact + "\nPath=/x\n", "/x"},
           Case{"[Trash Info]\nPath=/first\nPath=/second\nDeletionDate=" + date, "/first"},
           Case{"[Trash Info]\nJunk\nPath=/p\nDeletionDate=" + date + "\n[Other]\nPath=/q\n", "/p"},
       }) {
    auto parsed = trash::parse_info_file(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->path, path);
    EXPECT_EQ(parsed->time_deleted, 1'600'000'000);
  }
}

// The listing reads each info file with one read: only a small regular
// file, not followed through a link, is read, whole; a pipe never blocks.
TEST(TrashInfoFile, OnlySmallRegularFilesAreReadWhole) {
  Sandbox s;
  const std::string info = trash::info_file_text("/h/m.gguf", 1'700'000'000);
  s.file("info/plain.trashinfo", info);
  // Exactly 64 KiB is still read whole; one byte more and the file is refused, so the cap is
  // inclusive at 65,536 bytes.
  s.file("info/full.trashinfo", std::string(64 * 1024, 'x'));
  s.file("info/over.trashinfo", std::string(64 * 1024 + 1, 'x'));
  // The link, folder, pipe and missing name each give an empty result; names are opened relative
  // to the info folder's descriptor.
  s.link("info/link.trashinfo", s.path("info/plain.trashinfo"));
  s.dir("info/folder.trashinfo");
  ASSERT_EQ(::mkfifo(s.path("info/pipe.trashinfo").c_str(), 0600), 0);
  const int dir = ::open(s.path("info").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const struct {
    const char* name;
    std::optional<std::size_t> size;
  } cases[] = {{"plain.trashinfo", info.size()},   {"full.trashinfo", 64 * 1024},
               {"over.trashinfo", std::nullopt},   {"link.trashinfo", std::nullopt},
               {"folder.trashinfo", std::nullopt}, {"pipe.trashinfo", std::nullopt},
               {"missing.trashinfo", std::nullopt}};
  for (const auto& c : cases) {
    auto read = trash::read_info_at(dir, c.name, nullptr);
    // Mapping a result to its size compares presence and length in one check, so a refused file
    // and a truncated read are told apart.
    EXPECT_EQ(read ? std::optional(read->size()) : std::nullopt, c.size) << c.name;
  }
  // The read returns the file's bytes, not just the right count.
  EXPECT_EQ(trash::read_info_at(dir, "plain.trashinfo", nullptr), info);
  ::close(dir);
}

// Dates are taken in the zone of the moment: a cache of them lasts one
// listing, so the next sees a change of zone.
TEST(TrashInfoFile, ADateCacheLastsOneListing) {
  Sandbox s;
  const std::string text = "[Trash Info]\nPath=/a\nDeletionDate=2024-01-02T03:04:05\n";
  // Each call sets TZ, reloads it with tzset and builds a fresh DeletionDateCache, standing for a
  // new listing; two parses under one cache must agree.
  auto parse_in = [&](const char* zone) {
    s.set_env("TZ", zone);
    ::tzset();
    trash::DeletionDateCache dates;
    auto first = trash::parse_info_file(text);
    auto again = trash::parse_info_file(text);
    EXPECT_TRUE(first && again);
    EXPECT_EQ(first->time_deleted, again->time_deleted);
    return first ? first->time_deleted : 0;
  };
  // Read as UTC the text gives 1,704,164,645 seconds; JST-9 is nine hours ahead, so the same
  // wall-clock time comes 32,400 seconds earlier.
  EXPECT_EQ(parse_in("UTC0"), 1'704'164'645);
  EXPECT_EQ(parse_in("JST-9"), 1'704'164'645 - 9 * 3600);
  // Unsetting TZ and calling tzset again returns later tests to the machine's zone.
  s.set_env("TZ", std::nullopt);
  ::tzset();
}

TEST(TrashInfoFile, MalformedFilesAreRejected) {
  const std::string date = "DeletionDate=2024-01-02T03:04:05\n";
  // Each text breaks one rule: empty input, no header, a blank line before the header, no Path, no
  // date, an empty Path, a broken escape, a date that is not one, month 13, and a header that is
  // not the first group.
  for (const std::string& text : {
           std::string(""),
           "Path=/a\n" + date,
           "\n[Trash Info]\nPath=/a\n" + date,
           "[Trash Info]\n" + date,
           std::string("[Trash Info]\nPath=/a\n"),
           "[Trash Info]\nPath=\n" + date,
           "[Trash Info]\nPath=/a%zz\n" + date,
           std::string("[Trash Info]\nPath=/a\nDeletionDate=yesterday\n"),
           std::string("[Trash Info]\nPath=/a\nDeletionDate=2024-13-02T03:04:05\n"),
           "[Other]\n[Trash Info]\nPath=/a\n" + date,
       })
    EXPECT_FALSE(trash::parse_info_file(text)) << text;
}

TEST(TrashService, FileGoesToHomeTrashWithInfoFileAndComesBack) {
  Sandbox s;
  const auto file = s.file("models/my model 100%.gguf", "weights");
  auto item = trash::move_to_trash(file);
  ASSERT_TRUE(item) << item.error().message;
  // The info file takes the stored name plus .trashinfo, and its full path is the item's id.
  const fs::path info = home_trash(s) / "info/my model 100%.gguf.trashinfo";
  EXPECT_EQ(item->id, info.native());
  EXPECT_EQ(item->original_location(), file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_all(home_trash(s) / "files/my model 100%.gguf"), "weights");
  const std::string content = read_all(info);
  // Path holds the absolute original path, percent-encoded, right after the header.
  EXPECT_TRUE(content.starts_with("[Trash Info]\nPath=" + trash::percent_encode(file.native()) +
                                  "\nDeletionDate="))
      << content;
  EXPECT_NE(content.find("my%20model%20100%25.gguf"), std::string::npos) << content;
  // A trash folder created by the service is private: masked with perms::all it is exactly owner
  // read, write and execute.
  EXPECT_EQ(fs::status(home_trash(s)).permissions() & fs::perms::all, fs::perms::owner_all);

  auto found = listed(item->id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "my model 100%.gguf");
  EXPECT_EQ(found->original_parent, file.parent_path());
  // The deletion time comes from the info file; five seconds of slack covers a slow run.
  EXPECT_LE(std::abs(found->time_deleted - std::time(nullptr)), 5);

  // Restoring moves the file back and deletes its info file, so the item leaves the listing.
  ASSERT_TRUE(trash::restore_item(*found));
  EXPECT_EQ(read_all(file), "weights");
  EXPECT_FALSE(fs::exists(info));
  EXPECT_FALSE(listed(item->id));
}

TEST(TrashService, CollidingNamesGetNumberedVariantsAndNeverReplaceStoredFiles) {
  Sandbox s;
  // A stored file whose info file is gone must survive.
  s.file(".local/share/Trash/files/m.gguf.3", "orphan");
  // Only the info folder exists next to the orphan, so no info file claims m.gguf.3.
  s.dir(".local/share/Trash/info");
  std::vector<std::string> ids;
  // The same name is trashed three times, each from a fresh file at the same place.
  for (const char* content : {"one", "two", "three"}) {
    auto item = trash::move_to_trash(s.file("m.gguf", content));
    ASSERT_TRUE(item) << item.error().message;
    ids.push_back(item->id);
  }
  const fs::path info = home_trash(s) / "info";
  // The first copy keeps the plain name and later ones count up from 2; 3 is skipped because a
  // stored file already has that name even with no info file, so the third lands at 4.
  EXPECT_EQ(ids, (std::vector<std::string>{info / "m.gguf.trashinfo", info / "m.gguf.2.trashinfo",
                                           info / "m.gguf.4.trashinfo"}));
  EXPECT_EQ(read_all(home_trash(s) / "files/m.gguf.3"), "orphan");
  // Skipping 3 leaves no info file there that would adopt the orphan.
  EXPECT_FALSE(fs::exists(info / "m.gguf.3.trashinfo"));
  EXPECT_EQ(read_all(home_trash(s) / "files/m.gguf.4"), "three");
}

TEST(TrashService, LongNamesAreShortenedInTheTrashOnly) {
  Sandbox s;
  // The name is 200 + 2 (ü is two UTF-8 bytes) + 40 + 5 = 247 bytes, a valid file name, but with
  // .trashinfo added it is 257, past the 255-byte limit.
  const std::string name = std::string(200, 'a') + "ü" + std::string(40, 'b') + ".gguf";
  const auto file = s.file(name, "x");
  auto first = trash::move_to_trash(file);
  ASSERT_TRUE(first) << first.error().message;
  // A second file of the same name forces a numbered variant, which also has to fit.
  s.file(name, "y");
  auto second = trash::move_to_trash(file);
  ASSERT_TRUE(second) << second.error().message;
  for (const auto& id : {first->id, second->id}) {
    // Only the names inside the trash are shortened; the listing still reports the full original
    // name read from Path.
    EXPECT_LE(fs::path(id).filename().native().size(), 255u);
    auto item = listed(id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, name);
  }
  // Restoring the second item must bring back its own content, so the two shortened names do not
  // collide.
  ASSERT_TRUE(trash::restore_item(*listed(second->id)));
  EXPECT_EQ(read_all(file), "y");
}

TEST(TrashService, FolderAndLinkAreTrashedAndRestoredWhole) {
  Sandbox s;
  s.file("hub/model/blobs/abc", "blob");
  // The link inside the folder is relative, so it resolves again only if the folder moves whole
  // and the link is kept as a link.
  s.link("hub/model/snapshots/main/w.bin", "../../blobs/abc");
  const auto target = s.file("elsewhere/target.gguf", "target");
  const auto link = s.link("links/model.gguf", target);

  auto folder = trash::move_to_trash(s.path("hub/model"));
  ASSERT_TRUE(folder) << folder.error().message;
  auto linked = trash::move_to_trash(link);
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_FALSE(fs::exists(s.path("hub/model")));
  // A trashed link is stored as the link itself; its target stays where it is.
  EXPECT_TRUE(fs::is_symlink(home_trash(s) / "files/model.gguf"));
  EXPECT_EQ(read_all(target), "target");

  ASSERT_TRUE(trash::restore_item(*listed(folder->id)));
  ASSERT_TRUE(trash::restore_item(*listed(linked->id)));
  EXPECT_EQ(read_all(s.path("hub/model/snapshots/main/w.bin")), "blob");
  // After restore the inner link is still a link and still reaches the blob.
  EXPECT_TRUE(fs::is_symlink(s.path("hub/model/snapshots/main/w.bin")));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), target);
}

TEST(TrashService, RestoreCreatesMissingParents) {
  Sandbox s;
  auto item = trash::move_to_trash(s.file("deep/er/m.bin", "m"));
  ASSERT_TRUE(item);
  // Removing the whole parent chain leaves restore to create deep and deep/er before moving the
  // file back.
  fs::remove_all(s.path("deep"));
  ASSERT_TRUE(trash::restore_item(*listed(item->id)));
  EXPECT_EQ(read_all(s.path("deep/er/m.bin")), "m");
}

TEST(TrashService, RestoreNeverReplacesAnythingNotEvenADanglingLink) {
  Sandbox s;
  const auto file = s.file("m.bin", "kept in trash");
  auto item = trash::move_to_trash(file);
  ASSERT_TRUE(item);
  // The first round blocks the path with a regular file, the second with a link to nothing, which
  // fs::exists would report as absent.
  for (bool dangling : {false, true}) {
    if (dangling)
      s.link("m.bin", s.path("nowhere"));
    else
      s.file("m.bin", "new");
    auto restored = trash::restore_item(*listed(item->id));
    ASSERT_FALSE(restored);
    // The message names the original path exactly, the stored copy stays and the item stays
    // listed.
    EXPECT_EQ(restored.error().message, file.native() + " already exists");
    EXPECT_EQ(fs::is_symlink(file), dangling);
    EXPECT_EQ(read_all(home_trash(s) / "files/m.bin"), "kept in trash");
    EXPECT_TRUE(listed(item->id));
    // Clearing the blocker before the next round keeps the rounds independent.
    fs::remove(file);
  }
}

TEST(TrashService, RestoreFailsWhenTheStoredFileIsMissing) {
  Sandbox s;
  auto item = trash::move_to_trash(s.file("m.bin"));
  ASSERT_TRUE(item);
  // The info file stays, so the item is still listed but has nothing to move back.
  fs::remove(home_trash(s) / "files/m.bin");
  auto restored = trash::restore_item(*listed(item->id));
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().message.find("missing from the trash"), std::string::npos)
      << restored.error().message;
  // Nothing is created at the original place on failure.
  EXPECT_FALSE(fs::exists(s.path("m.bin")));
}

TEST(TrashService, PurgeRemovesStoredTreeThenInfoFile) {
  Sandbox s;
  s.file("m/read-only/w.bin", "w");
  auto item = trash::move_to_trash(s.path("m"));
  ASSERT_TRUE(item);
  // Caches often hold read-only folders; they are still the user's to delete.
  fs::permissions(home_trash(s) / "files/m/read-only",
                  fs::perms::owner_read | fs::perms::owner_exec);
  // The folder now has no write permission, so its entries cannot be unlinked until its mode is
  // changed; the purge must still leave neither the stored tree nor the info file.
  ASSERT_TRUE(trash::purge_item(*listed(item->id)));
  EXPECT_FALSE(fs::exists(home_trash(s) / "files/m"));
  EXPECT_FALSE(fs::exists(item->id));
}

TEST(TrashService, PurgesAFolderTwoThousandLevelsDeepUnderALowDescriptorLimit) {
  Sandbox s;
  // 2000 nested folders, some of them read-only, with a leaf at the bottom.
  auto made = test::make_deep_tree(s.path("deep"), 2000, "leaf");
  ASSERT_TRUE(made);
  ASSERT_GT(made->read_only_folders, 0);
  {
    // With at most 64 open descriptors, the purge cannot keep one descriptor open per level of a
    // 2000-level tree.
    test::DescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    auto item = trash::move_to_trash(s.path("deep"));
    ASSERT_TRUE(item) << item.error().message;
    auto purged = trash::purge_item(*listed(item->id));
    EXPECT_TRUE(purged) << (purged ? "" : purged.error().message);
    EXPECT_FALSE(fs::exists(item->id));
  }
  // symlink_status also counts a dangling link, so nothing at all may remain; the descriptor limit
  // has already been lifted at the end of its scope.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_trash(s) / "files/deep")));
}

TEST(TrashService, PurgeAcceptsAMissingStoredFileButNotAMissingInfoFile) {
  Sandbox s;
  auto item = trash::move_to_trash(s.file("m.bin"));
  ASSERT_TRUE(item);
  // The listed item is copied before its stored file goes, so it can be purged twice.
  auto copy = *listed(item->id);
  fs::remove(home_trash(s) / "files/m.bin");
  // A missing stored file does not stop the purge; the info file is still removed.
  EXPECT_TRUE(trash::purge_item(copy));
  EXPECT_FALSE(fs::exists(item->id));
  auto again = trash::purge_item(copy);
  ASSERT_FALSE(again);
  // The second purge finds no info file and fails, naming it in the message.
  EXPECT_NE(again.error().message.find("info file"), std::string::npos) << again.error().message;
}

TEST(TrashService, ListingSkipsMalformedInfoFiles) {
  Sandbox s;
  auto item = trash::move_to_trash(s.file("good.bin"));
  ASSERT_TRUE(item);
  // Each extra file is off in one way: not an info file, a Path climbing out with .., the wrong
  // extension, and a relative Path that is well formed.
  s.file(".local/share/Trash/info/bad.trashinfo", "not an info file");
  s.file(".local/share/Trash/info/up.trashinfo",
         "[Trash Info]\nPath=../escape\nDeletionDate=2024-01-02T03:04:05\n");
  s.file(".local/share/Trash/info/notes.txt",
         "[Trash Info]\nPath=/x\nDeletionDate=2024-01-02T03:04:05\n");
  s.file(".local/share/Trash/info/relative.trashinfo",
         "[Trash Info]\nPath=rel/m.bin\nDeletionDate=2024-01-02T03:04:05\n");
  std::vector<std::string> locations;
  for (const auto& i : trash::list_items()) {
    // Only items in the sandbox's home trash are kept, so items the listing finds in other trashes
    // do not affect the result.
    if (fs::path(i.id).parent_path() == home_trash(s) / "info")
      locations.push_back(i.original_location().native());
  }
  // Sorting makes the check independent of directory order.
  std::ranges::sort(locations);
  // A relative place in the home trash starts from the folder that holds it.
  EXPECT_EQ(locations,
            (std::vector<std::string>{s.path(".local/share/rel/m.bin"), s.path("good.bin")}));
  // read_item applies the listing's rules to a single id.
  EXPECT_TRUE(trash::read_item(item->id));
  EXPECT_FALSE(trash::read_item((home_trash(s) / "info/bad.trashinfo").native()));
  // An info file outside the user's trash folders is never an item.
  const auto stray =
      s.file("other/info/x.trashinfo", "[Trash Info]\nPath=/x\nDeletionDate=2024-01-02T03:04:05\n");
  EXPECT_FALSE(trash::read_item(stray.native()));
}

TEST(TrashService, KeepsAnExistingDirectorySizesCacheInStep) {
  Sandbox s;
  // No cache file: none is created.
  ASSERT_TRUE(trash::move_to_trash(s.file("first/w.bin", "w")));
  // A move without a directorysizes file leaves it absent.
  EXPECT_FALSE(fs::exists(home_trash(s) / "directorysizes"));

  // Seeding one line makes the cache exist, so the next folder trashed is added to it.
  s.file(".local/share/Trash/directorysizes", "4096 1 other%20folder\n");
  // The zero-length sparse file and the 10,000-byte file give a folder of at least 10,000 bytes.
  s.sparse("my models/w.bin", 0);
  s.file("my models/small.txt", std::string(10000, 'x'));
  auto folder = trash::move_to_trash(s.path("my models"));
  ASSERT_TRUE(folder) << folder.error().message;
  ASSERT_TRUE(trash::move_to_trash(s.file("plain.bin", "p")));  // files are not cached
  const std::string text = read_all(home_trash(s) / "directorysizes");
  struct stat info;
  // The item id is the info file's path, and its mtime is what the cache line must carry.
  ASSERT_EQ(::stat(folder->id.c_str(), &info), 0);
  ASSERT_TRUE(text.starts_with("4096 1 other%20folder\n")) << text;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  char name[64] = {};
  // The seeded line is 22 bytes (4096, 1, other%20folder, two spaces and a newline), so parsing
  // starts at the new line: size, mtime, then the percent-encoded name.
  ASSERT_EQ(std::sscanf(text.c_str() + 22, "%lu %ld %63s", &size, &mtime, name), 3) << text;
  EXPECT_EQ(std::string(name), "my%20models");
  EXPECT_EQ(mtime, info.st_mtim.tv_sec);
  EXPECT_GE(size, 10000u);
  // Two lines in total: the plain file added none.
  EXPECT_EQ(std::ranges::count(text, '\n'), 2) << text;

  ASSERT_TRUE(trash::purge_item(*listed(folder->id)));
  // Purging the folder takes its line out and leaves the seeded one untouched.
  EXPECT_EQ(read_all(home_trash(s) / "directorysizes"), "4096 1 other%20folder\n");
}

// The trash of a second file system lives in its top folder. /dev/shm is
// usually a tmpfs of its own; everything made there is removed again.
class VolumeTrash : public ::testing::Test {
 protected:
  // Each skip comes before anything is created: no /dev/shm folder, /dev/shm on the home's device,
  // /dev/shm not listed as a mount in /proc/self/mounts, or a .Trash already there.
  void SetUp() override {
    struct stat shm, home;
    if (::stat(kVolume, &shm) != 0 || !S_ISDIR(shm.st_mode) || ::stat(s.home().c_str(), &home) != 0)
      GTEST_SKIP() << "no /dev/shm folder on this machine: the volume trash cannot be tested";
    if (shm.st_dev == home.st_dev)
      GTEST_SKIP() << "/dev/shm is on the same file system as the test folder here: "
                      "the volume trash cannot be tested";
    const std::string mounts = read_all("/proc/self/mounts");
    if (mounts.find(" /dev/shm ") == std::string::npos)
      GTEST_SKIP() << "/dev/shm is not a mount point here: the volume trash cannot be tested";
    if (fs::exists(fs::symlink_status(shared_)))
      GTEST_SKIP() << "/dev/shm/.Trash exists on this machine; it is left alone and the "
                      "volume trash rules are not tested";
    // Records whether .Trash-$uid was there before, so TearDown knows whether it may remove the
    // folder whole.
    own_existed_ = fs::exists(fs::symlink_status(own_));
    // mkdtemp replaces the six X with a unique suffix, giving a work folder whose name no other
    // run shares.
    std::string pattern = std::string(kVolume) + "/corvane-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    work_ = pattern;
  }

  void TearDown() override {
    std::error_code ec;
    // work_ is empty when SetUp stopped before mkdtemp; errors go to ec, so cleanup does not
    // throw.
    if (!work_.empty()) fs::remove_all(work_, ec);
    fs::remove_all(shared_, ec);
    if (!own_existed_) {
      fs::remove_all(own_, ec);
    } else {
      // Only what this test put there.
      const std::string prefix = work_.filename().native();
      for (const char* sub : {"files", "info"})
        for (const auto& e : fs::directory_iterator(own_ / sub, ec))
          if (e.path().filename().native().starts_with(prefix)) fs::remove_all(e.path(), ec);
    }
  }

  // A file in the work folder, named so that its trash names are ours alone.
  fs::path make_file(const std::string& name) {
    // The prefix keeps the stored and info names unique per run, which TearDown relies on.
    const fs::path p = work_ / (work_.filename().native() + "-" + name);
    std::ofstream(p) << name;
    return p;
  }

  static constexpr const char* kVolume = "/dev/shm";
  Sandbox s;
  // The numeric user id, which names the volume trash folders.
  const std::string uid_ = std::to_string(::getuid());
  const fs::path shared_ = fs::path(kVolume) / ".Trash";
  const fs::path own_ = fs::path(kVolume) / (".Trash-" + uid_);
  fs::path work_;
  bool own_existed_ = false;
};

TEST_F(VolumeTrash, UsesTheTopFolderTrashWithRelativePathsAndTheStickyRule) {
  // No .Trash: the user's own .Trash-$uid, created private.
  const auto a = make_file("a b.bin");
  auto item = trash::move_to_trash(a);
  ASSERT_TRUE(item) << item.error().message;
  // With no .Trash at the volume top, the item goes to .Trash-$uid there, not to the home trash.
  EXPECT_EQ(fs::path(item->id).parent_path(), own_ / "info");
  EXPECT_EQ(fs::status(own_).permissions() & fs::perms::all, fs::perms::owner_all);
  // Path is written relative to the volume top and percent-encoded, and the listing turns it back
  // into the absolute place.
  const std::string relative = trash::percent_encode(a.lexically_relative(kVolume).native());
  EXPECT_NE(read_all(item->id).find("\nPath=" + relative + "\n"), std::string::npos)
      << read_all(item->id);
  EXPECT_FALSE(fs::exists(s.path(".local/share/Trash/files") / a.filename()));
  auto found = listed(item->id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->original_location(), a);
  ASSERT_TRUE(trash::restore_item(*found));
  EXPECT_EQ(read_all(a), "a b.bin");

  // A real .Trash with the sticky bit: the user's folder inside it.
  ASSERT_EQ(::mkdir(shared_.c_str(), 0777), 0);
  // mkdir's mode passes through the umask, so chmod sets the sticky bit and world write
  // explicitly.
  ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
  auto in_shared = trash::move_to_trash(make_file("b"));
  ASSERT_TRUE(in_shared) << in_shared.error().message;
  // A sticky .Trash is used through a folder named by the user id inside it.
  EXPECT_EQ(fs::path(in_shared->id).parent_path(), shared_ / uid_ / "info");
  ASSERT_TRUE(listed(in_shared->id));
  ASSERT_TRUE(trash::purge_item(*listed(in_shared->id)));

  // Without the sticky bit it is not used.
  ASSERT_EQ(::chmod(shared_.c_str(), 0777), 0);
  auto not_sticky = trash::move_to_trash(make_file("c"));
  ASSERT_TRUE(not_sticky) << not_sticky.error().message;
  EXPECT_EQ(fs::path(not_sticky->id).parent_path(), own_ / "info");

  // Nor when .Trash is a link to a sticky folder.
  fs::remove_all(shared_);
  const fs::path sticky = work_ / "sticky";
  ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  // .Trash is now a link to a sticky folder; it must be ignored, and nothing is created through
  // it.
  fs::create_symlink(sticky, shared_);
  auto linked = trash::move_to_trash(make_file("d"));
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(fs::path(linked->id).parent_path(), own_ / "info");
  EXPECT_FALSE(fs::exists(sticky / uid_));
  fs::remove(shared_);

  // Purging the two remaining items leaves the folders to TearDown.
  for (const auto& id : {not_sticky->id, linked->id}) ASSERT_TRUE(trash::purge_item(*listed(id)));
}

}  // namespace
}  // namespace corvane
