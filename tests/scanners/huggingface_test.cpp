#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "scanners/scanners.hpp"
#include "support/folders.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;
using test::sandbox_folders;

constexpr const char* kHomeCache = ".cache/huggingface/hub";

std::vector<std::string> ids(const ScannerOutput& out) {
  std::vector<std::string> v;
  for (const auto& m : out.models) v.push_back(m.id);
  std::sort(v.begin(), v.end());
  return v;
}

const ModelEntry* find(const ScannerOutput& out, std::string_view id) {
  for (const auto& m : out.models)
    if (m.id == id) return &m;
  return nullptr;
}

TEST(HuggingFaceScan, CacheFolderRulesTheFirstThatGivesAPathDecides) {
  Sandbox sb;
  sb.dir(std::string(kHomeCache) + "/models--home--cache");
  sb.dir("hub-cache/models--hub--cache");
  sb.dir("hf-home/hub/models--hf--home");
  sb.dir("hf-home-without-hub/models--not--here");
  const std::string hub_cache = sb.path("hub-cache").string();
  const std::string hf_home = sb.path("hf-home").string();
  const std::string missing = sb.path("missing").string();

  struct Case {
    std::optional<std::string> hub_cache, hf_home;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {hub_cache, hf_home, {"hf-models--hub--cache"}},
      {missing, hf_home, {"hf-models--hf--home"}},
      {"", hf_home, {"hf-models--hf--home"}},
      {missing, missing, {"hf-models--home--cache"}},
      {std::nullopt, std::nullopt, {"hf-models--home--cache"}},
      // HF_HOME exists but has no hub: nothing, and the home cache is not looked at.
      {std::nullopt, sb.path("hf-home-without-hub").string(), {}},
  };
  for (const auto& c : cases) {
    Folders folders = sandbox_folders(sb);
    if (c.hub_cache) folders.hf_hub_cache = *c.hub_cache;
    if (c.hf_home) folders.hf_home = *c.hf_home;
    auto out = scan_huggingface(folders);
    EXPECT_EQ(ids(out), c.ids) << c.hub_cache.value_or("-") << " " << c.hf_home.value_or("-");
    EXPECT_TRUE(out.errors.empty());
  }
}

TEST(HuggingFaceScan, RepositoryFoldersAndTheirNames) {
  Sandbox sb;
  const std::string hub = kHomeCache;
  sb.dir(hub + "/models--someorg--somemodel");
  sb.dir(hub + "/models--a--b--c");
  sb.dir(hub + "/models--gpt2");
  sb.dir(hub + "/models--");
  sb.dir(hub + "/datasets--x");
  sb.dir(hub + "/models-x");
  sb.file(hub + "/models--plainfile");
  sb.file(hub + "/version.txt", "1");
  auto target = sb.dir("elsewhere/repo");
  sb.link(hub + "/models--linked--repo", target);
  sb.link(hub + "/models--dangling", sb.path("nothing-here"));

  auto out = scan_huggingface(sandbox_folders(sb));
  EXPECT_TRUE(out.errors.empty());
  struct Expect {
    const char* id;
    const char* name;
  };
  const Expect expected[] = {
      {"hf-models--someorg--somemodel", "someorg/somemodel"},
      {"hf-models--a--b--c", "a/b--c"},
      {"hf-models--gpt2", "gpt2"},
      {"hf-models--", ""},
      {"hf-models--linked--repo", "linked/repo"},
  };
  EXPECT_EQ(out.models.size(), std::size(expected));
  for (const auto& e : expected) {
    const ModelEntry* m = find(out, e.id);
    ASSERT_NE(m, nullptr) << e.id;
    EXPECT_EQ(m->name, e.name);
    EXPECT_EQ(m->source, ModelSource::HuggingFace);
    EXPECT_EQ(m->primary_path, sb.path(hub + "/" + std::string(e.id).substr(3)).string());
    EXPECT_EQ(m->size_bytes, 0u);
    EXPECT_EQ(m->last_modified, 0);
    EXPECT_EQ(m->delete_risk, DeleteRisk::Safe);
  }
}

TEST(HuggingFaceScan, SizeIsEveryRegularFileUnderBlobsWithTheNewestTime) {
  Sandbox sb;
  const std::string repo = std::string(kHomeCache) + "/models--org--big";
  auto b1 = sb.sparse(repo + "/blobs/aaaa", 9'000'000'000);
  auto b2 = sb.sparse(repo + "/blobs/bbbb.incomplete", 3'000'000'000);
  auto b3 = sb.file(repo + "/blobs/nested/cccc", "12345");
  test::set_mtime(b1, 1'600'000'000);
  test::set_mtime(b2, 1'700'000'000);
  test::set_mtime(b3, 1'650'000'000, 999'999'999);
  // Links, in blobs or in snapshots, add nothing.
  sb.link(repo + "/blobs/link", b1);
  sb.link(repo + "/snapshots/main/model.safetensors", b1);
  sb.sparse(repo + "/snapshots/main/stray", 1'000);
  sb.dir(std::string(kHomeCache) + "/models--org--empty/blobs");

  auto out = scan_huggingface(sandbox_folders(sb));
  const ModelEntry* big = find(out, "hf-models--org--big");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->size_bytes, 12'000'000'005u);
  // Deleting the repository frees the stray file in snapshots too.
  EXPECT_EQ(big->reclaimable_bytes, 12'000'001'005u);
  EXPECT_EQ(big->last_modified, 1'700'000'000);
  EXPECT_TRUE(big->is_large);
  EXPECT_EQ(big->all_paths, std::vector<std::string>{sb.path(repo).string()});
  EXPECT_EQ(big->quantization, std::nullopt);
  EXPECT_EQ(big->description, std::nullopt);

  const ModelEntry* empty = find(out, "hf-models--org--empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size_bytes, 0u);
  EXPECT_EQ(empty->last_modified, 0);
}

TEST(HuggingFaceScan, LinkedBlobsFolderIsFollowed) {
  Sandbox sb;
  auto real = sb.dir("external/blobs");
  sb.sparse("external/blobs/x", 42);
  sb.link(std::string(kHomeCache) + "/models--o--r/blobs", real);
  auto out = scan_huggingface(sandbox_folders(sb));
  ASSERT_EQ(out.models.size(), 1u);
  EXPECT_EQ(out.models[0].size_bytes, 42u);
}

TEST(HuggingFaceScan, CacheThatCannotBeListedGivesOneError) {
  Sandbox sb;
  auto file = sb.file("not-a-folder", "x");
  Folders folders = sandbox_folders(sb);
  folders.hf_hub_cache = file;
  auto out = scan_huggingface(folders);
  EXPECT_TRUE(out.models.empty());
  EXPECT_EQ(out.errors,
            std::vector<std::string>{"Cannot read Hugging Face cache: Not a directory"});
}

// A repository in the hub cache below the sandbox home.
std::string repo_path(std::string_view folder) {
  return std::string(kHomeCache) + "/" + std::string(folder);
}

// One file of a repository written with links: the blob and a snapshot link to it.
void linked_file(const Sandbox& sb, const std::string& repo, const std::string& revision,
                 const std::string& file, const std::string& blob, std::uint64_t size) {
  sb.sparse(repo + "/blobs/" + blob, size);
  sb.link(repo + "/snapshots/" + revision + "/" + file, "../../blobs/" + blob);
}

TEST(HuggingFaceScan, CacheLayoutsAsTheHubLibrarySeesThem) {
  struct Case {
    const char* what;
    std::function<void(const Sandbox&)> build;
    std::string folder;  // below the sandbox home; "" for no record at all
    std::string id, name;
    std::optional<std::string>
        description_word;  // a word the description holds; none: no description
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;  // none: the files' own times, not checked
    std::optional<std::string> damage;     // what the one error text says is wrong
  };
  const std::string plain = repo_path("models--org--plain");
  const std::string shared = repo_path("models--org--shared");
  const std::string data = repo_path("datasets--org--data");
  const std::string space = repo_path("spaces--org--app");
  const std::string legacy = repo_path("datasets--glue");
  const std::string no_snapshots = repo_path("models--org--nosnap");
  const std::string broken = repo_path("models--org--broken");
  const std::string stale_ref = repo_path("models--org--staleref");
  const std::string both = repo_path("models--org--both");
  const Case cases[] = {
      {"files written without links, no blobs folder",
       [&](const Sandbox& sb) {
         test::set_mtime(sb.sparse(plain + "/snapshots/r1/model.safetensors", 5'000'000),
                         1'650'000'000);
         test::set_mtime(sb.file(plain + "/snapshots/r1/sub/config.json", "abc"), 1'600'000'000);
         sb.link(plain + "/snapshots/r1/same.safetensors", "model.safetensors");
         sb.file(plain + "/refs/main", "r1");
       },
       plain, "hf-models--org--plain", "org/plain", std::nullopt, 5'000'003, 1'650'000'000,
       std::nullopt},
      {"files written without links, blobs holding only a partial download",
       [&](const Sandbox& sb) {
         sb.sparse(plain + "/blobs/e1.incomplete", 50);
         test::set_mtime(sb.sparse(plain + "/snapshots/r1/a.bin", 700), 1'700'000'000);
         test::set_mtime(sb.sparse(plain + "/snapshots/r2/a.bin", 800), 1'710'000'000);
         sb.file(plain + "/refs/main", "r2");
       },
       plain, "hf-models--org--plain", "org/plain", std::nullopt, 1'500, 1'710'000'000,
       std::nullopt},
      {"files written without links, empty blobs folder",
       [&](const Sandbox& sb) {
         sb.dir(plain + "/blobs");
         test::set_mtime(sb.sparse(plain + "/snapshots/r1/a.bin", 700), 1'700'000'000);
       },
       plain, "hf-models--org--plain", "org/plain", std::nullopt, 700, 1'700'000'000, std::nullopt},
      {"a blob two revisions link to counts once",
       [&](const Sandbox& sb) {
         linked_file(sb, shared, "r1", "model.bin", "aaaa", 100);
         sb.link(shared + "/snapshots/r2/model.bin", "../../blobs/aaaa");
         sb.file(shared + "/refs/main", "r2");
       },
       shared, "hf-models--org--shared", "org/shared", std::nullopt, 100, std::nullopt,
       std::nullopt},
      {"dataset",
       [&](const Sandbox& sb) {
         linked_file(sb, data, "r1", "train.parquet", "d1", 4'000);
         sb.file(data + "/refs/main", "r1");
       },
       data, "hf-datasets--org--data", "org/data (dataset)", "Dataset", 4'000, std::nullopt,
       std::nullopt},
      {"dataset without an owner",
       [&](const Sandbox& sb) {
         linked_file(sb, legacy, "r1", "train.csv", "g1", 10);
         sb.file(legacy + "/refs/main", "r1");
       },
       legacy, "hf-datasets--glue", "glue (dataset)", "Dataset", 10, std::nullopt, std::nullopt},
      {"empty dataset folder", [&](const Sandbox& sb) { sb.dir(data); }, "", "", "", std::nullopt,
       0, 0, std::nullopt},
      {"space",
       [&](const Sandbox& sb) {
         linked_file(sb, space, "r1", "app.py", "s1", 300);
         sb.file(space + "/refs/main", "r1");
       },
       space, "hf-spaces--org--app", "org/app (Space)", "Space", 300, std::nullopt, std::nullopt},
      {"xet cache",
       [&](const Sandbox& sb) {
         const std::string env = ".cache/huggingface/xet/https___cas_server";
         test::set_mtime(sb.sparse(env + "/chunk_cache/A1/A1key/range", 64'000), 1'720'000'000);
         test::set_mtime(sb.sparse(env + "/shard_cache/abc.mdb", 2'000), 1'710'000'000);
         sb.dir(env + "/staging");
       },
       ".cache/huggingface/xet", "hf-xet-cache", "Hugging Face Xet cache", "Xet", 66'000,
       1'720'000'000, std::nullopt},
      {"empty xet cache", [&](const Sandbox& sb) { sb.dir(".cache/huggingface/xet"); },
       ".cache/huggingface/xet", "hf-xet-cache", "Hugging Face Xet cache", "Xet", 0, 0,
       std::nullopt},
      {"no snapshots folder",
       [&](const Sandbox& sb) {
         sb.sparse(no_snapshots + "/blobs/x", 7);
         sb.file(no_snapshots + "/refs/main", "r1");
       },
       no_snapshots, "hf-models--org--nosnap", "org/nosnap", std::nullopt, 7, std::nullopt,
       "it has no snapshots folder"},
      {"snapshots is a file",
       [&](const Sandbox& sb) {
         sb.sparse(no_snapshots + "/blobs/x", 7);
         sb.file(no_snapshots + "/snapshots", "");
         sb.dir(no_snapshots + "/refs");
       },
       no_snapshots, "hf-models--org--nosnap", "org/nosnap", std::nullopt, 7, std::nullopt,
       "it has no snapshots folder"},
      {"bare blobs without refs or snapshots",
       [&](const Sandbox& sb) { sb.sparse(no_snapshots + "/blobs/x", 7); }, no_snapshots,
       "hf-models--org--nosnap", "org/nosnap", std::nullopt, 7, std::nullopt, std::nullopt},
      {"a link into blobs whose blob is gone",
       [&](const Sandbox& sb) {
         linked_file(sb, broken, "r1", "config.json", "x", 7);
         sb.link(broken + "/snapshots/r1/model.bin", "../../blobs/gone");
         sb.file(broken + "/refs/main", "r1");
       },
       broken, "hf-models--org--broken", "org/broken", std::nullopt, 7, std::nullopt,
       "1 file in snapshots links to a missing blob"},
      {"a ref naming a revision without a snapshot",
       [&](const Sandbox& sb) {
         linked_file(sb, stale_ref, "r1", "config.json", "x", 9);
         sb.file(stale_ref + "/refs/main", "r1");
         sb.file(stale_ref + "/refs/refs/pr/1", "r9");
       },
       stale_ref, "hf-models--org--staleref", "org/staleref", std::nullopt, 9, std::nullopt,
       "ref refs/pr/1 names revision r9, which is not in snapshots"},
      {"several problems, one text",
       [&](const Sandbox& sb) {
         linked_file(sb, both, "r1", "config.json", "x", 11);
         sb.link(both + "/snapshots/r1/a", "../../blobs/gone-a");
         sb.link(both + "/snapshots/r1/sub/b", "../../../blobs/gone-b");
         sb.file(both + "/refs/main", "r1\n");
       },
       both, "hf-models--org--both", "org/both", std::nullopt, 11, std::nullopt,
       "2 files in snapshots link to missing blobs; ref main names revision r1\\x0a, which is not "
       "in snapshots"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    c.build(sb);
    auto out = scan_huggingface(sandbox_folders(sb));
    if (c.folder.empty()) {
      EXPECT_TRUE(out.models.empty()) << c.what;
      EXPECT_TRUE(out.errors.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(out.models.size(), 1u) << c.what;
    const ModelEntry& m = out.models[0];
    EXPECT_EQ(m.id, c.id) << c.what;
    EXPECT_EQ(m.name, c.name) << c.what;
    EXPECT_EQ(m.source, ModelSource::HuggingFace) << c.what;
    EXPECT_EQ(m.primary_path, sb.path(c.folder).string()) << c.what;
    EXPECT_EQ(m.size_bytes, c.size) << c.what;
    if (c.modified) {
      EXPECT_EQ(m.last_modified, *c.modified) << c.what;
    }
    EXPECT_EQ(m.description.has_value(), c.description_word.has_value()) << c.what;
    if (m.description && c.description_word) {
      EXPECT_NE(m.description->find(*c.description_word), std::string::npos) << c.what;
    }
    std::vector<std::string> errors;
    if (c.damage)
      errors.push_back("Hugging Face repository " + sb.path(c.folder).string() +
                       " is damaged: " + *c.damage);
    EXPECT_EQ(out.errors, errors) << c.what;
  }
}

TEST(HuggingFaceScan, FoldersFollowTheHubLibraryVariables) {
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;  // values may hold "{root}"
    std::vector<std::string> dirs;                          // made below the home first
    std::string hub, xet;  // expected, below the home ("~" for the home itself) or "{root}/..."
  };
  const Case cases[] = {
      {"no variables",
       {{"XDG_CACHE_HOME", std::nullopt}},
       {},
       ".cache/huggingface/hub",
       ".cache/huggingface/xet"},
      {"XDG_CACHE_HOME",
       {{"XDG_CACHE_HOME", "{root}/xdg"}},
       {},
       "{root}/xdg/huggingface/hub",
       "{root}/xdg/huggingface/xet"},
      {"XDG_CACHE_HOME as ~/",
       {{"XDG_CACHE_HOME", "~/xdg"}},
       {"xdg"},
       "xdg/huggingface/hub",
       "xdg/huggingface/xet"},
      {"XDG_CACHE_HOME naming nothing",
       {{"XDG_CACHE_HOME", "{root}/missing"}},
       {},
       ".cache/huggingface/hub",
       ".cache/huggingface/xet"},
      {"HF_HOME before XDG_CACHE_HOME",
       {{"HF_HOME", "{root}/hf"}, {"XDG_CACHE_HOME", "{root}/xdg"}},
       {},
       "{root}/hf/hub",
       "{root}/hf/xet"},
      {"HF_HOME as ~/", {{"HF_HOME", "~/hf"}}, {"hf"}, "hf/hub", "hf/xet"},
      {"HF_HOME as ~", {{"HF_HOME", "~"}}, {}, "~/hub", "~/xet"},
      {"HF_HUB_CACHE before HF_HOME",
       {{"HF_HUB_CACHE", "~/hub-cache"}, {"HF_HOME", "~/hf"}},
       {"hub-cache", "hf"},
       "hub-cache",
       "hf/xet"},
      {"HF_XET_CACHE before HF_HOME",
       {{"HF_XET_CACHE", "{root}/xet-cache"}, {"HF_HOME", "~/hf"}},
       {"hf"},
       "hf/hub",
       "{root}/xet-cache"},
      {"HF_XET_CACHE as ~/", {{"HF_XET_CACHE", "~/xc"}}, {"xc"}, ".cache/huggingface/hub", "xc"},
      {"empty variables are unset",
       {{"HF_HUB_CACHE", ""}, {"HF_HOME", ""}, {"HF_XET_CACHE", ""}, {"XDG_CACHE_HOME", ""}},
       {},
       ".cache/huggingface/hub",
       ".cache/huggingface/xet"},
      {"~user is not the home",
       {{"HF_HUB_CACHE", "~someone/hub"}, {"HF_HOME", "~someone"}},
       {},
       ".cache/huggingface/hub",
       ".cache/huggingface/xet"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    const auto with_root = [&](std::string text) {
      if (auto at = text.find("{root}"); at != std::string::npos)
        text.replace(at, 6, sb.root().string());
      return text;
    };
    sb.dir(".cache");
    fs::create_directories(sb.root() / "xdg");
    fs::create_directories(sb.root() / "hf");
    fs::create_directories(sb.root() / "xet-cache");
    for (const auto& d : c.dirs) sb.dir(d);
    for (const auto& [name, value] : c.env)
      sb.set_env(name, value ? std::optional(with_root(*value)) : std::nullopt);
    const auto expected = [&](const std::string& text) {
      if (text.starts_with("{root}")) return fs::path(with_root(text));
      if (text.starts_with("~/")) return sb.home() / text.substr(2);
      return sb.home() / text;
    };
    const Folders folders = Folders::from_environment();
    EXPECT_EQ(hugging_face_hub_folder(folders), expected(c.hub)) << c.what;
    EXPECT_EQ(hugging_face_xet_folder(folders), expected(c.xet)) << c.what;
  }
}

TEST(HuggingFaceScan, TildeFormsAreExpandedInTheFoldersValue) {
  Sandbox sb;
  sb.set_env("HF_HUB_CACHE", "~/a");
  sb.set_env("HF_HOME", "~");
  sb.set_env("HF_XET_CACHE", "~//c");
  sb.set_env("XDG_CACHE_HOME", "~someone/cache");
  const Folders folders = Folders::from_environment();
  EXPECT_EQ(folders.hf_hub_cache, sb.home() / "a");
  EXPECT_EQ(folders.hf_home, sb.home());
  EXPECT_EQ(folders.hf_xet_cache, sb.home() / "c");
  EXPECT_EQ(folders.xdg_cache_home, fs::path("~someone/cache"));
}

TEST(HuggingFaceScan, AllKindsTogetherKeepTheirIds) {
  Sandbox sb;
  linked_file(sb, repo_path("models--org--name"), "r1", "m", "b1", 1);
  linked_file(sb, repo_path("datasets--org--name"), "r1", "d", "b2", 2);
  linked_file(sb, repo_path("spaces--org--name"), "r1", "s", "b3", 3);
  sb.sparse(".cache/huggingface/xet/env/chunk_cache/x", 4);
  auto out = scan_huggingface(sandbox_folders(sb));
  EXPECT_EQ(ids(out), (std::vector<std::string>{"hf-datasets--org--name", "hf-models--org--name",
                                                "hf-spaces--org--name", "hf-xet-cache"}));
  EXPECT_TRUE(out.errors.empty());
}

}  // namespace
}  // namespace corvane
