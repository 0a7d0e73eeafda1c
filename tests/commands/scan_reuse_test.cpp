// An action on models of the list takes the list's records as they are when
// their files are provably untouched since the scan began, and scans again
// (only the stores concerned, when it can) otherwise.
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/last_scan.hpp"
#include "commands/registry.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "scanners/scanners.hpp"
#include "support/duplicate_home.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

class NoDesktop final : public Desktop {
 public:
  std::optional<fs::path> pick_folder(const std::string&) override { return std::nullopt; }
  Result<void> show_item(const fs::path&) override { return std::unexpected("no desktop"); }
  Result<std::string> fetch(const std::string&, std::size_t) override {
    return std::unexpected("no network");
  }
};

const ModelEntry* by_path(const std::vector<ModelEntry>& models, const fs::path& path) {
  for (const auto& m : models)
    if (m.primary_path == path.native()) return &m;
  return nullptr;
}

// Files made by a test changed a moment ago; a scan counted as begun a few
// seconds from now takes them as changed before it, as it would files
// downloaded last week.
std::int64_t a_scan_beginning_later() {
  return real_time_ns() + 3'000'000'000;
}

struct Fixture {
  Sandbox s;
  NoDesktop desktop;
  TrustedMoveDestinations trusted;
  LastScan last;
  CommandContext context{desktop, trusted, &last, nullptr};
  fs::path a, b;
  std::string a_id, b_id;

  Fixture() {
    s.custom_folder("models");
    a = s.sparse("models/a.safetensors", 1'100'000);
    b = s.sparse("models/b.safetensors", 1'200'000);
    const ScanResult scan = run_scan(false);
    last.store(scan, a_scan_beginning_later());
    a_id = by_path(scan.models, a)->id;
    b_id = by_path(scan.models, b)->id;
  }
  // A home where a scan finds nothing: whatever is found now was not scanned.
  void leave_home() {
    s.set_env("HOME", s.dir("elsewhere").native());
    s.set_env("XDG_CONFIG_HOME", s.dir("elsewhere/.config").native());
    s.set_env("XDG_CACHE_HOME", s.dir("elsewhere/.cache").native());
  }
};

TEST(ScanReuse, RecordsWhoseFilesAreUntouchedAreTakenWithoutAScan) {
  Fixture f;
  f.leave_home();
  auto found = resolve_seen_models({f.b_id, f.a_id}, true, f.context);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].primary_path, f.b.native());
  EXPECT_EQ((*found)[1].primary_path, f.a.native());
  EXPECT_EQ((*found)[1].size_bytes, 1'100'000u);
  // A request stopped before it began takes nothing, though nothing is scanned.
  WorkToken work;
  work.cancel();
  CommandContext stopped_context = f.context;
  stopped_context.work = &work;
  auto stopped = resolve_seen_models({f.a_id}, true, stopped_context);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, cancelled_error().message);
}

// Each a change that leaves device and inode as they were; the last puts the
// modification time back as well. The action then scans, and a scan of the
// home left behind finds nothing: the record is refused, never taken.
TEST(ScanReuse, AnyChangeToAFileSendsTheActionToAScan) {
  struct Case {
    const char* name;
    void (*change)(const fs::path&);
  };
  const Case cases[] = {
      {"grown", [](const fs::path& p) { fs::resize_file(p, 1'100'001); }},
      {"touched", [](const fs::path& p) { ::utimes(p.c_str(), nullptr); }},
      {"permissions changed", [](const fs::path& p) { ::chmod(p.c_str(), 0600); }},
      {"rewritten with its time put back",
       [](const fs::path& p) {
         struct stat st;
         ::stat(p.c_str(), &st);
         fs::resize_file(p, 0);
         fs::resize_file(p, 1'100'000);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.change(f.a);
    f.leave_home();
    auto found = resolve_seen_models({f.a_id}, true, f.context);
    EXPECT_FALSE(found.has_value());
    // The other record is untouched and still needs no scan.
    EXPECT_TRUE(resolve_seen_models({f.b_id}, true, f.context).has_value());
    // Both at once: one changed record sends all to a scan.
    EXPECT_FALSE(resolve_seen_models({f.b_id, f.a_id}, true, f.context).has_value());
  }
}

TEST(ScanReuse, FilesChangedDuringTheScanAreNeverTakenAsUnchanged) {
  Sandbox s;
  s.custom_folder("models");
  const fs::path a = s.sparse("models/a.safetensors", 1'100'000);
  const ScanResult scan = run_scan(false);
  // The scan began now: the file changed less than a second before.
  const auto known = known_models(scan, real_time_ns());
  ASSERT_EQ(known.size(), 1u);
  ASSERT_EQ(known[0].unchanged_since.size(), 1u);
  EXPECT_FALSE(known[0].unchanged_since[0].has_value());
  EXPECT_FALSE(unchanged_records(known, {known[0].entry.id}).has_value());
  // Without a beginning, nothing is.
  EXPECT_FALSE(known_models(scan)[0].unchanged_since[0].has_value());
  EXPECT_TRUE(unchanged_records(known_models(scan, a_scan_beginning_later()), {known[0].entry.id})
                  .has_value());
}

// The records of a scan of some stores are those of a full scan: the stores
// before them in the table run too, so data they share is counted where a
// full scan counts it.
TEST(ScanReuse, AScanOfSomeStoresMakesTheirRecordsAsAFullScanDoes) {
  Sandbox s;
  test::DuplicateHome home(s);
  s.sparse("Downloads/loose.gguf", 20'000'000);
  const ScanResult full = run_scan(true);
  const ModelSource wanted[] = {ModelSource::HuggingFace};
  const ScanResult part = run_store_scan(wanted, nullptr);
  std::size_t hub = 0;
  for (const auto& m : part.models) {
    EXPECT_NE(m.source, ModelSource::Loose) << m.primary_path;
    EXPECT_TRUE(m.source == ModelSource::Ollama || m.source == ModelSource::LmStudio ||
                m.source == ModelSource::HuggingFace)
        << m.primary_path;
    if (m.source != ModelSource::HuggingFace) continue;
    ++hub;
    const ModelEntry* same = by_path(full.models, m.primary_path);
    ASSERT_NE(same, nullptr) << m.primary_path;
    EXPECT_EQ(same->id, m.id);
    EXPECT_EQ(same->size_bytes, m.size_bytes);
    EXPECT_EQ(same->reclaimable_bytes, m.reclaimable_bytes);
    EXPECT_EQ(same->all_paths, m.all_paths);
  }
  EXPECT_EQ(hub, 1u);
  bool loose = false;
  for (const auto& m : full.models) loose = loose || m.source == ModelSource::Loose;
  EXPECT_TRUE(loose);
}

// A folder may change inside without changing itself: a record with one is
// scanned again, here through its store's scan only.
TEST(ScanReuse, ARecordWithAFolderIsScannedAgain) {
  Sandbox s;
  test::DuplicateHome home(s);
  NoDesktop desktop;
  TrustedMoveDestinations trusted;
  LastScan last;
  CommandContext context{desktop, trusted, &last, nullptr};
  const ScanResult scan = run_scan(true);
  last.store(scan, a_scan_beginning_later());
  std::string hub_id;
  for (const auto& m : scan.models)
    if (m.source == ModelSource::HuggingFace) hub_id = m.id;
  ASSERT_FALSE(hub_id.empty());
  auto found = resolve_seen_models({hub_id}, true, context);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  // A file added inside the repository changes the record: the scan sees it.
  s.file(".cache/huggingface/hub/models--pub--tiny/blobs/extra", std::string(5000, 'x'));
  found = resolve_seen_models({hub_id}, true, context);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().code, kRefused);
}

}  // namespace
}  // namespace corvane
