/*
 * Finds the devices whose access times mean nothing and clears the last use of records kept on
 * them, and opens model data without updating its access time. noatime_devices(text) reads a
 * mountinfo text line by line, taking the device from the third field and the mount options from
 * the sixth. The form without arguments feeds it this process's mount table, and
 * drop_unrecorded_last_use takes the set it returns.
 */
#include "core/access_times.hpp"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <unordered_map>

#include "core/app_files.hpp"

namespace corvane {

int open_for_reading_data(int dir_fd, const char* name, int flags) {
  const int fd = ::openat(dir_fd, name, flags | O_NOATIME);
  // O_NOATIME is refused with EPERM when the process neither owns the file nor holds CAP_FOWNER;
  // only then is the plain open tried, and any other failure is returned as it came, with errno
  // set.
  if (fd >= 0 || errno != EPERM) return fd;
  return ::openat(dir_fd, name, flags);
}

namespace {

// Only text that is wholly a decimal number passes: "8" gives 8, while "8x" and an empty text give
// nothing.
std::optional<unsigned> number(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool has_option(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    const auto comma = options.find(',');
    // Items are matched whole: "rw,noatime" holds noatime, "rw,noatime2" does not.
    if (options.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::unordered_set<std::uint64_t> noatime_devices(std::string_view mountinfo) {
  // Per device: whether every mount of it seen so far is noatime.
  std::unordered_map<std::uint64_t, bool> all_noatime;
  while (!mountinfo.empty()) {
    const auto newline = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, newline);
    mountinfo =
        newline == std::string_view::npos ? std::string_view{} : mountinfo.substr(newline + 1);
    // id parent major:minor root mount-point options ...
    std::string_view fields[6];
    std::size_t count = 0;
    while (count < 6 && !line.empty()) {
      const auto space = line.find(' ');
      fields[count++] = line.substr(0, space);
      line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    }
    // A line cut short before its options is passed over.
    if (count < 6) continue;
    const auto colon = fields[2].find(':');
    if (colon == std::string_view::npos) continue;
    const auto major = number(fields[2].substr(0, colon));
    const auto minor = number(fields[2].substr(colon + 1));
    if (!major || !minor) continue;
    const auto device = static_cast<std::uint64_t>(::makedev(*major, *minor));
    const bool noatime = has_option(fields[5], "noatime");
    // A device mounted twice, once noatime and once relatime, ends false, since the second mount
    // still records reads.
    auto [it, inserted] = all_noatime.try_emplace(device, noatime);
    if (!inserted) it->second = it->second && noatime;
  }
  std::unordered_set<std::uint64_t> out;
  for (const auto& [device, noatime] : all_noatime)
    if (noatime) out.insert(device);
  return out;
}

std::unordered_set<std::uint64_t> noatime_devices() {
  auto text = read_small_file(AT_FDCWD, "/proc/self/mountinfo",
                              {.max_bytes = 16u << 20, .follow_links = true});
  if (!text) return {};
  return noatime_devices(*text);
}

void drop_unrecorded_last_use(std::vector<ModelEntry>& models,
                              const std::unordered_set<std::uint64_t>& devices) {
  if (devices.empty()) return;
  for (ModelEntry& m : models) {
    struct stat status;
    if (::stat(m.primary_path.c_str(), &status) != 0) continue;
    if (!devices.contains(static_cast<std::uint64_t>(status.st_dev))) continue;
    m.last_used.reset();
    const std::string text(kNoAccessTimesText);
    m.description = m.description ? *m.description + "; " + text : text;
  }
}

}  // namespace corvane
