#pragma once

#include "core/user_folders.hpp"
#include "support/sandbox.hpp"

namespace corvane::test {

// The folders a scan is handed for a home folder when no variable is set and
// no user-dirs file exists, except that the system-wide Ollama installs are
// folders of the test too ("usr-share-ollama" and "var-lib-ollama" in
// `system_root`).
inline Folders folders_at_home(const fs::path& home, const fs::path& system_root) {
  Folders folders;
  folders.home = home;
  folders.config = home / ".config";
  folders.cache = home / ".cache";
  folders.data = home / ".local" / "share";
  folders.app_data = home / ".corvane";
  folders.personal = {home / "Downloads", home / "Documents", home / "Desktop"};
  folders.ollama_system_roots = {system_root / "usr-share-ollama", system_root / "var-lib-ollama"};
  folders.xdg_cache_home = home / ".cache";
  folders.xdg_cache_home_raw = home / ".cache";
  folders.home_trash = {home / ".local" / "share" / "Trash"};
  folders.temp_folder = system_root / "tmp";
  return folders;
}

// The same for the sandbox's home, the system-wide Ollama installs beside it.
// Tests change fields of it rather than the environment.
inline Folders sandbox_folders(const Sandbox& sb) {
  return folders_at_home(sb.home(), sb.root());
}

}  // namespace corvane::test
