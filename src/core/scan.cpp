#include "core/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/access_times.hpp"
#include "core/fd.hpp"
#include "core/walk.hpp"

namespace corvane {

namespace {

// Runs a scanner, turning any escaping exception into a crash marker.
std::optional<ScannerOutput> run_contained(ScannerFn scan, const Folders& folders) noexcept {
  try {
    return scan(folders);
  } catch (...) {
    return std::nullopt;
  }
}

// Reports a scan's tally now and then on a thread of its own, so the scan's
// threads only count; stops with the scan.
class ProgressReporter {
 public:
  ProgressReporter(const WorkToken* work, ScanPacing pacing, const WalkTally& tally,
                   std::span<const Scanner> scanners) {
    if (!work || !work->listened()) return;
    auto run = [work, pacing, &tally, scanners](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      auto wait = pacing.delay;
      while (!wake.wait_for(lock, stop, wait, [] { return false; })) {
        if (stop.stop_requested()) return;
        const int last = tally.last_walker.load(std::memory_order_relaxed);
        std::string_view name;
        if (last >= 0 && static_cast<std::size_t>(last) < scanners.size())
          name = scanners[static_cast<std::size_t>(last)].name;
        else if (last >= 0)
          name = kLooseScannerName;
        work->note(name);
        work->report(tally.folders.load(std::memory_order_relaxed), 0);
        wait = pacing.every;
      }
    };
    try {
      thread_ = std::jthread(run);
    } catch (const std::system_error&) {
      // No thread to spare: the scan goes on without progress.
    }
  }

 private:
  std::jthread thread_;
};

// Whether one path is the other or lies below it.
bool same_or_below(const std::string& path, const std::string& folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The other tools' records (and the environments' and caches') that hold a
// file a store with a tab of its own reports, or lie in a folder it reports,
// are left out: each file is reported once.
void drop_other_tools_repeats(std::vector<ModelEntry>& models) {
  std::vector<const std::string*> reported;
  for (const auto& m : models)
    if (!gives_way_to_own_stores(m.source))
      for (const auto& p : m.all_paths) reported.push_back(&p);
  if (reported.empty()) return;
  auto repeats = [&](const ModelEntry& m) {
    if (!gives_way_to_own_stores(m.source)) return false;
    return std::ranges::any_of(m.all_paths, [&](const std::string& path) {
      return std::ranges::any_of(reported, [&](const std::string* known) {
        return same_or_below(*known, path) || same_or_below(path, *known);
      });
    });
  };
  std::vector<ModelEntry> kept;
  kept.reserve(models.size());
  for (auto& m : models)
    if (!repeats(m)) kept.push_back(std::move(m));
  models = std::move(kept);
}

// Records that scanners named alike get "~1", "~2" and so on after the
// name, in the byte order of their paths (records of one path keep their
// merge order). Walks meet files in whatever order the file system lists
// them; the paths' order gives the same files the same ids scan after scan.
void give_repeated_ids_suffixes(std::vector<ModelEntry>& models) {
  std::unordered_map<std::string, std::vector<std::size_t>> alike;
  for (std::size_t i = 0; i < models.size(); ++i) alike[models[i].id].push_back(i);
  for (auto& entry : alike) {
    auto& group = entry.second;
    if (group.size() < 2) continue;
    std::ranges::stable_sort(
        group, {}, [&](std::size_t i) -> const std::string& { return models[i].primary_path; });
    for (std::size_t k = 1; k < group.size(); ++k) models[group[k]].id += "~" + std::to_string(k);
  }
}

}  // namespace

ScanResult run_scan_with(const Folders& folders, std::span<const Scanner> scanners,
                         LooseScannerFn loose, bool include_loose, LooseRun when,
                         const WorkToken* work, ScanPacing pacing) {
  const std::size_t n = scanners.size();
  WalkTally tally;
  tally.work = work;
  WalkTally* counted = work ? &tally : nullptr;
  ProgressReporter reporter(work, pacing, tally, scanners);
  std::vector<std::optional<ScannerOutput>> outputs(n);
  std::vector<std::thread> threads(n);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      threads[i] = std::thread([&outputs, &folders, counted, i, fn = scanners[i].scan] {
        WalkTallyScope scope(counted, static_cast<int>(i));
        outputs[i] = run_contained(fn, folders);
      });
    } catch (const std::system_error&) {
      // The system refused another thread: do this scanner's work here instead.
      WalkTallyScope scope(counted, static_cast<int>(i));
      outputs[i] = run_contained(scanners[i].scan, folders);
    }
  }

  // Loose records found alongside, or a failure to pass on as if the loose
  // scan had run on this thread.
  ScannerOutput loose_output;
  std::exception_ptr loose_failure;
  std::jthread loose_thread;  // declared last: joined before what it fills goes away
  const bool loose_alongside = include_loose && loose && when == LooseRun::Alongside;
  if (loose_alongside) {
    auto run_loose = [&] {
      WalkTallyScope scope(counted, static_cast<int>(n));
      try {
        loose_output = loose(folders, KnownPaths{});
      } catch (...) {
        loose_failure = std::current_exception();
      }
    };
    try {
      loose_thread = std::jthread(run_loose);
    } catch (const std::system_error&) {
      run_loose();
    }
  }

  ScanResult result;
  // A folder that several scanners could not read is told once.
  std::unordered_set<std::string> told;
  auto add_errors = [&](std::vector<std::string>& errors) {
    for (auto& error : errors)
      if (told.insert(error).second) result.errors.push_back(std::move(error));
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (threads[i].joinable()) threads[i].join();
    if (!outputs[i]) {
      result.errors.emplace_back(kScannerCrashed);
      continue;
    }
    auto& out = *outputs[i];
    std::move(out.models.begin(), out.models.end(), std::back_inserter(result.models));
    add_errors(out.errors);
    std::ranges::move(out.references, std::back_inserter(result.references));
  }
  drop_other_tools_repeats(result.models);

  if (include_loose && loose) {
    KnownPaths known;
    for (const auto& m : result.models)
      for (const auto& p : m.all_paths) known.insert(p);
    if (loose_alongside) {
      if (loose_thread.joinable()) loose_thread.join();
      if (loose_failure) std::rethrow_exception(loose_failure);
      for (auto& m : loose_output.models)
        if (!known.contains(m.primary_path)) result.models.push_back(std::move(m));
      add_errors(loose_output.errors);
      std::ranges::move(loose_output.references, std::back_inserter(result.references));
    } else {
      WalkTallyScope scope(counted, static_cast<int>(n));
      auto out = loose(folders, known);
      std::move(out.models.begin(), out.models.end(), std::back_inserter(result.models));
      add_errors(out.errors);
      std::ranges::move(out.references, std::back_inserter(result.references));
    }
  }

  give_repeated_ids_suffixes(result.models);

  settle_shared_files(result.models);
  // The mount table is read once a scan; most systems have no noatime mount.
  drop_unrecorded_last_use(result.models, noatime_devices());

  std::unordered_map<std::uint64_t, std::uint64_t> size_counts;
  for (const auto& m : result.models)
    if (m.size_bytes >= kDuplicateCandidateBytes) ++size_counts[m.size_bytes];
  for (auto& m : result.models) {
    m.partial_hash.reset();
    // A scan that was stopped reads no file it need not.
    if (stopped(work)) continue;
    if (m.size_bytes >= kDuplicateCandidateBytes && size_counts[m.size_bytes] >= 2)
      m.partial_hash = partial_hash(m.primary_path);
  }

  result.summary = summarize(result.models);
  return result;
}

std::optional<std::string> partial_hash(const std::string& path) {
  constexpr std::size_t kLimit = 65536, kChunk = 8192;
  // A pipe or device put where a model was must not block the scan: the open
  // does not wait, and anything but a regular file is refused.
  UniqueFd file(
      open_for_reading_data(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return std::nullopt;
  const int fd = file.get();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::uint64_t hash = 14695981039346656037ULL;
  unsigned char buffer[kChunk];
  std::size_t total = 0;
  while (total < kLimit) {
    ssize_t n = ::read(fd, buffer, std::min(kChunk, kLimit - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      hash ^= buffer[i];
      hash *= 1099511628211ULL;
    }
    total += static_cast<std::size_t>(n);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(text);
}

}  // namespace corvane
