#include "core/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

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

TEST(ConfigFolder, RelativeXdgConfigHomeIsIgnored) {
  Sandbox sb;
  sb.set_env("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(config_folder(), sb.home() / ".config");
  sb.set_env("XDG_CONFIG_HOME", "/elsewhere/config");
  EXPECT_EQ(config_folder(), fs::path("/elsewhere/config"));
  sb.set_env("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(config_folder(), sb.home() / ".config");
}

TEST(UserFolder, UserDirsFileCases) {
  struct Case {
    const char* file;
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
  for (const auto& c : cases) {
    Sandbox sb;
    sb.file(".config/user-dirs.dirs", c.file);
    EXPECT_EQ(user_folder(UserFolderKind::Downloads), sb.home() / c.downloads) << c.file;
    EXPECT_EQ(user_folder(UserFolderKind::Documents), sb.home() / c.documents) << c.file;
    EXPECT_EQ(user_folder(UserFolderKind::Desktop), sb.home() / c.desktop) << c.file;
  }
}

TEST(UserFolders, SameFolderListedOnceInFirstPosition) {
  Sandbox sb;
  sb.file(".config/user-dirs.dirs",
          "XDG_DOCUMENTS_DIR=\"/srv/shared\"\nXDG_DESKTOP_DIR=\"/srv/shared/\"\n");
  EXPECT_EQ(user_folders(),
            (std::vector<fs::path>{sb.home() / "Downloads", fs::path("/srv/shared")}));
}

TEST(UserFolders, ReadsUserDirsFromXdgConfigHome) {
  Sandbox sb;
  auto config = sb.dir("elsewhere");
  sb.set_env("XDG_CONFIG_HOME", config.string());
  sb.file("elsewhere/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/DL\"\n");
  EXPECT_EQ(user_folder(UserFolderKind::Downloads), sb.home() / "DL");
}

TEST(AppDataFolder, IsDotCorvaneInHomeAndNeverCreated) {
  Sandbox sb;
  EXPECT_EQ(app_data_folder(), sb.home() / ".corvane");
  EXPECT_FALSE(fs::exists(sb.home() / ".corvane"));
}

}  // namespace
}  // namespace corvane
