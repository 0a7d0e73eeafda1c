// corvane-cli metrics: the scan in the Prometheus text exposition format,
// over a fake home with store waste and one model file held twice.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/stores.hpp"
#include "support/child.hpp"
#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"
#include "support/waste_layout.hpp"

namespace corvane {
namespace {

using test::CliRun;
using test::run_cli;
using test::Sandbox;
namespace fs = std::filesystem;
using json = nlohmann::json;

struct MetricsHome {
  Sandbox s;
  test::WasteLayout waste{s};
  MetricsHome() {
    for (const char* name : {"a", "b"}) {
      const fs::path p = s.file(".lmstudio/models/pub/" + std::string(name) + "/m.gguf",
                                test::content_of_size(4096, 'm'));
      fs::resize_file(p, 50'000'000);
    }
  }
};

// The samples printed, by name and labels; checks the format on the way:
// each family's HELP and TYPE gauge come before its samples, once.
std::map<std::string, std::uint64_t> samples_of(const std::string& text) {
  std::map<std::string, std::uint64_t> out;
  static const std::regex sample(R"(^([a-z_]+)(\{[^}]*\})? ([0-9]+)$)");
  static const std::regex type(R"(^# TYPE ([a-z_]+) gauge$)");
  std::string family;
  std::vector<std::string> families;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    std::smatch m;
    if (line.starts_with("# HELP ")) continue;
    if (std::regex_match(line, m, type)) {
      family = m[1];
      EXPECT_EQ(std::ranges::count(families, family), 0) << family;
      families.push_back(family);
      continue;
    }
    if (!std::regex_match(line, m, sample)) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    EXPECT_EQ(m[1].str(), family) << line;
    EXPECT_FALSE(out.contains(m[1].str() + m[2].str())) << "twice: " << line;
    out[m[1].str() + m[2].str()] = std::stoull(m[3]);
  }
  return out;
}

TEST(CliMetrics, GaugesPerStoreAddUpToTheCommandsAnswers) {
  MetricsHome h;
  const CliRun r = run_cli(h.s, {"metrics"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto samples = samples_of(r.out);

  const json scan = json::parse(test::run_cmd("scan_all", R"({"includeLoose":false})").out);
  const json waste =
      json::parse(test::run_cmd("find_store_waste", R"({"includeLoose":false})").out);
  const json duplicates =
      json::parse(test::run_cmd("find_duplicates", R"({"includeLoose":false})").out);
  std::uint64_t waste_bytes = 0, duplicate_bytes = 0;
  for (const auto& item : waste.at("items"))
    waste_bytes += item.at("diskBytes").get<std::uint64_t>();
  for (const auto& g : duplicates.at("groups"))
    duplicate_bytes += g.at("reclaimableBytes").get<std::uint64_t>();
  ASSERT_GT(waste_bytes, 0u);
  ASSERT_GT(duplicate_bytes, 0u);

  std::uint64_t models = 0, disk = 0, reclaimable = 0, wasted = 0;
  for (const StoreInfo& store : kStores) {
    const std::string label = "{store=\"" + std::string(store.cli_name) + "\"}";
    for (const char* family : {"corvane_models", "corvane_store_disk_bytes",
                               "corvane_reclaimable_bytes", "corvane_store_waste_bytes"})
      ASSERT_TRUE(samples.contains(family + label)) << family << label << "\n" << r.out;
    models += samples.at("corvane_models" + label);
    disk += samples.at("corvane_store_disk_bytes" + label);
    reclaimable += samples.at("corvane_reclaimable_bytes" + label);
    wasted += samples.at("corvane_store_waste_bytes" + label);
  }
  EXPECT_EQ(models, scan.at("models").size());
  EXPECT_EQ(disk, scan.at("summary").at("totalDiskBytes"));
  EXPECT_EQ(reclaimable, scan.at("summary").at("totalBytes"));
  EXPECT_EQ(wasted, waste_bytes);
  // The hub's old revisions and unfinished downloads, and Ollama's partial pull and unused blob.
  EXPECT_GT(samples.at("corvane_store_waste_bytes{store=\"huggingface\"}"), 0u);
  EXPECT_GT(samples.at("corvane_store_waste_bytes{store=\"ollama\"}"), 0u);
  EXPECT_EQ(samples.at("corvane_models{store=\"lmstudio\"}"), 2u);
  EXPECT_EQ(samples.at("corvane_duplicate_bytes"), duplicate_bytes);
  EXPECT_EQ(samples.at("corvane_scan_errors"), scan.at("errors").size());
}

// A second home beside the sandbox's, holding one LM Studio model.
fs::path other_home(const MetricsHome& h) {
  const fs::path other = h.s.root() / "other";
  fs::create_directories(other / ".lmstudio/models/pub/c");
  std::FILE* f = std::fopen((other / ".lmstudio/models/pub/c/c.gguf").c_str(), "w");
  EXPECT_NE(f, nullptr);
  if (f) {
    std::fputs(test::content_of_size(70'000, 'c').c_str(), f);
    std::fclose(f);
  }
  return other;
}

// Gives the sandbox, both homes included, to user 65534.
void give_to_nobody(const MetricsHome& h, const fs::path& folder) {
  ::chmod(h.s.root().c_str(), 0755);
  for (const auto& p : fs::recursive_directory_iterator(folder))
    ASSERT_EQ(::lchown(p.path().c_str(), 65534, 65534), 0) << p.path();
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
}

// Runs metrics over the sandbox's home and `other`; "" when each home's
// samples carry the expected user and model count, else what differs.
std::string check_two_homes(const MetricsHome& h, const fs::path& other,
                            const std::string& home_owner, const std::string& other_owner) {
  const CliRun r =
      run_cli(h.s, {"metrics", "--home", h.s.home().native(), "--home", other.native()});
  if (r.status != 0) return "metrics failed: " + r.err;
  const auto samples = samples_of(r.out);
  std::string home_user, other_user, problems;
  for (const auto& [key, value] : samples) {
    std::smatch m;
    if (!key.starts_with("corvane_models{")) continue;
    static const std::regex labels(R"re(\{user="([^"]*)",home="([^"]*)",store="lmstudio"\})re");
    if (!std::regex_search(key, m, labels)) continue;
    if (m[2] == h.s.home().native()) {
      home_user = m[1];
      if (value != 2u) problems += "the home holds " + std::to_string(value) + " models; ";
    }
    if (m[2] == other.native()) {
      other_user = m[1];
      if (value != 1u) problems += "the other home holds " + std::to_string(value) + " models; ";
    }
  }
  if (home_user != home_owner) problems += "home labelled user \"" + home_user + "\"; ";
  if (other_user != other_owner) problems += "other home labelled user \"" + other_user + "\"; ";
  if (!samples.contains("corvane_duplicate_bytes{user=\"" + home_user + "\",home=\"" +
                        h.s.home().native() + "\"}"))
    problems += "no duplicate bytes of the home; ";
  return problems.empty() ? "" : problems + "output:\n" + r.out;
}

// Run by root (as CI runs), each home is scanned as its owner: what
// Corvane keeps in another user's home stays theirs.
TEST(CliMetrics, SeveralHomesAreLabelledByUser) {
  MetricsHome h;
  const fs::path other = other_home(h);
  if (::geteuid() != 0) GTEST_SKIP() << "scanning a home as its owner takes root";
  give_to_nobody(h, other);
  EXPECT_EQ(check_two_homes(h, other, "root", "nobody"), "");
  struct stat st {};
  ASSERT_EQ(::stat((other / ".corvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  const CliRun missing = run_cli(h.s, {"metrics", "--home", (h.s.root() / "none").native()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Cannot read home folder"), std::string::npos) << missing.err;
}

// An unprivileged caller scans every home as itself, here user 65534 in a
// forked child with both homes its own.
TEST(CliMetrics, AnUnprivilegedCallerScansEachHomeAsItself) {
  MetricsHome h;
  const fs::path other = other_home(h);
  if (::geteuid() == 0) {
    give_to_nobody(h, h.s.root());
    ASSERT_FALSE(HasFatalFailure());
  }
  const auto outcome = test::run_in_child([&]() -> std::string {
    if (::geteuid() == 0)
      if (auto failed = test::become_user(65534, 65534); !failed.empty()) return failed;
    const passwd* me = ::getpwuid(::geteuid());
    const std::string name = me ? me->pw_name : std::to_string(::geteuid());
    return check_two_homes(h, other, name, name);
  });
  EXPECT_EQ(outcome.kind, test::ChildOutcome::Passed) << outcome.text;
}

// Prometheus's own checker, where the Debian package prometheus is
// installed (it is large, so CI does not install it).
TEST(CliMetrics, PromtoolAcceptsTheOutput) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus); the output is "
                    "checked by this test's own parser only";
  MetricsHome h;
  const CliRun r = run_cli(h.s, {"metrics"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path file = h.s.root() / "corvane.prom";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(r.out.c_str(), f);
    std::fclose(f);
  }
  const std::string command = "promtool check metrics < '" + file.native() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << r.out;
}

}  // namespace
}  // namespace corvane
