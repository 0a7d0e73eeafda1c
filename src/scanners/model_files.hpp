#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/scan.hpp"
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

// A model file met by walk_model_files: its name as text, its path as raw bytes.
struct ModelFile {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
};

// Walks a folder (links below it not followed) and makes a record of every
// regular file whose name does not begin with ".", has one of the extensions
// and holds at least min_bytes. A file whose status cannot be read adds
// "stat {path}: {error}" to the errors instead.
void walk_model_files(const std::filesystem::path& root,
                      std::span<const std::string_view> extensions, std::uint64_t min_bytes,
                      ScannerOutput& out, const std::function<ModelEntry(ModelFile&&)>& make);

}  // namespace corvane
