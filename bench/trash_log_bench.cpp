// Times reading and writing a restore log of N entries, as every trash
// command does: `corvane-trash-log-bench [N]` prints the log's size and the
// median of five reads and writes.
//
// `corvane-trash-log-bench --restore N [FOLDER]` trashes N small files of a
// fake home in FOLDER (a new temporary folder by default), one log entry each,
// then times restoring single entries among them and listing what is in the
// trash, as the restore command and the page's trash list do. The fake home
// is left in place for comparing with other tools on the same trash.
//
// `corvane-trash-log-bench --list N CLI [FOLDER]` lays out a fake home whose
// trash holds N items with one log entry each, with long names (100,000
// entries make a log of over 64 MiB), then runs `CLI trash-list` and
// `CLI trash-list --json` on it five times each and prints the median wall
// time and the largest peak resident memory of each.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reclaim/trash_info.hpp"
#include "reclaim/trash_log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class Fn>
double median_ms(Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::ranges::sort(times);
  return times[2];
}

int restore_bench(long count, std::filesystem::path root) {
  namespace fs = std::filesystem;
  if (root.empty()) {
    std::string pattern = (fs::temp_directory_path() / "corvane-restore-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    root = pattern;
  }
  const fs::path home = root / "home";
  fs::create_directories(home / "files");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  std::vector<corvane::TrashRequest> requests;
  for (long i = 0; i < count; ++i) {
    const fs::path file = home / "files" / ("model-" + std::to_string(i) + ".gguf");
    std::ofstream(file) << i;
    requests.push_back({.model_id = "custom-model-" + std::to_string(i),
                        .model_name = file.filename().string(),
                        .size_bytes = 8,
                        .source = "Custom",
                        .paths = {file.string()}});
  }
  std::vector<std::string> ids;
  const auto start = Clock::now();
  corvane::trash_models(requests, &ids);
  std::printf("home %s: %zu entries trashed in %.2f s\n", home.c_str(), ids.size(),
              std::chrono::duration<double>(Clock::now() - start).count());
  if (ids.size() < 10) return 1;
  std::vector<double> times;
  bool all_back = true;
  for (int k = 1; k <= 5; ++k) {
    const std::string& id = ids[ids.size() * static_cast<std::size_t>(k) / 7];
    const auto t = Clock::now();
    all_back = corvane::restore_trash_entry(id).has_value() && all_back;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::ranges::sort(times);
  std::size_t listed = 0;
  const double list_ms =
      median_ms([&] { listed = corvane::trash_entries_in_trash().value().size(); });
  std::printf("restore one entry among %zu: median %.1f ms (fastest %.1f, slowest %.1f)%s\n",
              ids.size(), times[2], times.front(), times.back(), all_back ? "" : " (FAILED)");
  std::printf("list the %zu entries in the trash: %.1f ms\n", listed, list_ms);
  return all_back ? 0 : 1;
}

std::filesystem::path new_root(std::filesystem::path root) {
  namespace fs = std::filesystem;
  if (!root.empty()) return root;
  std::string pattern = (fs::temp_directory_path() / "corvane-list-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

int list_bench(long count, const char* cli, std::filesystem::path root) {
  namespace fs = std::filesystem;
  root = new_root(root);
  if (root.empty()) return 1;
  const fs::path home = root / "home";
  const fs::path trash = home / ".local/share/Trash";
  const std::string folder =
      (home / ("models/" + std::string(100, 'd'))).string();  // a long folder name
  fs::create_directories(trash / "files");
  fs::create_directories(trash / "info");
  fs::create_directories(folder);
  fs::create_directories(home / ".corvane");
  const std::int64_t when = 1'765'000'000;
  std::vector<corvane::TrashEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string name = "model-" + n + "-" + std::string(100, 'q') + ".gguf";
    const fs::path stored = trash / "files" / name;
    const fs::path info = trash / "info" / (name + ".trashinfo");
    std::ofstream(stored) << n;
    std::ofstream(info) << corvane::trash::info_file_text(fs::path(folder) / name, when + i % 5);
    struct stat st {};
    ::lstat(stored.c_str(), &st);
    entries.push_back(
        {"custom-" + n + "-1765000000123456789",
         "model " + n + " " + std::string(120, 'n'),
         {folder + "/" + name},
         {info.string()},
         when + i % 5,
         4'920'000'000ULL + static_cast<unsigned long long>(i),
         "Custom",
         {{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}}});
  }
  std::ofstream(home / ".corvane/trash_log.json") << corvane::trash_log_text(entries);
  std::printf("home %s: %ld trash items and a log of %.1f MB laid out in %.1f s\n", home.c_str(),
              count, static_cast<double>(fs::file_size(home / ".corvane/trash_log.json")) / 1e6,
              std::chrono::duration<double>(Clock::now() - start).count());
  entries.clear();
  entries.shrink_to_fit();
  std::fflush(stdout);
  // The table, then the window's JSON of the same listing.
  for (const char* form : {"", "--json"}) {
    std::fflush(stdout);  // nothing of it for the children to print again
    std::vector<double> times;
    long peak_kb = 0;
    for (int run = 0; run < 5; ++run) {
      const auto t = Clock::now();
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        if (!std::freopen("/dev/null", "w", stdout)) ::_exit(127);
        if (*form)
          ::execl(cli, cli, "trash-list", form, static_cast<char*>(nullptr));
        else
          ::execl(cli, cli, "trash-list", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int status = 0;
      struct rusage usage {};
      if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        std::printf("trash-list %s failed\n", form);
        return 1;
      }
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      peak_kb = std::max(peak_kb, usage.ru_maxrss);
    }
    std::ranges::sort(times);
    std::printf(
        "trash-list%s%s of %ld entries: median %.0f ms (fastest %.0f, slowest %.0f), peak RSS "
        "%.1f MB\n",
        *form ? " " : "", form, count, times[2], times.front(), times.back(),
        static_cast<double>(peak_kb) / 1024);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--list")
    return list_bench(argc > 2 ? std::strtol(argv[2], nullptr, 10) : 100'000,
                      argc > 3 ? argv[3] : "corvane-cli", argc > 4 ? argv[4] : "");
  if (argc > 1 && std::string(argv[1]) == "--restore")
    return restore_bench(argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10'000,
                         argc > 3 ? argv[3] : "");
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100'000;
  std::vector<corvane::TrashEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    entries.push_back(
        {"ollama-model" + n + ":8b-1765000000123456789",
         "model" + n + ":8b",
         {"/home/user/.ollama/models/manifests/registry.ollama.ai/library/model" + n + "/8b"},
         {"/home/user/.local/share/Trash/info/8b." + n + ".trashinfo"},
         1'765'000'000 + i,
         4'920'000'000ULL + static_cast<unsigned long long>(i),
         "Ollama",
         {{2049, 1'000'000ULL + static_cast<unsigned long long>(i)}}});
  }
  std::string text;
  const double write_ms = median_ms([&] { text = corvane::trash_log_text(entries); });
  std::size_t parsed = 0;
  const double read_ms = median_ms([&] {
    auto back = corvane::parse_trash_log(text);
    parsed = back ? back->size() : 0;
  });
  std::printf("entries %ld, log %.1f MB, read %.1f ms, write %.1f ms%s\n", count,
              static_cast<double>(text.size()) / 1e6, read_ms, write_ms,
              parsed == entries.size() ? "" : " (READ BACK WRONG)");
  return parsed == entries.size() ? 0 : 1;
}
