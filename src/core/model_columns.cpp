/*
 * Converts model records between row form (a vector of ModelEntry, or a JSON array of record
 * objects) and column form (one JSON object holding one array per name in kModelFields).
 * empty_columns lays out the arrays in kModelFields order. Both to_columns overloads append one
 * value per field per record. columns_length checks the shape, and from_columns rebuilds the
 * records from it.
 */
#include "core/model_columns.hpp"

#include <string_view>

#include "core/text.hpp"

namespace corvane {

// This order is the columns' order: to_columns appends values by position in it, and from_columns
// relies on primaryPath coming before allPaths.
const std::array<const char*, 16> kModelFields = {
    "id",          "name",         "source",     "sizeBytes",    "reclaimableBytes", "primaryPath",
    "allPaths",    "lastModified", "deleteRisk", "quantization", "description",      "isLarge",
    "partialHash", "diskBytes",    "lastUsed",   "usedBy"};

namespace {

ojson optional_text(const std::optional<std::string>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}

// Column arrays, one per field, each with room for every record.
ojson empty_columns(std::size_t rows) {
  ojson columns = ojson::object();
  for (const char* field : kModelFields) {
    ojson column = ojson::array();
    column.get_ref<ojson::array_t&>().reserve(rows);
    columns[field] = std::move(column);
  }
  return columns;
}

}  // namespace

ojson to_columns(const std::vector<ModelEntry>& models) {
  ojson columns = empty_columns(models.size());
  // The columns by position (kModelFields order): no key is looked up per record.
  auto& members = columns.get_ref<ojson::object_t&>();
  // These pointers stay valid while values are appended, because only the arrays grow, never the
  // object. Member f is taken as field f, which holds only while the object keeps the insertion
  // order empty_columns used.
  std::array<ojson::array_t*, kModelFields.size()> column{};
  for (std::size_t f = 0; f < column.size(); ++f)
    column[f] =
        &(members.begin() + static_cast<std::ptrdiff_t>(f))->second.get_ref<ojson::array_t&>();
  for (const auto& e : models) {
    // Each append below goes to the next column, so the appends must match kModelFields one for
    // one. A new field needs both a name there and an append here, or every later column shifts.
    std::size_t f = 0;
    column[f++]->emplace_back(e.id);
    column[f++]->emplace_back(e.name);
    column[f++]->emplace_back(to_string(e.source));
    column[f++]->emplace_back(e.size_bytes);
    column[f++]->emplace_back(e.reclaimable_bytes);
    column[f++]->emplace_back(path_text(e.primary_path));
    // A single path equal to the primary path goes out as null instead of repeating it. An empty
    // path list still goes out as an empty array.
    if (e.all_paths.size() == 1 && e.all_paths[0] == e.primary_path) {
      column[f++]->emplace_back(nullptr);
    } else {
      ojson paths = ojson::array();
      for (const auto& p : e.all_paths) paths.push_back(path_text(p));
      column[f++]->push_back(std::move(paths));
    }
    column[f++]->emplace_back(e.last_modified);
    column[f++]->emplace_back(to_string(e.delete_risk));
    column[f++]->push_back(optional_text(e.quantization));
    column[f++]->push_back(optional_text(e.description));
    column[f++]->emplace_back(e.is_large);
    column[f++]->push_back(optional_text(e.partial_hash));
    column[f++]->emplace_back(e.disk_bytes);
    column[f++]->push_back(e.last_used ? ojson(*e.last_used) : ojson(nullptr));
    ojson users = ojson::array();
    for (const auto& u : e.used_by) users.push_back(to_json(u));
    column[f++]->push_back(std::move(users));
  }
  return columns;
}

ojson to_columns(const ojson& models) {
  // Anything but an array counts as no records and gives sixteen empty columns.
  const std::size_t rows = models.is_array() ? models.size() : 0;
  ojson columns = empty_columns(rows);
  std::array<ojson::array_t*, kModelFields.size()> column{};
  for (std::size_t f = 0; f < column.size(); ++f)
    column[f] = &columns[kModelFields[f]].get_ref<ojson::array_t&>();
  for (std::size_t i = 0; i < rows; ++i) {
    const ojson& record = models[i];
    // A record that is not an object gives a row of nulls, so every column keeps the same length.
    const bool object = record.is_object();
    for (std::size_t f = 0; f < kModelFields.size(); ++f) {
      auto it = object ? record.find(kModelFields[f]) : record.end();
      ojson value = object && it != record.end() ? *it : ojson(nullptr);
      // This uses the same null shorthand, decided by comparing JSON values, so a one-element
      // allPaths that differs from primaryPath stays an array.
      if (std::string_view(kModelFields[f]) == "allPaths" && value.is_array() &&
          value.size() == 1) {
        auto primary = record.find("primaryPath");
        if (primary != record.end() && value[0] == *primary) value = nullptr;
      }
      column[f]->push_back(std::move(value));
    }
  }
  return columns;
}

std::optional<std::size_t> columns_length(const ojson& columns) {
  if (!columns.is_object()) return std::nullopt;
  std::optional<std::size_t> rows;
  for (const char* field : kModelFields) {
    auto it = columns.find(field);
    // Every field must be present and be an array of the first one's length, and extra members are
    // ignored. With zero records every array is empty and the result is 0, not nothing.
    if (it == columns.end() || !it->is_array() || (rows && it->size() != *rows))
      return std::nullopt;
    rows = it->size();
  }
  return rows;
}

std::optional<ojson> from_columns(const ojson& columns) {
  const auto rows = columns_length(columns);
  if (!rows) return std::nullopt;
  std::array<const ojson*, kModelFields.size()> column{};
  for (std::size_t f = 0; f < kModelFields.size(); ++f) column[f] = &columns[kModelFields[f]];
  ojson models = ojson::array();
  models.get_ref<ojson::array_t&>().reserve(*rows);
  for (std::size_t i = 0; i < *rows; ++i) {
    ojson record = ojson::object();
    for (std::size_t f = 0; f < kModelFields.size(); ++f) {
      const ojson& value = (*column[f])[i];
      // Because primaryPath precedes allPaths, the record already holds it here. For example,
      // primaryPath "/m/a" with allPaths null becomes allPaths ["/m/a"].
      if (std::string_view(kModelFields[f]) == "allPaths" && value.is_null())
        record[kModelFields[f]] = ojson::array({record["primaryPath"]});
      else
        record[kModelFields[f]] = value;
    }
    models.push_back(std::move(record));
  }
  return models;
}

}  // namespace corvane
