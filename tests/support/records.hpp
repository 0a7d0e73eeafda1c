#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "core/model.hpp"

namespace corvane::test {

using Ids = std::vector<std::string>;

// The first record with the id, or null.
inline const ModelEntry* find_id(const std::vector<ModelEntry>& models, const std::string& id) {
  auto it = std::ranges::find(models, id, &ModelEntry::id);
  return it == models.end() ? nullptr : &*it;
}

// Ids sorted, for finds whose order is the file system's listing order.
inline std::vector<std::string> sorted_ids(const std::vector<ModelEntry>& models) {
  std::vector<std::string> ids;
  for (const auto& m : models) ids.push_back(m.id);
  std::ranges::sort(ids);
  return ids;
}

}  // namespace corvane::test
