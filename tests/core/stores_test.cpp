#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"
#include "core/scan.hpp"
#include "core/stores.hpp"
#include "core/user_folders.hpp"

namespace corvane {
namespace {

// Every name a store is known by is its own: no two rows share an id, a
// label, a summary key, a scanner name, a CLI name or an alias, and no alias
// of one store is another's CLI name.
TEST(StoreTable, EveryRowHasNamesOfItsOwn) {
  ASSERT_EQ(kStoreCount, static_cast<std::size_t>(kSourceCount + kOtherToolSourceCount +
                                                  kEnvironmentSourceCount));
  std::set<std::string_view> ids, labels, keys, scanners, spellings;
  for (std::size_t i = 0; i < kStoreCount; ++i) {
    const StoreInfo& s = kStores[i];
    SCOPED_TRACE(std::string(s.id));
    EXPECT_EQ(store_index(s.source), i);
    EXPECT_STREQ(to_string(s.source), std::string(s.id).c_str());
    EXPECT_EQ(store_by_id(s.id), s.source);
    for (const auto* field :
         {&s.id, &s.label, &s.tab, &s.summary_key, &s.cli_name, &s.colour, &s.scanner})
      EXPECT_FALSE(field->empty());
    EXPECT_TRUE(ids.insert(s.id).second);
    EXPECT_TRUE(labels.insert(s.label).second);
    EXPECT_TRUE(keys.insert(s.summary_key).second);
    EXPECT_TRUE(scanners.insert(s.scanner).second);
    EXPECT_TRUE(spellings.insert(s.cli_name).second);
    for (std::string_view alias : names_of(s.aliases)) EXPECT_TRUE(spellings.insert(alias).second);
    // The CLI name is what the completion offers: lower case, no spaces.
    for (char c : s.cli_name) EXPECT_TRUE(c != ' ' && !(c >= 'A' && c <= 'Z')) << s.cli_name;
    EXPECT_TRUE(s.summary_key.ends_with("Bytes"));
    EXPECT_EQ(is_other_tool(s.source), s.tab == "others");
    EXPECT_EQ(is_environment_or_cache(s.source), s.tab == "envs");
    EXPECT_EQ(gives_way_to_own_stores(s.source), is_other_tool(s.source) || s.tab == "envs");
  }
  EXPECT_FALSE(store_by_id("Nowhere"));
  EXPECT_EQ(store(ModelSource::Loose).scanner, kLooseScannerName);
}

// The summary answers one total per row, under the row's key, the first
// stores' before the totals and every later one after them, in table order.
TEST(StoreTable, SummaryKeysFollowTheTable) {
  ScanSummary summary;
  std::vector<ModelEntry> models;
  for (std::size_t i = 0; i < kStoreCount; ++i)
    models.push_back(new_model_entry("i", "n", kStores[i].source, 1ULL << i,
                                     "/p" + std::to_string(i), 0, {}, {}));
  summary = summarize(models);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kStoreCount; ++i) {
    if (i == kStoresBeforeTotals) {
      expected.push_back("totalBytes");
      expected.push_back("totalDiskBytes");
    }
    expected.emplace_back(kStores[i].summary_key);
  }
  const ojson json = to_json(summary);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, expected);
  for (std::size_t i = 0; i < kStoreCount; ++i) {
    EXPECT_EQ(summary.bytes(kStores[i].source), 1ULL << i);
    EXPECT_EQ(json[std::string(kStores[i].summary_key)], 1ULL << i);
  }
  EXPECT_EQ(summary.total_bytes, (1ULL << kStoreCount) - 1);
}

// What a running tool looks like comes from the table: the servers the tools
// document, and the programs they run as.
TEST(StoreTable, ToolsAreToldRunningByTheirRows) {
  const auto ports = default_tool_ports();
  EXPECT_EQ(ports[store_index(ModelSource::Gpt4All)], 4891);
  EXPECT_EQ(ports[store_index(ModelSource::Jan)], 1337);
  EXPECT_EQ(ports[store_index(ModelSource::InvokeAi)], 9090);
  EXPECT_EQ(ports[store_index(ModelSource::Whisper)], 0);
  const auto llama = names_of(store(ModelSource::LlamaCpp).programs);
  EXPECT_EQ(
      std::vector<std::string_view>(llama.begin(), llama.end()),
      (std::vector<std::string_view>{"llama-server", "llama-cli", "llama-run", "llama-mtmd-cli"}));
  EXPECT_TRUE(names_of(store(ModelSource::Jan).programs).empty());
  EXPECT_EQ(Folders{}.tool_ports, ports);
}

}  // namespace
}  // namespace corvane
