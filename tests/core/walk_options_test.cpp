// One test (or a few) per walk option; the default walk is in walk_test.cpp
// and read_ahead in walk_read_ahead_test.cpp.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "core/walk.hpp"
#include "support/child.hpp"
#include "support/deep_tree.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

// One yielded entry in full, including the leaving flag and error number; the defaulted == lets
// tests compare whole records, e.g. against an expected error entry.
struct Seen {
  std::string rel;
  int depth;
  bool leaving;
  int error;
  bool operator==(const Seen&) const = default;
};

// Drains the walker into owned records, copying relative_path into a std::string, so the list can
// be checked after the walk is over.
std::vector<Seen> walk_all(const fs::path& root, WalkOptions options) {
  std::vector<Seen> out;
  Walker w(root, options);
  while (auto* e = w.next())
    out.push_back({std::string(e->relative_path()), e->depth(), e->leaving(), e->error()});
  return out;
}

// Only the relative paths of the records, in walk order.
std::vector<std::string> rels(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.rel);
  return out;
}

// Whether any record has this relative path, at any depth.
bool has(const std::vector<Seen>& seen, const std::string& rel) {
  for (const auto& s : seen)
    if (s.rel == rel) return true;
  return false;
}

// max_depth 0 yields only the root. 1 lists the root's entries but enters no folder below it, so a
// appears without a/one.bin. -1 sets no limit.
TEST(WalkOptions, MaxDepthStopsTheWalkThere) {
  Sandbox sb;
  sb.file("r/top.bin");
  sb.file("r/a/one.bin");
  sb.file("r/a/b/two.bin");
  EXPECT_EQ(rels(walk_all(sb.path("r"), {.max_depth = 0})), std::vector<std::string>{""});
  auto one = walk_all(sb.path("r"), {.max_depth = 1});
  EXPECT_EQ(one.size(), 3u);  // the root, top.bin and a (not entered)
  EXPECT_TRUE(has(one, "a"));
  EXPECT_FALSE(has(one, "a/one.bin"));
  auto two = walk_all(sb.path("r"), {.max_depth = 2});
  EXPECT_TRUE(has(two, "a/b"));
  EXPECT_TRUE(has(two, "a/one.bin"));
  EXPECT_FALSE(has(two, "a/b/two.bin"));
  EXPECT_TRUE(has(walk_all(sb.path("r"), {.max_depth = -1}), "a/b/two.bin"));
}

// The test is skipped unless /dev and /dev/shm report different st_dev values, since otherwise
// there is no mount point to cross.
TEST(WalkOptions, SameFileSystemReportsAMountPointButDoesNotEnterIt) {
  // /dev/shm is usually a file system of its own inside /dev.
  struct stat dev {
  }, shm{};
  if (::stat("/dev", &dev) != 0 || ::stat("/dev/shm", &shm) != 0 || dev.st_dev == shm.st_dev)
    GTEST_SKIP() << "needs /dev/shm mounted as its own file system inside /dev";
  std::string folder = "/dev/shm/corvane-walk-XXXXXX";
  if (!::mkdtemp(folder.data())) GTEST_SKIP() << "cannot make a folder in /dev/shm";
  // Strips "/dev/" to get the marker's path relative to the walk root, e.g.
  // shm/corvane-walk-abc123/marker, three levels down, which max_depth 3 still reaches.
  const std::string marker = folder.substr(std::string("/dev/").size()) + "/marker";
  ::close(::open(("/dev/" + marker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  auto seen_in_dev = [&](bool same) {
    std::map<std::string, bool> found;
    Walker w("/dev", {.max_depth = 3, .same_file_system = same});
    while (auto* e = w.next()) {
      if (e->relative_path() == "shm") found["shm"] = true;
      if (e->relative_path() == marker) found["marker"] = true;
    }
    return found;
  };
  // Both walks run before the temporary folder and its marker are removed.
  auto crossing = seen_in_dev(false);
  auto staying = seen_in_dev(true);
  ::unlink(("/dev/" + marker).c_str());
  ::rmdir(folder.c_str());
  // std::map's operator[] gives false for a name never found, so a missing key fails the positive
  // checks.
  EXPECT_TRUE(crossing["shm"]);
  EXPECT_TRUE(crossing["marker"]);
  // With same_file_system the mount point itself is still yielded; only its contents are left out.
  EXPECT_TRUE(staying["shm"]);
  EXPECT_FALSE(staying["marker"]);
}

TEST(WalkOptions, ContentsFirstBringsEachEnteredFolderAgainAfterItsContents) {
  Sandbox sb;
  sb.file("r/a/x.bin");
  sb.file("r/a/b/y.bin");
  sb.dir("r/a/empty");
  sb.file("r/top.bin");
  sb.link("r/link-to-a", sb.path("r/a"));
  auto seen = walk_all(sb.path("r"), {.contents_first = true});

  // first and leaving hold the index of each relative path's record on the way in and on the way
  // out, and count how many records each path got.
  std::map<std::string, int> first, leaving, count;
  for (int i = 0; i < static_cast<int>(seen.size()); ++i) {
    const auto& s = seen[i];
    ++count[s.rel];
    (s.leaving ? leaving : first)[s.rel] = i;
  }
  // Folders come twice, first on the way in; everything else once.
  for (const std::string folder : {"", "a", "a/b", "a/empty"}) {
    EXPECT_EQ(count[folder], 2) << folder;
    EXPECT_LT(first[folder], leaving[folder]) << folder;
  }
  // The link to a is not entered, so it has no leaving record, just like the plain files.
  for (const std::string other : {"a/x.bin", "a/b/y.bin", "top.bin", "link-to-a"}) {
    EXPECT_EQ(count[other], 1) << other;
    EXPECT_FALSE(leaving.contains(other)) << other;
  }
  // A folder is left after all its contents and before anything that follows them.
  for (const auto& [rel, at] : first) {
    if (rel.empty()) continue;
    const std::string parent =
        rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
    EXPECT_GT(leaving[parent], leaving.contains(rel) ? leaving[rel] : at) << rel;
  }
  // The very last record is the root leaving, at depth 0.
  EXPECT_EQ(seen.back().rel, "");
  EXPECT_TRUE(seen.back().leaving);
  EXPECT_EQ(seen.back().depth, 0);
  // Without the option nothing comes twice.
  for (const auto& s : walk_all(sb.path("r"), {})) EXPECT_FALSE(s.leaving) << s.rel;
  // A folder that is skipped is not entered, so not left either.
  Walker w(sb.path("r"), {.contents_first = true});
  int a_entries = 0;
  while (auto* e = w.next()) {
    if (e->relative_path() != "a") continue;
    ++a_entries;
    // Skipping a folder just after its first record means it is never opened, so no leaving record
    // follows for it.
    w.skip_current_dir();
  }
  EXPECT_EQ(a_entries, 1);
}

// Removes the whole tree while walking it, through each entry's folder descriptor and name.
TEST(WalkOptions, ContentsFirstEntriesCanBeActedOnThroughTheirFolder) {
  Sandbox sb;
  sb.file("r/a/b/y.bin");
  sb.file("r/a/x.bin");
  Walker w(sb.path("r"), {.contents_first = true});
  while (auto* e = w.next()) {
    // The root is passed over, so r itself is kept and is left empty.
    if (e->depth() == 0) continue;
    if (!e->is_dir()) {
      EXPECT_EQ(::unlinkat(e->at_fd(), e->at_name(), 0), 0) << e->path();
    } else if (e->leaving()) {
      // A folder is removed only on its leaving record, when contents_first has already yielded
      // and removed everything inside it.
      EXPECT_EQ(::unlinkat(e->at_fd(), e->at_name(), AT_REMOVEDIR), 0) << e->path();
    }
  }
  EXPECT_TRUE(fs::is_empty(sb.path("r")));
}

TEST(WalkOptions, ReportErrorsGivesAFolderThatCannotBeOpenedAsAnErrorEntry) {
  Sandbox sb;
  sb.file("r/a/x.bin");
  sb.file("r/b/y.bin");
  // Runs twice on the same sandbox, so gone is made again at the start of each round and removed
  // at its end.
  for (bool report : {true, false}) {
    SCOPED_TRACE(report);
    sb.dir("r/gone");
    std::vector<Seen> seen;
    Walker w(sb.path("r"), {.report_errors = report});
    while (auto* e = w.next()) {
      seen.push_back({std::string(e->relative_path()), e->depth(), e->leaving(), e->error()});
      // Listed as a folder, then replaced by a file before the walk opens it.
      if (e->relative_path() == "gone" && !e->error()) {
        ASSERT_EQ(::rmdir(e->path().c_str()), 0);
        ::close(::open(e->path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      }
    }
    std::vector<Seen> errors;
    for (const auto& s : seen)
      if (s.error) errors.push_back(s);
    if (report) {
      ASSERT_EQ(errors.size(), 1u);
      // The swapped path gives one error entry at depth 1 with ENOTDIR, because it is no longer a
      // folder when the walk opens it.
      EXPECT_EQ(errors[0], (Seen{"gone", 1, false, ENOTDIR}));
    } else {
      EXPECT_TRUE(errors.empty());
    }
    // The walk goes on past it.
    EXPECT_TRUE(has(seen, "a/x.bin"));
    EXPECT_TRUE(has(seen, "b/y.bin"));
    fs::remove(sb.path("r/gone"));
  }
}

TEST(WalkOptions, ReportErrorsGivesAnUnreadableFolderAsAnErrorEntry) {
  Sandbox sb;
  sb.file("r/locked/inside.bin");
  sb.file("r/open/ok.bin");
  // No permission bits on locked, so reading it fails for a process without file capabilities.
  fs::permissions(sb.path("r/locked"), fs::perms::none);
  // Walked where permission bits stop root too.
  CORVANE_EXPECT_CHILD(test::run_in_child([&]() -> std::string {
    if (auto failed = test::drop_file_capabilities(); !failed.empty()) return failed;
    auto seen = walk_all(sb.path("r"), {.report_errors = true});
    if (!has(seen, "open/ok.bin")) return "open/ok.bin was not reached";
    if (has(seen, "locked/inside.bin")) return "locked/inside.bin was reached";
    std::vector<Seen> errors;
    for (const auto& s : seen)
      if (s.error) errors.push_back(s);
    if (errors != std::vector<Seen>{{"locked", 1, false, EACCES}})
      return "not one error entry for locked, with EACCES, but " + std::to_string(errors.size()) +
             " error entries";
    return {};
  }));
  // The bits are set back so the sandbox can remove locked afterwards.
  fs::permissions(sb.path("r/locked"), fs::perms::owner_all);
}

// A missing root yields nothing by default, but with report_errors one entry: empty relative path,
// depth 0, ENOENT.
TEST(WalkOptions, ReportErrorsGivesARootThatIsNotThere) {
  Sandbox sb;
  EXPECT_TRUE(walk_all(sb.path("missing"), {}).empty());
  auto seen = walk_all(sb.path("missing"), {.report_errors = true});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Seen{"", 0, false, ENOENT}));
}

// By default a link root is followed, giving the folder and m.gguf. With follow_root false the
// root is yielded as the link itself, its status is the link's own, and the walk ends there.
TEST(WalkOptions, FollowRootDecidesWhetherALinkRootIsEntered) {
  Sandbox sb;
  sb.file("real/m.gguf");
  auto root_link = sb.link("root-link", sb.path("real"));
  EXPECT_EQ(walk_all(root_link, {}).size(), 2u);
  Walker w(root_link, {.follow_root = false});
  auto* root = w.next();
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->is_symlink());
  auto st = root->status();
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_EQ(w.next(), nullptr);
}

// Past the folders a walk holds open, the shallow ones are closed and opened
// again through ".." when the walk comes back: every entry stays reachable
// through its folder, even where its full path is too long for any call.
TEST(WalkOptions, DeepTreesStayReachableThroughFolderDescriptors) {
  // The tree is built through descriptors with mkdirat and openat, since 300 levels of
  // 30-character names make a path of over 9000 bytes, longer than any one call accepts.
  Sandbox sb;
  const std::string name(30, 'n');
  ASSERT_EQ(::mkdir(sb.path("long").c_str(), 0755), 0);
  int fd = ::open(sb.path("long").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr int kLevels = 300;
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    // A file on each level, listed before or after the folder below.
    int file =
        ::openat(fd, ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    // The file on level i holds i % 4 bytes. Level 0's file lies in long at depth 1, so a file at
    // depth d should hold (d - 1) % 4 bytes, e.g. 1 byte at depth 6.
    ASSERT_EQ(::write(file, "abc", i % 4), i % 4);
    ::close(file);
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = child;
    ASSERT_GE(fd, 0);
  }
  ::close(fd);
  for (bool contents_first : {false, true}) {
    SCOPED_TRACE(contents_first);
    // With at most 64 descriptors the walk cannot keep all 300 folders open, so it must close
    // shallow ones and reopen them.
    test::DescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    int files = 0, folders_left = 0;
    Walker w(sb.path("long"), {.contents_first = contents_first});
    while (auto* e = w.next()) {
      if (e->leaving()) ++folders_left;
      if (!e->is_file()) continue;
      ++files;
      EXPECT_NE(e->at_fd(), AT_FDCWD) << e->depth();
      auto st = e->status();
      ASSERT_TRUE(st) << st.error().message.substr(0, 200);
      EXPECT_EQ(st->st_size, (e->depth() - 1) % 4);
    }
    EXPECT_EQ(files, kLevels);
    // With contents_first every one of the 300 nested folders plus the root gets a leaving record;
    // without it there are none.
    EXPECT_EQ(folders_left, contents_first ? kLevels + 1 : 0);
  }
  test::DescriptorLimit limit(64);
  // Gone the way the tree module removes trees (tested there).
  Walker w(sb.path("long"), {.contents_first = true});
  while (auto* e = w.next()) {
    if (!e->is_dir()) {
      ::unlinkat(e->at_fd(), e->at_name(), 0);
    } else if (e->leaving()) {
      ::unlinkat(e->at_fd(), e->at_name(), AT_REMOVEDIR);
    }
  }
  EXPECT_FALSE(fs::exists(sb.path("long")));
}

}  // namespace
}  // namespace corvane
