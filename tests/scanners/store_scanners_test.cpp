#include <gtest/gtest.h>

#include <string_view>

#include "core/stores.hpp"
#include "scanners/scanners.hpp"

namespace corvane {
namespace {

// Every store of the table but the loose files has one scanner, in table
// order, named as its row names it; the loose scan runs apart.
TEST(StoreScanners, OnePerStoreInTableOrder) {
  const auto scanners = store_scanners();
  const auto named = scanner_table();
  ASSERT_EQ(named.size(), scanners.size());
  std::size_t next = 0;
  for (const StoreInfo& s : kStores) {
    SCOPED_TRACE(std::string(s.id));
    if (s.source == ModelSource::Loose) continue;
    ASSERT_LT(next, scanners.size());
    EXPECT_EQ(scanners[next].source, s.source);
    EXPECT_EQ(std::string_view(named[next].name), s.scanner);
    EXPECT_EQ(named[next].scan, scanners[next].scan);
    ++next;
  }
  EXPECT_EQ(next, scanners.size());
}

}  // namespace
}  // namespace corvane
