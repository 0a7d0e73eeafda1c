#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::test {

namespace fs = std::filesystem;

// A private temporary folder per test holding a fake home. While it lives,
// HOME and the XDG variables point into it and the variables that steer the
// scanners are unset, so nothing reaches the real home or trash. Everything is
// removed and restored when it goes away.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& root() const { return root_; }
  const fs::path& home() const { return home_; }
  // A path below the home folder.
  fs::path path(std::string_view relative) const { return home_ / relative; }

  // Each creates missing parent folders and returns the full path.
  fs::path dir(std::string_view relative) const;
  fs::path file(std::string_view relative, std::string_view content = "") const;
  // A file of the given size that takes no disk space.
  fs::path sparse(std::string_view relative, std::uint64_t size) const;
  fs::path link(std::string_view relative, const fs::path& target) const;

  // Lists a folder below the home as the user's custom folder; files of at
  // least 1 MB with a model extension in it are then models of their own.
  fs::path custom_folder(std::string_view relative) const;

  // Sets (or with nullopt unsets) an environment variable until the sandbox ends.
  void set_env(const std::string& name, std::optional<std::string> value);

 private:
  fs::path root_;
  fs::path home_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

// Sets a file's modification time (seconds and nanoseconds since the epoch).
void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds = 0);

std::string read_all(const fs::path& path);

// Whether the path itself is a symbolic link.
bool is_link(const fs::path& path);

// Deterministic bytes that differ along the whole length (no two pages alike).
std::string content_of_size(std::size_t size, char seed);

}  // namespace corvane::test
