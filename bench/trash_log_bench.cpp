// Times reading and writing a restore log of N entries, as every trash
// command does: `corvane-trash-log-bench [N]` prints the log's size and the
// median of five reads and writes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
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
