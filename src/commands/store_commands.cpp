#include "commands/commands.hpp"
#include "core/stores.hpp"

namespace corvane {

// The window learns the stores from the store table once, as it starts, so
// a new store needs nothing of its own there.
Outcome cmd_get_stores(const Args&, CommandContext&) {
  ojson stores = ojson::array();
  for (const StoreInfo& s : kStores) {
    ojson row = ojson::object();
    row["id"] = s.id;
    row["label"] = s.label;
    row["tab"] = s.tab;
    row["summaryKey"] = s.summary_key;
    row["colour"] = s.colour;
    stores.push_back(std::move(row));
  }
  ojson answer = ojson::object();
  answer["stores"] = std::move(stores);
  return answer;
}

}  // namespace corvane
