/*
 * Checks how the folder lookups read the environment, the user database and the user-dirs.dirs
 * file inside a sandbox whose home folder stands in for the user's. The single-folder lookups
 * (home, config, a user folder, app data) are tested first. Then Folders::from_environment is
 * compared field by field with the sandbox's defaults and with each variable it reads. Last,
 * existing_folder is checked on folders, files, links and missing paths. Each test builds its own
 * Sandbox, and set_env changes within it are what every lookup sees.
 */
#include "core/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/folders.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

// An empty HOME falls back to the user database entry for the current uid, while a relative HOME
// is still taken as written.
TEST(HomeFolder, FromHomeElseUserDatabase) {
  Sandbox sb;
  EXPECT_EQ(home_folder(), sb.home());
  sb.set_env("HOME", "");
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(home_folder(), fs::path(pw->pw_dir));
  sb.set_env("HOME", "relative/home");
  EXPECT_EQ(home_folder(), fs::path("relative/home"));
}

// A relative XDG_CONFIG_HOME is treated like an unset one: both give home/.config, and only an
// absolute value replaces it.
TEST(ConfigFolder, RelativeXdgConfigHomeIsIgnored) {
  Sandbox sb;
  sb.set_env("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(config_folder(), sb.home() / ".config");
  sb.set_env("XDG_CONFIG_HOME", "/elsewhere/config");
  EXPECT_EQ(config_folder(), fs::path("/elsewhere/config"));
  sb.set_env("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(config_folder(), sb.home() / ".config");
}

// Each row is a whole user-dirs.dirs file and the three folders expected from it; any entry that
// is not accepted leaves that folder at its default under home.
TEST(UserFolder, UserDirsFileCases) {
  struct Case {
    const char* file;
    // Because fs::path's operator/ drops the left side when the right side is absolute, sb.home()
    // / "/srv/docs" gives just "/srv/docs", so one field serves both kinds of expectation.
    fs::path downloads, documents, desktop;  // relative to home unless absolute
  };
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", "Fetched", "Documents", "Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", "Downloads", "Documents", "Desktop"},
      {"# comment\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "Downloads", "/srv/docs", "Desktop"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My\\ \\\"Files\\\"\"\n", "My \"Files\"", "Documents", "Desktop"},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", "Downloads", "Documents", "Desktop"},
      {"XDG_DOWNLOAD_DIR=\"relative/x\"\n", "Downloads", "Documents", "Desktop"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", "Downloads", "Documents", "Desktop"},
  };
  // The rows in turn: a $HOME-prefixed value is used; a value naming home itself is ignored;
  // comment lines are skipped and an absolute value is used; backslash escapes are decoded to My
  // "Files"; unquoted, relative and unterminated values are all ignored.
  for (const auto& c : cases) {
    Sandbox sb;
    sb.file(".config/user-dirs.dirs", c.file);
    EXPECT_EQ(user_folder(UserFolderKind::Downloads), sb.home() / c.downloads) << c.file;
    EXPECT_EQ(user_folder(UserFolderKind::Documents), sb.home() / c.documents) << c.file;
    EXPECT_EQ(user_folder(UserFolderKind::Desktop), sb.home() / c.desktop) << c.file;
  }
}

// /srv/shared and /srv/shared/ count as one folder, listed once without the trailing slash at
// Documents' place in the Downloads, Documents, Desktop order.
TEST(UserFolders, SameFolderListedOnceInFirstPosition) {
  Sandbox sb;
  sb.file(".config/user-dirs.dirs",
          "XDG_DOCUMENTS_DIR=\"/srv/shared\"\nXDG_DESKTOP_DIR=\"/srv/shared/\"\n");
  EXPECT_EQ(user_folders(),
            (std::vector<fs::path>{sb.home() / "Downloads", fs::path("/srv/shared")}));
}

// When XDG_CONFIG_HOME is set to an absolute folder, user-dirs.dirs is read from there instead of
// home/.config.
TEST(UserFolders, ReadsUserDirsFromXdgConfigHome) {
  Sandbox sb;
  auto config = sb.dir("elsewhere");
  sb.set_env("XDG_CONFIG_HOME", config.string());
  sb.file("elsewhere/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/DL\"\n");
  EXPECT_EQ(user_folder(UserFolderKind::Downloads), sb.home() / "DL");
}

// Asking for the app data folder only names it; nothing is made on disk.
TEST(AppDataFolder, IsDotCorvaneInHomeAndNeverCreated) {
  Sandbox sb;
  EXPECT_EQ(app_data_folder(), sb.home() / ".corvane");
  EXPECT_FALSE(fs::exists(sb.home() / ".corvane"));
}

// The expected value starts from the sandbox's defaults; only the system roots and the login name
// are taken from outside the sandbox.
TEST(FoldersFromEnvironment, SandboxWithNoVariablesGivesTheHomeDefaults) {
  Sandbox sb;
  Folders expected = test::sandbox_folders(sb);
  expected.ollama_system_roots = Folders{}.ollama_system_roots;
  // The login name is the machine's; the sandbox's temporary folder is its own.
  expected.user_name = Folders::from_environment().user_name;
  EXPECT_TRUE(expected.user_name && !expected.user_name->empty());
  EXPECT_EQ(expected.temp_folder, sb.root() / "tmp");
  // Every field is compared at once, so any field that reads a variable left unset in the sandbox
  // must equal its default.
  EXPECT_EQ(Folders::from_environment(), expected);
  EXPECT_EQ(expected.ollama_system_roots,
            (std::vector<fs::path>{"/usr/share/ollama", "/var/lib/ollama"}));
  // The server address is the default-built one, and these two checks pin what that default holds.
  EXPECT_EQ(expected.ollama_server, ServerAddress{});
  EXPECT_EQ(expected.ollama_server.ipv4, "127.0.0.1");
  EXPECT_EQ(expected.ollama_server.port, 11434);
}

// The trash the home's files go to follows XDG_DATA_HOME when it is absolute;
// ~/.local/share/Trash counts as well.
TEST(FoldersFromEnvironment, HomeTrash) {
  // Each row sets XDG_DATA_HOME (nullopt unsets it) on the same sandbox and gives the trash list
  // expected. An absolute value adds its own Trash ahead of the home one, and a value equal to the
  // default still gives one entry.
  Sandbox sb;
  const fs::path local = sb.home() / ".local" / "share" / "Trash";
  const struct {
    std::optional<std::string> data_home;
    std::vector<fs::path> trash;
  } cases[] = {
      {std::nullopt, {local}},
      {"/elsewhere", {"/elsewhere/Trash", local}},
      {"relative", {local}},
      {(sb.home() / ".local" / "share").native(), {local}},
  };
  for (const auto& c : cases) {
    sb.set_env("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(Folders::from_environment().home_trash, c.trash) << c.data_home.value_or("(unset)");
  }
}

// Field is a pointer to a Folders member, so one table can check a different field per row through
// .* below.
TEST(FoldersFromEnvironment, Variables) {
  using Field = std::optional<fs::path> Folders::*;
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    Field field;
    std::optional<fs::path> expected;
    bool below_home = false;  // expected is relative to the home folder
  };
  // A store variable is taken as written, existing or not; only empty means unset.
  const Case cases[] = {
      {"OLLAMA_MODELS", "/no/such/models", &Folders::ollama_models, "/no/such/models"},
      {"OLLAMA_MODELS", "relative", &Folders::ollama_models, "relative"},
      {"OLLAMA_MODELS", "", &Folders::ollama_models, std::nullopt},
      {"OLLAMA_MODELS", std::nullopt, &Folders::ollama_models, std::nullopt},
      {"HF_HUB_CACHE", "/hub", &Folders::hf_hub_cache, "/hub"},
      {"HF_HUB_CACHE", "", &Folders::hf_hub_cache, std::nullopt},
      {"HF_HOME", "/hf", &Folders::hf_home, "/hf"},
      {"HF_HOME", "", &Folders::hf_home, std::nullopt},
      {"XDG_CONFIG_HOME", "/elsewhere/config", &Folders::config, "/elsewhere/config"},
      {"XDG_CONFIG_HOME", "relative/config", &Folders::config, ".config", true},
      {"XDG_CONFIG_HOME", std::nullopt, &Folders::config, ".config", true},
      // The scanners have never followed these two.
      {"XDG_CACHE_HOME", "/elsewhere/cache", &Folders::cache, ".cache", true},
      {"XDG_DATA_HOME", "/elsewhere/data", &Folders::data, ".local/share", true},
      // The Python tools' variables, "~" read as the home folder as they read it.
      {"PIP_CACHE_DIR", "/big/pip", &Folders::pip_cache_dir, "/big/pip"},
      {"PIP_CACHE_DIR", "~/pip", &Folders::pip_cache_dir, "pip", true},
      {"UV_CACHE_DIR", "/big/uv", &Folders::uv_cache_dir, "/big/uv"},
      {"UV_CACHE_DIR", "", &Folders::uv_cache_dir, std::nullopt},
      {"CUDA_CACHE_PATH", "/big/nv", &Folders::cuda_cache_path, "/big/nv"},
      {"TRITON_CACHE_DIR", "/big/triton", &Folders::triton_cache_dir, "/big/triton"},
      {"TORCHINDUCTOR_CACHE_DIR", "/big/inductor", &Folders::torchinductor_cache_dir,
       "/big/inductor"},
      {"TORCH_EXTENSIONS_DIR", "/big/ext", &Folders::torch_extensions_dir, "/big/ext"},
      {"VLLM_CACHE_ROOT", "~/vllm", &Folders::vllm_cache_root, "vllm", true},
      {"MODELS_PATH", "/big/models", &Folders::models_path, "/big/models"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    sb.set_env(c.variable, c.value);
    // Rows marked below_home always carry an expected value, so dereferencing it is sound; e.g.
    // "pip" becomes sb.home()/pip.
    const auto expected = c.below_home ? std::optional(sb.home() / *c.expected) : c.expected;
    EXPECT_EQ(Folders::from_environment().*c.field, expected)
        << c.variable << "=" << c.value.value_or("(unset)");
  }
}

// conda's lists: environment folders at ":", package caches at ",".
TEST(FoldersFromEnvironment, CondaListsAreSplit) {
  // For the envs list "::" leaves an empty item and for the packages list the trailing "," does
  // too; both are dropped, and a leading "~" becomes the home folder.
  Sandbox sb;
  sb.set_env("CONDA_ENVS_PATH", "/a/envs::~/b/envs");
  sb.set_env("CONDA_PKGS_DIRS", "/a/pkgs,~/pkgs,");
  const Folders folders = Folders::from_environment();
  EXPECT_EQ(folders.conda_envs_path, (std::vector<fs::path>{"/a/envs", sb.home() / "b/envs"}));
  EXPECT_EQ(folders.conda_pkgs_dirs, (std::vector<fs::path>{"/a/pkgs", sb.home() / "pkgs"}));
  // TMPDIR replaces the sandbox's own temporary folder as written.
  sb.set_env("TMPDIR", "/var/tmp");
  EXPECT_EQ(Folders::from_environment().temp_folder, fs::path("/var/tmp"));
}

// Personal folders follow user-dirs.dirs in Downloads, Documents, Desktop order; a hidden folder
// under home is accepted, and the unlisted Documents keeps its default.
TEST(FoldersFromEnvironment, PersonalFoldersComeFromUserDirs) {
  Sandbox sb;
  sb.file(".config/user-dirs.dirs",
          "XDG_DOWNLOAD_DIR=\"$HOME/.downloads\"\nXDG_DESKTOP_DIR=\"/srv/shared\"\n");
  EXPECT_EQ(Folders::from_environment().personal,
            (std::vector<fs::path>{sb.home() / ".downloads", sb.home() / "Documents",
                                   fs::path("/srv/shared")}));
}

// A path is returned only when its status can be read through any link: a plain file qualifies, a
// link to a folder qualifies, but a dangling link, a missing path, an empty path and nullopt give
// nullopt.
TEST(ExistingFolder, OnlyAPathWhoseStatusCanBeRead) {
  Sandbox sb;
  auto folder = sb.dir("here");
  auto file = sb.file("file");
  auto link = sb.link("link", folder);
  auto dangling = sb.link("dangling", sb.path("gone"));
  EXPECT_EQ(existing_folder(folder), folder);
  EXPECT_EQ(existing_folder(file), file);
  EXPECT_EQ(existing_folder(link), link);
  EXPECT_EQ(existing_folder(dangling), std::nullopt);
  EXPECT_EQ(existing_folder(sb.path("missing")), std::nullopt);
  EXPECT_EQ(existing_folder(fs::path()), std::nullopt);
  EXPECT_EQ(existing_folder(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace corvane
