/*
 * Leaves and collects the markers for stored files kept aside. note_kept_aside creates an empty
 * file in the data folder's kept-aside folder, named after the aside file. take_kept_aside_notes
 * deletes each marker whose name begins with a known stored name and a dot, and turns each one it
 * deleted into a message.
 */
#include "core/kept_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "core/fd.hpp"
#include "core/text.hpp"
#include "core/user_folders.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderName = "kept-aside";

struct Kind {
  std::string_view stored_name;
  std::string_view what;
};
constexpr Kind kKinds[] = {{"trash_log.json", "The restore log"},
                           {"move_log.json", "The move log"},
                           {"custom_paths.json", "The custom folder list"},
                           {"hash_cache.sqlite", "The hash cache"}};

}  // namespace

void note_kept_aside(const fs::path& aside) {
  auto data = app_data_folder();
  if (!data) return;
  const fs::path folder = *data / kFolderName;
  // An existing folder is used as it is; any other failure leaves no note.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  // A note that cannot be left costs only the message; the file is kept anyway.
  UniqueFd marker(::open((folder / aside.filename()).c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

std::vector<std::string> take_kept_aside_notes() {
  std::vector<std::string> out;
  auto data = app_data_folder();
  if (!data) return out;
  const fs::path folder = *data / kFolderName;
  DirPtr dir(::opendir(folder.c_str()));
  if (!dir) return out;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    // The dot right after the stored name lets "trash_log.json.corrupt-…" through but not a longer
    // name such as "trash_log.jsonx".
    for (const Kind& kind : kKinds)
      if (name.size() > kind.stored_name.size() && name.starts_with(kind.stored_name) &&
          name[kind.stored_name.size()] == '.')
        names.emplace_back(name);
  }
  // Sorted so that the messages come in name order rather than directory order.
  std::ranges::sort(names);
  for (const auto& name : names) {
    // Two scans at once: the one that removes the marker tells.
    if (::unlinkat(::dirfd(dir.get()), name.c_str(), 0) != 0) continue;
    for (const Kind& kind : kKinds)
      if (name.starts_with(kind.stored_name)) {
        // The path named is the aside file's name in the data folder itself, not the marker.
        out.push_back(std::string(kind.what) + " could not be read; it was kept as " +
                      path_text(*data / name));
        break;
      }
  }
  return out;
}

}  // namespace corvane
