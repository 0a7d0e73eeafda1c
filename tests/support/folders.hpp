#pragma once

#include "core/user_folders.hpp"
#include "support/sandbox.hpp"

namespace corvane::test {

// The folders a scan is handed in the sandbox when no variable is set and no
// user-dirs file exists, except that the system-wide Ollama installs are
// sandbox folders too ("usr-share-ollama" and "var-lib-ollama" beside the home).
// Tests change fields of it rather than the environment.
inline Folders sandbox_folders(const Sandbox& sb) {
  const fs::path& home = sb.home();
  Folders folders;
  folders.home = home;
  folders.config = home / ".config";
  folders.cache = home / ".cache";
  folders.data = home / ".local" / "share";
  folders.app_data = home / ".corvane";
  folders.personal = {home / "Downloads", home / "Documents", home / "Desktop"};
  folders.ollama_system_roots = {sb.root() / "usr-share-ollama", sb.root() / "var-lib-ollama"};
  folders.xdg_cache_home = home / ".cache";
  folders.xdg_cache_home_raw = home / ".cache";
  folders.home_trash = {home / ".local" / "share" / "Trash"};
  return folders;
}

}  // namespace corvane::test
