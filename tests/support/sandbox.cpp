#include "support/sandbox.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::test {

namespace {

fs::path make_temp_root() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return fs::path(pattern);
}

void remove_tree(const fs::path& root) {
  std::error_code ec;
  // Tests may leave folders without permissions behind; give them back first.
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  ::chmod(root.c_str(), 0700);
  fs::remove_all(root, ec);
}

}  // namespace

Sandbox::Sandbox() : root_(make_temp_root()), home_(root_ / "home") {
  fs::create_directories(home_);
  set_env("HOME", home_.string());
  set_env("XDG_CONFIG_HOME", (home_ / ".config").string());
  set_env("XDG_DATA_HOME", (home_ / ".local/share").string());
  set_env("XDG_CACHE_HOME", (home_ / ".cache").string());
  // TorchInductor's cache lies in the temporary folder by default.
  fs::create_directories(root_ / "tmp");
  set_env("TMPDIR", (root_ / "tmp").string());
  for (const char* name :
       {"OLLAMA_MODELS", "HF_HOME", "HF_HUB_CACHE", "HF_XET_CACHE", "WSL_DISTRO_NAME",
        "LLAMA_CACHE", "HF_DATASETS_CACHE", "TORCH_HOME", "INVOKEAI_ROOT", "PIP_CACHE_DIR",
        "UV_CACHE_DIR", "CONDA_ENVS_PATH", "CONDA_PKGS_DIRS", "CUDA_CACHE_PATH", "TRITON_CACHE_DIR",
        "TORCHINDUCTOR_CACHE_DIR", "TORCH_EXTENSIONS_DIR", "VLLM_CACHE_ROOT", "MODELS_PATH"})
    set_env(name, std::nullopt);
}

Sandbox::~Sandbox() {
  for (const auto& [name, value] : saved_env_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  remove_tree(root_);
}

void Sandbox::set_env(const std::string& name, std::optional<std::string> value) {
  if (!saved_env_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

fs::path Sandbox::dir(std::string_view relative) const {
  auto p = path(relative);
  fs::create_directories(p);
  return p;
}

fs::path Sandbox::file(std::string_view relative, std::string_view content) const {
  auto p = path(relative);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

fs::path Sandbox::sparse(std::string_view relative, std::uint64_t size) const {
  auto p = path(relative);
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    throw std::runtime_error("cannot make sparse file " + p.string());
  ::close(fd);
  return p;
}

fs::path Sandbox::link(std::string_view relative, const fs::path& target) const {
  auto p = path(relative);
  fs::create_directories(p.parent_path());
  fs::create_symlink(target, p);
  return p;
}

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = nanoseconds;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed for " + path.string());
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path Sandbox::custom_folder(std::string_view relative) const {
  const fs::path folder = dir(relative);
  file(".corvane/custom_paths.json", nlohmann::json::array({folder.native()}).dump());
  return folder;
}

bool is_link(const fs::path& path) {
  return fs::is_symlink(fs::symlink_status(path));
}

std::string content_of_size(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

}  // namespace corvane::test
