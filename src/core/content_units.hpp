#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/model.hpp"

namespace corvane {

// Files of at least this many bytes are content units: 50,000,000 unless a
// test lowered it, so that its files stay small.
std::uint64_t content_unit_min_bytes();
void set_content_unit_min_bytes(std::uint64_t bytes);

// Adds the regular file at `path` to the record's units when it is large
// enough; `status` is the one the scanner already read.
void note_content_unit(ModelEntry& entry, const std::string& path, const struct ::stat& status);

}  // namespace corvane
