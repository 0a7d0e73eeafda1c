#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace corvane {

// Whether a file name ends with one of the (lower-case) extensions, ignoring
// case. The name is lower-cased once rather than once per extension.
inline bool has_any_extension(std::string_view name, std::span<const std::string_view> extensions) {
  const std::string lower = to_lower_full(name);
  return std::ranges::any_of(extensions,
                             [&](std::string_view ext) { return lower.ends_with(ext); });
}

// The stem of a file name with spaces as "_" and lower-cased: the text that
// several scanners put after their id prefix.
inline std::string id_stem(std::string_view name) {
  return to_lower_full(replace_all(file_stem(name), " ", "_"));
}

}  // namespace corvane
