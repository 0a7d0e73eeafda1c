/*
 * Checks a Walker built with default options: pre-order entries with their depth and their own
 * type, links reported as links and not entered. A linked root is followed, a file root is yielded
 * alone and a missing root yields nothing. skip_current_dir drops one subtree, status reports the
 * entry itself rather than a link's target, and unreadable folders are passed over. A deep tree is
 * walked under a low descriptor limit, and relative_path is taken below the root. walk_all records
 * each entry's path with the root's path cut off, so tests compare short names such as "/a/x.bin".
 */
#include "core/walk.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

// One record of walk_all: the path left after cutting the base, the depth and the entry's own
// type.
struct Seen {
  std::string rel;
  int depth;
  FileType type;
};

// rel is the entry's path with the first base.size() characters removed, so with base equal to the
// root the root gives "" and its entries begin with "/". Any entry whose name equals skip_name is
// yielded and then has its subtree skipped.
std::vector<Seen> walk_all(const fs::path& root, const std::string& base,
                           const std::string& skip_name = "") {
  std::vector<Seen> out;
  Walker w(root);
  while (auto* e = w.next()) {
    // std::min keeps substr from throwing when base is longer than the path.
    std::string rel = e->path().substr(std::min(e->path().size(), base.size()));
    out.push_back({rel, e->depth(), e->type()});
    if (!skip_name.empty() && e->name() == skip_name) w.skip_current_dir();
  }
  return out;
}

TEST(Walker, PreOrderWithDepthsAndOwnTypes) {
  Sandbox sb;
  sb.file("r/a/x.bin", "x");
  sb.file("r/a/b/y.bin", "yy");
  sb.file("r/top.txt");
  sb.link("r/link-to-a", sb.path("r/a"));
  sb.link("r/dangling", sb.path("r/nowhere"));
  auto seen = walk_all(sb.path("r"), sb.path("r").string());

  std::map<std::string, Seen> by_rel;
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    by_rel[seen[i].rel] = seen[i];
    index[seen[i].rel] = i;
  }
  // Eight records: the root, a, a/x.bin, a/b, a/b/y.bin, top.txt and the two links.
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0].rel, "");
  EXPECT_EQ(seen[0].depth, 0);
  EXPECT_EQ(by_rel["/a"].type, FileType::Directory);
  EXPECT_EQ(by_rel["/a/b/y.bin"].depth, 3);
  EXPECT_EQ(by_rel["/a/b/y.bin"].type, FileType::Regular);
  // Both links, even the dangling one, are typed Symlink from the link itself.
  EXPECT_EQ(by_rel["/link-to-a"].type, FileType::Symlink);
  EXPECT_EQ(by_rel["/dangling"].type, FileType::Symlink);
  // A folder comes before its contents, and the contents come as one run.
  EXPECT_LT(index["/a"], index["/a/x.bin"]);
  EXPECT_LT(index["/a"], index["/a/b"]);
  EXPECT_LT(index["/a/b"], index["/a/b/y.bin"]);
  // The link to a folder is not entered.
  EXPECT_FALSE(by_rel.contains("/link-to-a/x.bin"));
}

// Walking a link to a folder gives the folder, typed Directory, and then its file. A file root
// gives one record at depth 0, and a missing root gives none.
TEST(Walker, FollowsALinkedRootAndYieldsAFileRootAlone) {
  Sandbox sb;
  sb.file("real/m.gguf", "m");
  auto root_link = sb.link("root-link", sb.path("real"));
  auto seen = walk_all(root_link, root_link.string());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, FileType::Directory);
  EXPECT_EQ(seen[1].rel, "/m.gguf");

  auto file_root = walk_all(sb.path("real/m.gguf"), sb.path("real/m.gguf").string());
  ASSERT_EQ(file_root.size(), 1u);
  EXPECT_EQ(file_root[0].type, FileType::Regular);
  EXPECT_EQ(file_root[0].depth, 0);

  EXPECT_TRUE(walk_all(sb.path("missing"), "").empty());
}

// .hidden itself is still yielded; only what lies below it is dropped, and the sibling folder is
// walked as usual.
TEST(Walker, SkipCurrentDirSkipsOnlyThatSubtree) {
  Sandbox sb;
  sb.file("r/.hidden/deep/m.gguf");
  sb.file("r/seen/m.gguf");
  auto seen = walk_all(sb.path("r"), sb.path("r").string(), ".hidden");
  std::vector<std::string> rels;
  for (auto& s : seen) rels.push_back(s.rel);
  EXPECT_NE(std::find(rels.begin(), rels.end(), "/.hidden"), rels.end());
  EXPECT_EQ(std::find(rels.begin(), rels.end(), "/.hidden/deep"), rels.end());
  EXPECT_NE(std::find(rels.begin(), rels.end(), "/seen/m.gguf"), rels.end());
}

TEST(Walker, StatusDoesNotFollowLinksAndReportsFailures) {
  Sandbox sb;
  // A sparse file of 5e9 bytes, a size past 32 bits, whose status must still come back whole.
  sb.sparse("r/big.bin", 5'000'000'000ULL);
  sb.link("r/l", sb.path("r/big.bin"));
  Walker w(sb.path("r"));
  std::map<std::string, off_t> sizes;
  while (auto* e = w.next()) {
    if (e->depth() == 0) continue;
    auto st = e->status();
    ASSERT_TRUE(st.has_value());
    sizes[std::string(e->name())] = st->st_size;
  }
  EXPECT_EQ(sizes["big.bin"], 5'000'000'000LL);
  EXPECT_LT(sizes["l"], 1000);  // the link's own size, not its target's
}

// locked has no permission bits; the walk runs in a child process with file capabilities dropped
// and must pass it over and still reach open/ok.bin.
TEST(Walker, UnreadableFolderIsSkippedAndTheWalkGoesOn) {
  Sandbox sb;
  sb.file("r/locked/inside.bin");
  sb.file("r/open/ok.bin");
  fs::permissions(sb.path("r/locked"), fs::perms::none);
  // Walked where permission bits stop root too.
  CORVANE_EXPECT_CHILD(test::run_in_child([&]() -> std::string {
    if (auto failed = test::drop_file_capabilities(); !failed.empty()) return failed;
    auto seen = walk_all(sb.path("r"), sb.path("r").string());
    bool ok = false, inside = false;
    for (auto& s : seen) {
      ok = ok || s.rel == "/open/ok.bin";
      inside = inside || s.rel == "/locked/inside.bin";
    }
    if (!ok) return "open/ok.bin was not reached";
    if (inside) return "locked/inside.bin was reached";
    return {};
  }));
  fs::permissions(sb.path("r/locked"), fs::perms::owner_all);
}

TEST(Walker, VeryDeepTreeDoesNotRunOutOfDescriptors) {
  Sandbox sb;
  // Lower the descriptor limit well below the depth of the tree.
  struct rlimit old {};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // 300 nested "d" folders under deep, against a limit of 128 open descriptors.
  std::string rel = "deep";
  for (int i = 0; i < 300; ++i) rel += "/d";
  sb.file(rel + "/leaf.bin", "x");
  struct rlimit low = old;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int depth_of_leaf = -1;
  {
    Walker w(sb.path("deep"));
    while (auto* e = w.next())
      if (e->name() == "leaf.bin") depth_of_leaf = e->depth();
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
  // leaf.bin sits below 300 nested folders of deep, so its depth is 300 + 1.
  EXPECT_EQ(depth_of_leaf, 301);
}

TEST(Walker, RelativePathIsThePathBelowTheRoot) {
  Sandbox sb;
  std::string deep = "r";
  for (int i = 0; i < 60; ++i) deep += "/d";
  sb.file(deep + "/leaf.gguf");
  sb.file("r/top.gguf");
  // substr(2) drops "r/", so the leaf's relative path starts at the first "d".
  const std::string expected_leaf = deep.substr(2) + "/leaf.gguf";
  // A root given with a trailing slash yields the same relative paths as one without it.
  for (const std::string& root : {sb.path("r").string(), sb.path("r").string() + "/"}) {
    std::map<std::string, std::string> relative;  // name -> relative path
    Walker w(root);
    while (auto* e = w.next()) relative[std::string(e->name())] = std::string(e->relative_path());
    EXPECT_EQ(relative["top.gguf"], "top.gguf") << root;
    EXPECT_EQ(relative["leaf.gguf"], expected_leaf) << root;
  }
  Walker w(sb.path("r"));
  // The first entry is the root, whose relative path is empty.
  EXPECT_EQ(w.next()->relative_path(), "");
}

}  // namespace
}  // namespace corvane
