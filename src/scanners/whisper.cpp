/*
 * Finds Whisper speech model files in fixed folders under the user's cache, data, home and config
 * folders and makes a record of each. scan_whisper keeps the folders that exist and walks each
 * with rules accepting whisper.cpp and .pt names of at least a million bytes, hidden files
 * included. Each entry's id is "whisper-" plus the file name, and whisper_display_name gives its
 * shown name.
 */
#include <glib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

// A place is listed only when its base folder is known, in the order cache, data, home, config.
std::vector<fs::path> whisper_places(const Folders& folders) {
  std::vector<fs::path> out;
  if (folders.cache) out.push_back(*folders.cache / "whisper");
  if (folders.data) out.push_back(*folders.data / "whisper");
  if (folders.home) out.push_back(*folders.home / "whisper.cpp" / "models");
  if (folders.config) out.push_back(*folders.config / "whisper");
  return out;
}

namespace {

// Files under this many bytes are passed over by the walk.
constexpr std::uint64_t kMinimumBytes = 1'000'000;
constexpr const char* kDescription = "Local Whisper transcription model";

// whisper.cpp names files ggml-{size}[-{variant}].bin; the reference package
// keeps {size}.pt files.
bool is_whisper_file(std::string_view name) {
  // Any .pt name matches, with or without the ggml- prefix.
  return (name.starts_with("ggml-") && name.ends_with(".bin")) || name.ends_with(".pt");
}

// Hidden files count like any other.
const ModelFileRules kRules{
    .matches = is_whisper_file, .min_bytes = kMinimumBytes, .hidden = HiddenRule::Kept};

std::string capitalize_first(std::string_view piece) {
  if (piece.empty()) return {};
  // Upper-cases the first UTF-8 character as a whole, whatever its byte length, and leaves the
  // rest as is: "large" becomes "Large".
  const auto first = static_cast<std::size_t>(g_utf8_next_char(piece.data()) - piece.data());
  return to_upper_full(piece.substr(0, first)) + std::string(piece.substr(first));
}

// "ggml-large-turbo.bin" reads as "Whisper Large Turbo", "medium.pt" as
// "Whisper Medium.pt". Expects valid UTF-8.
std::string whisper_display_name(std::string_view name) {
  while (name.ends_with(".bin")) name.remove_suffix(4);
  while (name.starts_with("ggml-")) name.remove_prefix(5);
  std::string out = "Whisper ";
  // Each piece between dashes is capitalised and the pieces are joined with spaces; for the last
  // piece dash is npos, so substr takes the rest. "large-v3" gives "Whisper Large V3"; an empty
  // piece adds only its space.
  for (std::size_t start = 0;;) {
    const auto dash = name.find('-', start);
    out += capitalize_first(name.substr(start, dash - start));
    if (dash == std::string_view::npos) break;
    out += ' ';
    start = dash + 1;
  }
  return out;
}

}  // namespace

ScannerOutput scan_whisper(const Folders& folders) {
  ScannerOutput out;
  for (const auto& folder : existing_folders(whisper_places(folders), &out.errors)) {
    walk_model_files(folder, kRules, out, [](ModelFile&& file) {
      return new_model_entry("whisper-" + file.name, whisper_display_name(file.name),
                             ModelSource::Whisper, file.size, std::move(file.path), file.modified,
                             std::nullopt, kDescription);
    });
  }
  return out;
}

}  // namespace corvane
