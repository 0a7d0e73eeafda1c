#include "core/custom_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/app_files.hpp"
#include "core/file_lock.hpp"
#include "core/kept_aside.hpp"
#include "core/model.hpp"
#include "core/text.hpp"
#include "core/user_folders.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

constexpr const char* kStoreName = "custom_paths.json";
constexpr const char* kBackupSuffix = ".bak";

std::optional<fs::path> store_path() {
  if (auto folder = app_data_folder()) return *folder / kStoreName;
  return std::nullopt;
}

struct Store {
  std::vector<std::string> paths;
  // The file exists but could not be read or is not a list of strings:
  // saving over it would lose whatever the user had in it.
  bool unusable = false;
  std::optional<std::string> raw;  // its bytes, when they could be read
};

std::optional<std::vector<std::string>> parse_list(const std::string& text) {
  // The JSON reader would skip a byte order mark; the file allows only white
  // space around the array.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> paths;
  paths.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    // A stored path holding NUL names no folder; it is dropped, not scanned.
    if (auto text = element.get<std::string>(); text.find('\0') == std::string::npos)
      paths.push_back(std::move(text));
  }
  return paths;
}

Store read_store(const std::optional<fs::path>& path = store_path()) {
  Store store;
  if (!path) return store;
  auto text = read_small_file(AT_FDCWD, *path);
  if (!text) {
    struct stat st;
    store.unusable = ::lstat(path->c_str(), &st) == 0;
    return store;
  }
  if (auto paths = parse_list(*text)) {
    store.paths = std::move(*paths);
  } else {
    store.unusable = true;
    store.raw = std::move(*text);
  }
  return store;
}

// Gives the prepared copy at `temp` the first free backup name
// ("custom_paths.json.bak", then ".bak.1", ".bak.2", ...), so that a later
// unusable list never replaces the copy of an earlier one.
int rename_to_free_backup(const fs::path& store, const fs::path& temp) {
  for (int n = 0; n < 1000; ++n) {
    std::string name = store.native() + kBackupSuffix;
    if (n > 0) name += "." + std::to_string(n);
    const int error = rename_no_replace(temp, name);
    if (error == 0) note_kept_aside(name);
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

// Keeps the old content of an unusable store beside it before it is replaced.
Result<void> keep_backup(const Store& store) {
  auto path = store_path();
  if (!path) return {};
  const fs::path temp = path->native() + kBackupSuffix + ".tmp-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  int error = 0;
  if (store.raw) {
    if (auto written = write_file_atomic(temp, *store.raw); !written) return written;
  } else if (::link(path->c_str(), temp.c_str()) != 0) {
    // Unreadable: a second name for the same file keeps it once the store is
    // renamed over, without reading it.
    error = errno;
  }
  if (error == 0) error = rename_to_free_backup(*path, temp);
  if (error != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(Error{error,
                                 "The custom folder list could not be read, and a copy of it "
                                 "could not be kept: " +
                                     os_error_text(error)});
  }
  return {};
}

// Holds the list's lock for one load-change-save cycle.
Result<FileLock> lock_store() {
  auto path = store_path();
  if (!path) return std::unexpected(Error{kNotFound, "Cannot find home folder"});
  auto lock = FileLock::acquire(FileLock::beside(*path));
  if (!lock) return std::unexpected(lock.error());
  return std::move(*lock);
}

Result<void> replace_store(const Store& old, const std::vector<std::string>& paths) {
  if (!store_path()) return std::unexpected(Error{kNotFound, "Cannot find home folder"});
  if (old.unusable) {
    if (auto kept = keep_backup(old); !kept) return kept;
  }
  return save_custom_paths(paths);
}

}  // namespace

std::vector<std::string> load_custom_paths() {
  return read_store().paths;
}

std::vector<std::string> load_custom_paths(const fs::path& app_data_folder) {
  return read_store(app_data_folder / kStoreName).paths;
}

Result<void> save_custom_paths(const std::vector<std::string>& paths) {
  auto folder = app_data_folder();
  if (!folder) return std::unexpected(Error{kNotFound, "Cannot find home folder"});
  if (auto made = create_folders(*folder); !made) return made;
  ojson list = ojson::array();
  for (const auto& p : paths) list.push_back(p);
  return write_file_atomic(*folder / kStoreName, dump_pretty(list));
}

Result<void> add_custom_path(const std::string& path) {
  // A NUL would cut the path short wherever it is used as a file name.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(Error{kInvalidInput, "Invalid path"});
  // A relative folder would be read from wherever the scan happens to run.
  if (path.empty()) return std::unexpected(Error{kInvalidInput, "No folder was given"});
  if (!path.starts_with('/'))
    return std::unexpected(
        Error{kInvalidInput, "A custom folder must be an absolute path: " + path_text(path)});
  auto lock = lock_store();
  if (!lock) return std::unexpected(lock.error());
  Store store = read_store();
  if (std::ranges::find(store.paths, path) != store.paths.end()) return {};
  std::vector<std::string> paths = store.paths;
  paths.push_back(path);
  return replace_store(store, paths);
}

Result<void> remove_custom_path(const std::string& path) {
  auto lock = lock_store();
  if (!lock) return std::unexpected(lock.error());
  Store store = read_store();
  std::vector<std::string> paths = store.paths;
  std::erase(paths, path);
  return replace_store(store, paths);
}

}  // namespace corvane
