// Times reading and writing a restore log of N entries, as every trash
// command does: `corvane-trash-log-bench [N]` prints the log's size and the
// median of five reads and writes.
//
// `corvane-trash-log-bench --restore N [FOLDER]` trashes N small files of a
// fake home in FOLDER (a new temporary folder by default), one log entry each,
// then times restoring single entries among them and listing what is in the
// trash, as the restore command and the page's trash list do. The fake home
// is left in place for comparing with other tools on the same trash.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
  const double list_ms = median_ms([&] { listed = corvane::trash_entries_in_trash().size(); });
  std::printf("restore one entry among %zu: median %.1f ms (fastest %.1f, slowest %.1f)%s\n",
              ids.size(), times[2], times.front(), times.back(), all_back ? "" : " (FAILED)");
  std::printf("list the %zu entries in the trash: %.1f ms\n", listed, list_ms);
  return all_back ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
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
