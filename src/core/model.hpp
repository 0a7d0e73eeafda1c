#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

// JSON values whose object members keep insertion order: every record we
// answer with has a fixed key order.
using ojson = nlohmann::ordered_json;

enum class ModelSource {
  Ollama,
  LmStudio,
  HuggingFace,
  Loose,
  Whisper,
  ComfyUi,
  CodingCache,
  Custom
};
inline constexpr int kSourceCount = 8;

enum class DeleteRisk { Safe, Risky, Unknown };

const char* to_string(ModelSource source);
const char* to_string(DeleteRisk risk);

inline constexpr std::uint64_t kLargeThreshold = 10'000'000'000ULL;

struct ModelEntry {
  std::string id;
  std::string name;
  ModelSource source = ModelSource::Custom;
  std::uint64_t size_bytes = 0;
  std::uint64_t reclaimable_bytes = 0;
  // Paths hold the exact bytes the file system gave; their JSON form is text
  // (invalid UTF-8 replaced), so two different files may read the same there.
  std::string primary_path;
  std::vector<std::string> all_paths;
  std::int64_t last_modified = 0;
  DeleteRisk delete_risk = DeleteRisk::Safe;
  std::optional<std::string> quantization;
  std::optional<std::string> description;
  bool is_large = false;
  std::optional<std::string> partial_hash;
};

struct ScanSummary {
  std::uint64_t ollama_bytes = 0;
  std::uint64_t lm_studio_bytes = 0;
  std::uint64_t hugging_face_bytes = 0;
  std::uint64_t loose_bytes = 0;
  std::uint64_t whisper_bytes = 0;
  std::uint64_t comfy_ui_bytes = 0;
  std::uint64_t coding_cache_bytes = 0;
  std::uint64_t custom_bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct ScanResult {
  std::vector<ModelEntry> models;
  ScanSummary summary;
  std::vector<std::string> errors;
};

inline bool is_large_size(std::uint64_t size) {
  return size > kLargeThreshold;
}

ModelEntry new_model_entry(std::string id, std::string name, ModelSource source, std::uint64_t size,
                           std::string path, std::int64_t modified,
                           std::optional<std::string> quantization,
                           std::optional<std::string> description);

ScanSummary summarize(const std::vector<ModelEntry>& models);

ojson to_json(const ModelEntry& entry);
ojson to_json(const ScanSummary& summary);
ojson to_json(const ScanResult& result);

// Compact text of a JSON value as we answer it: no spaces, UTF-8 kept as is.
std::string dump_compact(const ojson& value);
// The pretty form of our own files: two-space indentation, no final line break.
std::string dump_pretty(const ojson& value);

}  // namespace corvane
