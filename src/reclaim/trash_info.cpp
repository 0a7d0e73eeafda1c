#include "reclaim/trash_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/app_files.hpp"
#include "core/fd.hpp"
#include "core/walk.hpp"

namespace corvane::trash {

namespace {

namespace fs = std::filesystem;

// Info files are a few lines; anything far larger is not one.
constexpr std::size_t kInfoMaxBytes = 64 * 1024;

std::string format_date(std::time_t when) {
  struct tm local {};
  ::localtime_r(&when, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  return buffer;
}

std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

struct DateMemo {
  std::unordered_map<std::string, std::int64_t> times;
};
thread_local DateMemo* date_memo = nullptr;

std::optional<std::int64_t> parse_date_now(std::string_view s);

// "YYYY-MM-DDThh:mm:ss" in local time (the older "YYYYMMDDThh:mm:ss" too);
// anything after the seconds is ignored.
std::optional<std::int64_t> parse_date(std::string_view s) {
  if (!date_memo) return parse_date_now(s);
  const std::size_t end = s.size() >= 5 && s[4] == '-' ? 19 : 17;
  const std::string key(s.substr(0, std::min(end, s.size())));
  if (auto it = date_memo->times.find(key); it != date_memo->times.end()) return it->second;
  auto time = parse_date_now(s);
  // Only good dates are kept, and not without end.
  if (time && date_memo->times.size() < 65'536) date_memo->times.emplace(key, *time);
  return time;
}

std::optional<std::int64_t> parse_date_now(std::string_view s) {
  const bool dashed = s.size() >= 5 && s[4] == '-';
  const std::size_t t = dashed ? 10 : 8;
  auto year = digits(s, 0, 4);
  auto month = digits(s, dashed ? 5 : 4, 2);
  auto day = digits(s, dashed ? 8 : 6, 2);
  if (dashed && (s.size() < 8 || s[7] != '-')) return std::nullopt;
  if (s.size() < t + 9 || s[t] != 'T' || s[t + 3] != ':' || s[t + 6] != ':') return std::nullopt;
  auto hour = digits(s, t + 1, 2);
  auto minute = digits(s, t + 4, 2);
  auto second = digits(s, t + 7, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  struct tm local {};
  local.tm_year = *year - 1900;
  local.tm_mon = *month - 1;
  local.tm_mday = *day;
  local.tm_hour = *hour;
  local.tm_min = *minute;
  local.tm_sec = *second;
  local.tm_isdst = -1;
  // The C library keeps the zone it read in shared state, under a lock of
  // its own that race checkers cannot see; the listing converts dates on
  // several threads, so the conversions take turns here as well.
  static std::mutex zone;
  std::lock_guard turn(zone);
  return static_cast<std::int64_t>(std::mktime(&local));
}

}  // namespace

// The outermost cache of a thread owns the memo; nested ones share it.
DeletionDateCache::DeletionDateCache() : owner_(date_memo == nullptr) {
  if (owner_) date_memo = new DateMemo;
}

DeletionDateCache::~DeletionDateCache() {
  if (owner_) {
    delete date_memo;
    date_memo = nullptr;
  }
}

std::string info_file_text(const fs::path& original, std::time_t deleted) {
  return "[Trash Info]\nPath=" + percent_encode(original.native()) +
         "\nDeletionDate=" + format_date(deleted) + "\n";
}

std::optional<InfoFile> parse_info_file(std::string_view content) {
  auto info = parse_info_text(content);
  if (!info) return std::nullopt;
  return InfoFile{fs::path(std::move(info->first)), info->second};
}

std::optional<std::pair<std::string, std::int64_t>> parse_info_text(std::string_view content) {
  std::optional<std::string> path;
  std::optional<std::int64_t> deleted;
  bool first = true;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != "[Trash Info]") return std::nullopt;
      first = false;
      continue;
    }
    if (starts_with(line, "[")) break;  // another group
    // The first occurrence of each key counts.
    if (!path && starts_with(line, "Path=")) {
      path = percent_decode(line.substr(5));
      if (!path) return std::nullopt;
    } else if (!deleted && starts_with(line, "DeletionDate=")) {
      deleted = parse_date(line.substr(13));
      if (!deleted) return std::nullopt;
    }
  }
  if (!path || path->empty() || !deleted) return std::nullopt;
  return std::pair{std::move(*path), *deleted};
}

bool is_info_name(std::string_view name) {
  return name.size() > kInfoSuffix.size() && ends_with(name, kInfoSuffix);
}

std::optional<std::string> read_info_at(int dir_fd, const char* name, struct stat* status) {
  // A trash of many items reads many of these, so each takes one open, one
  // read and one close. Opened without following a link and without waiting
  // (a pipe there gives nothing), and read whole in one go: a regular file
  // gives less than was asked for only at its end. A folder cannot be read,
  // and anything larger than an info file can be is not one.
  UniqueFd f(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return std::nullopt;
  if (status) {
    if (::fstat(f.get(), status) != 0 || !S_ISREG(status->st_mode)) return std::nullopt;
  }
  static thread_local std::array<char, kInfoMaxBytes + 1> buffer;
  ssize_t n;
  do {
    n = ::read(f.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  // Nothing read is no info file (an empty file, or a pipe).
  if (n <= 0 || static_cast<std::size_t>(n) > kInfoMaxBytes) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Only a cache that already exists is updated (file managers read it to show
// the trash size without walking it); a failed update costs the reader a
// recount, nothing more.
void update_directory_sizes(const fs::path& trash, const std::string& stored_name,
                            std::optional<DirectorySize> added) {
  static std::mutex mutex;
  const fs::path file = trash / "directorysizes";
  std::lock_guard lock(mutex);
  auto current = read_small_file(AT_FDCWD, file);
  if (!current) return;
  std::string updated;
  std::size_t start = 0;
  while (start < current->size()) {
    std::size_t end = current->find('\n', start);
    if (end == std::string::npos) end = current->size();
    const std::string_view line = std::string_view(*current).substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      auto name = percent_decode(line.substr(second + 1));
      if (name && *name == stored_name) continue;
    }
    updated.append(line);
    updated += '\n';
  }
  if (added)
    updated += std::to_string(added->bytes) + " " + std::to_string(added->info_mtime) + " " +
               percent_encode(stored_name) + "\n";
  if (updated != *current) (void)write_file_atomic(file, updated);
}

std::uint64_t disk_usage(const fs::path& root) {
  std::uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> linked;
  // Every entry's status is asked for.
  Walker walker(root, {.read_ahead = true});
  while (const auto* e = walker.next()) {
    auto st = e->status();
    if (!st) continue;
    if (!S_ISDIR(st->st_mode) && st->st_nlink > 1 &&
        !linked.insert({st->st_dev, st->st_ino}).second)
      continue;
    total += static_cast<std::uint64_t>(st->st_blocks) * 512;
  }
  return total;
}

}  // namespace corvane::trash
