#include <gtest/gtest.h>

#include "core/user_folders.hpp"
#include "scanners/scanners.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

std::vector<fs::path> places(bool include_loose) {
  Folders folders = Folders::from_environment();
  folders.ollama_system_roots.clear();  // the machine's own installs are not the sandbox's
  return places_looked(folders, include_loose);
}

// The places a scan names are the folders its scanners look in that exist,
// each once, in store table order.
TEST(PlacesLooked, ExistingFoldersOfTheScannersEachOnceInStoreOrder) {
  Sandbox s;
  const fs::path ollama = s.dir(".ollama/models");
  const fs::path hub = s.dir(".cache/huggingface/hub");
  const fs::path mine = s.custom_folder("mine");
  const fs::path downloads = s.dir("Downloads");
  const auto found = places(false);
  auto at = [&](const fs::path& p) { return std::ranges::find(found, p) - found.begin(); };
  for (const auto& p : {ollama, hub, mine, s.home(), downloads}) {
    EXPECT_EQ(std::ranges::count(found, p), 1) << p;
  }
  EXPECT_LT(at(ollama), at(hub));
  EXPECT_LT(at(hub), at(mine));
  // Folders that are not there are not named.
  for (const auto& p : found) EXPECT_TRUE(fs::is_directory(p)) << p;
  EXPECT_EQ(std::ranges::count(found, s.path(".lmstudio/models")), 0);
}

TEST(PlacesLooked, AStoreVariableNamesItsOwnFolderInstead) {
  Sandbox s;
  s.dir(".ollama/models");
  const fs::path elsewhere = s.dir("big/ollama");
  s.set_env("OLLAMA_MODELS", elsewhere.native());
  const auto found = places(false);
  EXPECT_EQ(std::ranges::count(found, elsewhere), 1);
  EXPECT_EQ(std::ranges::count(found, s.path(".ollama/models")), 0);
}

}  // namespace
}  // namespace corvane
