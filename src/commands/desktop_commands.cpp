#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "commands/commands.hpp"
#include "commands/desktop.hpp"
#include "core/product.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"

namespace corvane {

namespace {

constexpr const char* kReportFileName = "corvane-report.md";
constexpr const char* kDatedReportPrefix = "corvane-report-";
constexpr const char* kPickFolderTitle = "Select a folder to scan for AI models";
// Deeper JSON than this from the network is refused unread: writing JSON out
// recurses once per level, so whoever answers the update URL could otherwise
// overflow the stack with a small document.
constexpr int kMaxJsonDepth = 64;

// Whether the text opens more than `limit` arrays or objects inside one
// another, counting brackets outside strings. Linear and allocation-free, so
// it can look at anything before the JSON reader does.
bool json_nested_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Writes all of `content` to the open file and closes it.
Result<void> write_and_close(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(os_error(error));
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  // A full disk may only show when the data is handed to the file system.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
  return {};
}

// Creates or truncates the file (0666 before the umask) and writes all of it.
// A link in its place is refused, never followed: it would have the report
// overwrite whatever file it leads to.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  return write_and_close(fd, content);
}

// Today's local date as year-month-day, for the report's file name.
std::string local_date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[16] = "";
  if (localtime_r(&now, &local)) std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string dated_report_name(const std::string& date, int number) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely about `prefix + date`.
  std::string name(kDatedReportPrefix);
  name += date;
  if (number > 1) {
    name += '-';
    name += std::to_string(number);
  }
  name += ".md";
  return name;
}

// Puts the written file at `target` unless something is there already.
// Some file systems cannot rename without replacing; a hard link does the
// same there.
int place_without_replacing(const std::filesystem::path& temp,
                            const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(temp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
}

// Saves a report in the folder under a name no file there has yet:
// corvane-report-{date}.md, then -2, -3 and so on, so that no earlier report
// is ever replaced. It is written aside first and appears whole.
Result<std::filesystem::path> save_new_report(const std::filesystem::path& folder,
                                              const std::string& date, std::string_view content) {
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path temp = folder / (".corvane-report-" + std::to_string(::getpid()) +
                                               "-" + std::to_string(serial++) + ".tmp");
  // Written through the descriptor that created it: opening the name again
  // would follow whatever link took its place meanwhile.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  if (auto written = write_and_close(fd, content); !written) {
    ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }
  for (int number = 1; number <= 1000; ++number) {
    const std::filesystem::path target = folder / dated_report_name(date, number);
    const int error = place_without_replacing(temp, target);
    if (error == 0) return target;
    if (error != EEXIST) {
      ::unlink(temp.c_str());
      return std::unexpected(os_error(error));
    }
  }
  ::unlink(temp.c_str());
  return std::unexpected(Error{EEXIST, "There are too many reports of this day already"});
}

}  // namespace

Outcome cmd_platform_name(const Args&, CommandContext&) {
  return ojson("linux");
}

Outcome cmd_reveal_in_finder(const Args& args, CommandContext& context) {
  auto item = canonical_path(args.text("path"));
  if (!item) return std::unexpected(item.error().prefixed("Cannot show the file: "));
  if (context.desktop.show_item(*item)) return ojson(nullptr);
  // No file manager answered (a desktop without one, or a bare window
  // manager): the folder holding the item opens with whatever handles
  // folders. What failed on the bus means nothing to the user.
  const auto status = stat_path(*item);
  const std::filesystem::path folder =
      status && S_ISDIR(status->st_mode) ? *item : item->parent_path();
  if (context.desktop.open_folder(folder)) return ojson(nullptr);
  return std::unexpected(
      Error{kNotFound, "No file manager is installed to show " + path_text(item->native())});
}

Outcome cmd_open_external(const Args& args, CommandContext& context) {
  const std::string& url = args.text("url");
  if (!url.starts_with("https://") && !url.starts_with("mailto:"))
    return std::unexpected(Error{kRefused, "Only https and mailto links can be opened"});
  auto opened = context.desktop.open(url);
  if (!opened) return std::unexpected(opened.error());
  return ojson(nullptr);
}

Outcome cmd_save_report(const Args& args, CommandContext& context) {
  auto desktop_folder = user_folder(UserFolderKind::Desktop);
  if (!desktop_folder) return std::unexpected(Error{kNotFound, "Cannot find the Desktop folder"});
  const std::filesystem::path target = *desktop_folder / kReportFileName;
  auto written = write_whole_file(target, args.text("content"));
  if (!written && written.error().code == ELOOP)
    return std::unexpected(Error{kRefused, path_text(target) +
                                               " is a link; the report was not saved over what "
                                               "it leads to"});
  if (!written) return std::unexpected(written.error());
  // The report is saved; not being able to show it is no failure.
  if (path_exists(target)) (void)context.desktop.open(target.string());
  return ojson(path_text(target));
}

// The report under a new dated name on the Desktop, or in the home folder
// when the Desktop cannot take it; never over an earlier report.
Outcome cmd_export_report(const Args& args, CommandContext& context) {
  const std::string& content = args.text("content");
  const std::string date = local_date();
  const std::string name = dated_report_name(date, 1);
  std::string desktop_error = "there is no Desktop folder";
  std::string tried = "the Desktop";
  if (auto desktop = user_folder(UserFolderKind::Desktop)) {
    tried = path_text(*desktop / name);
    auto saved = save_new_report(*desktop, date, content);
    if (saved) {
      (void)context.desktop.open(saved->string());
      return ojson{{"path", path_text(*saved)}, {"inDesktop", true}, {"desktopError", nullptr}};
    }
    desktop_error = saved.error().message;
  }
  auto home = home_folder();
  if (!home) return std::unexpected("Cannot save the report to " + tried + ": " + desktop_error);
  auto saved = save_new_report(*home, date, content);
  if (!saved)
    return std::unexpected("Cannot save the report to " + tried + " (" + desktop_error +
                           ") nor to " + path_text(*home / name) + " (" + saved.error().message +
                           ")");
  (void)context.desktop.open(saved->string());
  return ojson{{"path", path_text(*saved)}, {"inDesktop", false}, {"desktopError", desktop_error}};
}

Outcome cmd_check_update(const Args&, CommandContext& context) {
  auto body = context.desktop.fetch(product::kUpdateManifestUrl, product::kUpdateManifestMaxBytes);
  if (!body) return std::unexpected(body.error());
  if (json_nested_deeper_than(*body, kMaxJsonDepth))
    return std::unexpected("The update manifest is nested more than " +
                           std::to_string(kMaxJsonDepth) + " levels deep");
  // A plain json keeps object members sorted by key, which is the order the
  // manifest is answered in.
  try {
    return ojson::parse(nlohmann::json::parse(*body).dump());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Outcome cmd_pick_folder(const Args&, CommandContext& context) {
  auto folder = context.desktop.pick_folder(kPickFolderTitle);
  if (!folder) return ojson(nullptr);
  return ojson(path_text(*folder));
}

}  // namespace corvane
