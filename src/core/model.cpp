#include "core/model.hpp"

#include "core/text.hpp"

namespace corvane {

const char* to_string(ModelSource source) {
  switch (source) {
    case ModelSource::Ollama: return "Ollama";
    case ModelSource::LmStudio: return "LmStudio";
    case ModelSource::HuggingFace: return "HuggingFace";
    case ModelSource::Loose: return "Loose";
    case ModelSource::Whisper: return "Whisper";
    case ModelSource::ComfyUi: return "ComfyUi";
    case ModelSource::CodingCache: return "CodingCache";
    case ModelSource::Custom: return "Custom";
  }
  return "Custom";
}

const char* to_string(DeleteRisk risk) {
  switch (risk) {
    case DeleteRisk::Safe: return "Safe";
    case DeleteRisk::Risky: return "Risky";
    case DeleteRisk::Unknown: return "Unknown";
  }
  return "Unknown";
}

ModelEntry new_model_entry(std::string id, std::string name, ModelSource source, std::uint64_t size,
                           std::string path, std::int64_t modified,
                           std::optional<std::string> quantization,
                           std::optional<std::string> description) {
  ModelEntry entry;
  entry.id = std::move(id);
  entry.name = std::move(name);
  entry.source = source;
  entry.size_bytes = size;
  entry.reclaimable_bytes = size;
  entry.all_paths = {path};
  entry.primary_path = std::move(path);
  entry.last_modified = modified;
  entry.delete_risk = DeleteRisk::Safe;
  entry.quantization = std::move(quantization);
  entry.description = std::move(description);
  entry.is_large = is_large_size(size);
  return entry;
}

ScanSummary summarize(const std::vector<ModelEntry>& models) {
  ScanSummary s;
  for (const auto& m : models) {
    const auto bytes = m.reclaimable_bytes;
    switch (m.source) {
      case ModelSource::Ollama: s.ollama_bytes += bytes; break;
      case ModelSource::LmStudio: s.lm_studio_bytes += bytes; break;
      case ModelSource::HuggingFace: s.hugging_face_bytes += bytes; break;
      case ModelSource::Loose: s.loose_bytes += bytes; break;
      case ModelSource::Whisper: s.whisper_bytes += bytes; break;
      case ModelSource::ComfyUi: s.comfy_ui_bytes += bytes; break;
      case ModelSource::CodingCache: s.coding_cache_bytes += bytes; break;
      case ModelSource::Custom: s.custom_bytes += bytes; break;
    }
    s.total_bytes += bytes;
  }
  return s;
}

namespace {
ojson optional_text(const std::optional<std::string>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}
}  // namespace

ojson to_json(const ModelEntry& e) {
  ojson j = ojson::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["source"] = to_string(e.source);
  j["sizeBytes"] = e.size_bytes;
  j["reclaimableBytes"] = e.reclaimable_bytes;
  j["primaryPath"] = path_text(e.primary_path);
  ojson paths = ojson::array();
  for (const auto& p : e.all_paths) paths.push_back(path_text(p));
  j["allPaths"] = std::move(paths);
  j["lastModified"] = e.last_modified;
  j["deleteRisk"] = to_string(e.delete_risk);
  j["quantization"] = optional_text(e.quantization);
  j["description"] = optional_text(e.description);
  j["isLarge"] = e.is_large;
  j["partialHash"] = optional_text(e.partial_hash);
  return j;
}

ojson to_json(const ScanSummary& s) {
  ojson j = ojson::object();
  j["ollamaBytes"] = s.ollama_bytes;
  j["lmStudioBytes"] = s.lm_studio_bytes;
  j["huggingFaceBytes"] = s.hugging_face_bytes;
  j["looseBytes"] = s.loose_bytes;
  j["whisperBytes"] = s.whisper_bytes;
  j["comfyUiBytes"] = s.comfy_ui_bytes;
  j["codingCacheBytes"] = s.coding_cache_bytes;
  j["customBytes"] = s.custom_bytes;
  j["totalBytes"] = s.total_bytes;
  return j;
}

ojson to_json(const ScanResult& r) {
  ojson models = ojson::array();
  for (const auto& m : r.models) models.push_back(to_json(m));
  ojson j = ojson::object();
  j["models"] = std::move(models);
  j["summary"] = to_json(r.summary);
  j["errors"] = r.errors;
  return j;
}

std::string dump_compact(const ojson& value) {
  return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string dump_pretty(const ojson& value) {
  return value.dump(2, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace corvane
