#pragma once

#include <array>
#include <optional>
#include <vector>

#include "core/model.hpp"

namespace corvane {

// The names of a record's JSON fields (to_json), in their order.
extern const std::array<const char*, 16> kModelFields;

// Records as columns, the compact form of a long list: one member per field
// of kModelFields, in that order, each holding that field's value of every
// record in the records' order. Member "allPaths" holds null for a record
// whose only path is its primary path. The field names cross once instead of
// once per record, and no object is made per record on either side.
ojson to_columns(const std::vector<ModelEntry>& models);
// The same from records in their JSON form (an array of to_json objects); a
// field a record lacks is null.
ojson to_columns(const ojson& models);
// How many records columns hold; nothing when they are not one array of one
// length for each field.
std::optional<std::size_t> columns_length(const ojson& columns);
// The records of columns in their JSON form, as to_json makes them: the
// inverse of to_columns. Nothing when the columns are not all arrays of one
// length.
std::optional<ojson> from_columns(const ojson& columns);

}  // namespace corvane
