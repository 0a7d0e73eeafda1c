#include "core/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/app_files.hpp"
#include "core/toolkit.hpp"
#include "core/user_dirs.hpp"

namespace corvane {

namespace {

struct KindInfo {
  const char* key;
  const char* fallback;
};

KindInfo info(UserFolderKind kind) {
  switch (kind) {
    case UserFolderKind::Downloads: return {"DOWNLOAD", "Downloads"};
    case UserFolderKind::Documents: return {"DOCUMENTS", "Documents"};
    case UserFolderKind::Desktop: return {"DESKTOP", "Desktop"};
  }
  return {"DESKTOP", "Desktop"};
}

}  // namespace

std::optional<std::string> user_dirs_value(const std::string& text, const std::string& key) {
  const std::string prefix = "XDG_" + key + "_DIR=";
  std::istringstream lines(text);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(lines, line)) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(start);
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    if (rest.empty() || rest.front() != '"') continue;
    rest.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '\\' && i + 1 < rest.size()) {
        value.push_back(rest[++i]);
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value.push_back(c);
      }
    }
    if (closed) found = std::move(value);  // the last line for a key wins, as with a shell
  }
  return found;
}

namespace {

// A variable's value when it is set and not empty.
std::optional<std::filesystem::path> variable(const char* name) {
  if (const char* value = std::getenv(name); value && *value) return std::filesystem::path(value);
  return std::nullopt;
}

// A variable's value with a leading "~" or "~/" standing for the home folder,
// as Python's expanduser reads the Hugging Face variables; "~user" stays as written.
std::optional<std::filesystem::path> home_relative_variable(const char* name) {
  auto value = variable(name);
  if (!value) return value;
  const std::string& text = value->native();
  if (text != "~" && !text.starts_with("~/")) return value;
  auto home = home_folder();
  if (!home) return value;
  std::string rest = text.substr(1);
  while (rest.starts_with("/")) rest.erase(0, 1);
  return rest.empty() ? *home : *home / rest;
}

// The folder a Hugging Face variable names when it exists, else the one below
// HF_HOME, else below the XDG cache, else below the home's ".cache".
std::optional<std::filesystem::path> hugging_face_folder(
    const Folders& folders, const std::optional<std::filesystem::path>& own_variable,
    const char* child) {
  if (auto own = existing_folder(own_variable)) return own;
  if (auto hf_home = existing_folder(folders.hf_home)) return *hf_home / child;
  if (auto xdg = existing_folder(folders.xdg_cache_home)) return *xdg / "huggingface" / child;
  if (folders.cache) return *folders.cache / "huggingface" / child;
  return std::nullopt;
}

// A variable holding a list of folders, each read as home_relative_variable
// reads a single one; empty parts are passed over.
std::vector<std::filesystem::path> home_relative_list(const char* name, char separator) {
  std::vector<std::filesystem::path> out;
  auto value = variable(name);
  if (!value) return out;
  const std::string text = value->native();
  auto home = home_folder();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (home && (part == "~" || part.starts_with("~/"))) {
      std::string rest = part.substr(1);
      while (rest.starts_with("/")) rest.erase(0, 1);
      out.push_back(rest.empty() ? *home : *home / rest);
    } else {
      out.emplace_back(std::move(part));
    }
  }
  return out;
}

// A field of the real uid's entry in the user database (its login name,
// its home folder); none when the entry or the field is missing or empty.
std::optional<std::string> own_user_field(char* passwd::*field) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->*field && *(result->*field))
    return std::string(result->*field);
  return std::nullopt;
}

// The login name of the real uid, as the user database gives it.
std::optional<std::string> login_name() {
  return own_user_field(&passwd::pw_name);
}

std::optional<std::filesystem::path> configured_user_folder(UserFolderKind kind) {
  auto home = home_folder();
  if (!home) return std::nullopt;
  auto config = config_folder();
  if (!config) return std::nullopt;
  // Users keep their configs as links (dotfile managers): it is followed.
  auto text = read_small_file(AT_FDCWD, *config / "user-dirs.dirs", {.follow_links = true});
  if (!text) return std::nullopt;
  auto value = user_dirs_value(*text, info(kind).key);
  if (!value) return std::nullopt;
  if (*value == "$HOME/") return std::nullopt;
  if (value->starts_with("$HOME/")) return *home / value->substr(6);
  if (value->starts_with("/")) return std::filesystem::path(*value);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (auto dir = own_user_field(&passwd::pw_dir)) return std::filesystem::path(std::move(*dir));
  return std::nullopt;
}

std::optional<std::filesystem::path> config_folder() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg);
  if (auto home = home_folder()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_folder(UserFolderKind kind) {
  if (auto configured = configured_user_folder(kind)) return configured;
  if (auto home = home_folder()) return *home / info(kind).fallback;
  return std::nullopt;
}

std::vector<std::filesystem::path> user_folders() {
  std::vector<std::filesystem::path> out;
  for (auto kind :
       {UserFolderKind::Downloads, UserFolderKind::Documents, UserFolderKind::Desktop}) {
    auto folder = user_folder(kind);
    if (!folder) continue;
    bool seen = false;
    for (const auto& f : out) seen = seen || same_path(f, *folder);
    if (!seen) out.push_back(std::move(*folder));
  }
  return out;
}

std::optional<std::filesystem::path> app_data_folder() {
  if (auto home = home_folder()) return *home / ".corvane";
  return std::nullopt;
}

Folders Folders::from_environment() {
  Folders folders;
  folders.home = home_folder();
  folders.config = config_folder();
  if (folders.home) {
    folders.cache = *folders.home / ".cache";
    folders.data = *folders.home / ".local" / "share";
  }
  folders.app_data = app_data_folder();
  folders.personal = user_folders();
  folders.ollama_models = variable("OLLAMA_MODELS");
  folders.hf_hub_cache = home_relative_variable("HF_HUB_CACHE");
  folders.hf_home = home_relative_variable("HF_HOME");
  folders.hf_xet_cache = home_relative_variable("HF_XET_CACHE");
  folders.xdg_cache_home = home_relative_variable("XDG_CACHE_HOME");
  folders.llama_cache = variable("LLAMA_CACHE");
  folders.hf_datasets_cache = home_relative_variable("HF_DATASETS_CACHE");
  folders.torch_home = home_relative_variable("TORCH_HOME");
  folders.invokeai_root = home_relative_variable("INVOKEAI_ROOT");
  folders.xdg_cache_home_raw = variable("XDG_CACHE_HOME");
  folders.pip_cache_dir = home_relative_variable("PIP_CACHE_DIR");
  folders.uv_cache_dir = home_relative_variable("UV_CACHE_DIR");
  // conda splits its list of environment folders at the path separator and
  // its list of package caches at commas.
  folders.conda_envs_path = home_relative_list("CONDA_ENVS_PATH", ':');
  folders.conda_pkgs_dirs = home_relative_list("CONDA_PKGS_DIRS", ',');
  folders.cuda_cache_path = home_relative_variable("CUDA_CACHE_PATH");
  folders.triton_cache_dir = home_relative_variable("TRITON_CACHE_DIR");
  folders.torchinductor_cache_dir = home_relative_variable("TORCHINDUCTOR_CACHE_DIR");
  folders.torch_extensions_dir = home_relative_variable("TORCH_EXTENSIONS_DIR");
  folders.vllm_cache_root = home_relative_variable("VLLM_CACHE_ROOT");
  folders.models_path = home_relative_variable("MODELS_PATH");
  folders.user_name = login_name();
  // Python's tempfile module, which TorchInductor asks, honours TMPDIR.
  if (auto temp = variable("TMPDIR"); temp && temp->is_absolute()) folders.temp_folder = *temp;
  // Where the trash puts what it takes (see trash_folders), and the usual place.
  if (auto data = variable("XDG_DATA_HOME"); data && data->is_absolute())
    folders.home_trash.push_back(*data / "Trash");
  if (folders.data &&
      std::ranges::find(folders.home_trash, *folders.data / "Trash") == folders.home_trash.end())
    folders.home_trash.push_back(*folders.data / "Trash");
  return folders;
}

std::optional<std::filesystem::path> existing_folder(
    const std::optional<std::filesystem::path>& path) {
  if (path && path_exists(*path)) return path;
  return std::nullopt;
}

std::optional<std::filesystem::path> hugging_face_hub_folder(const Folders& folders) {
  return hugging_face_folder(folders, folders.hf_hub_cache, "hub");
}

std::optional<std::filesystem::path> hugging_face_xet_folder(const Folders& folders) {
  return hugging_face_folder(folders, folders.hf_xet_cache, "xet");
}

std::optional<std::filesystem::path> hugging_face_datasets_folder(const Folders& folders) {
  return hugging_face_folder(folders, folders.hf_datasets_cache, "datasets");
}

}  // namespace corvane
