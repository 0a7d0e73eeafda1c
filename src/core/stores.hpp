#pragma once

// Every store Corvane knows, one row each. The record source names, the scan
// summary, the terminal tool's --source, help, man page and completion, the
// window's labels, tabs and colours, and the test of whether a store's tool
// is running are all read from this table; the store's scanner (in the
// scanners layer) is the only other thing a new store needs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvane {

// One value per row of kStores, in the same order.
enum class ModelSource {
  Ollama,
  LmStudio,
  HuggingFace,
  Loose,
  Whisper,
  ComfyUi,
  CodingCache,
  Custom,
  // Other AI tools' stores, shown together in the window.
  LlamaCpp,
  HfDatasets,
  TorchHub,
  SdWebUi,
  InvokeAi,
  Gpt4All,
  Jan,
  TextGenWebUi,
  // What comes with the models: the tools' Python environments, their
  // package and compiler caches, and model runners kept in containers and
  // app sandboxes, shown together in the window.
  PythonEnv,
  ToolCache,
  Sandboxed
};

// A few names; the unused places are left empty.
using StoreNames = std::array<std::string_view, 4>;

struct StoreInfo {
  ModelSource source = ModelSource::Custom;
  std::string_view id{};           // a record's "source" in JSON
  std::string_view label{};        // a record's source as a table row shows it
  std::string_view tab{};          // the window's tab that shows the store
  std::string_view summary_key{};  // the store's total in the scan summary's JSON
  std::string_view cli_name{};     // what corvane-cli's --source takes and offers
  StoreNames aliases{};            // other spellings --source takes, written as cli_name is
  std::string_view colour{};       // the window's colour token: --src-<colour>
  std::string_view scanner{};      // the scanner's name, as scan progress reports it
  // How to tell the store's tool is running: its local server answering on
  // this port of 127.0.0.1 (0: none), or a program of one of these names.
  std::uint16_t port = 0;
  StoreNames programs{};
};

inline constexpr std::array kStores = {
    StoreInfo{.source = ModelSource::Ollama,
              .id = "Ollama",
              .label = "Ollama",
              .tab = "ollama",
              .summary_key = "ollamaBytes",
              .cli_name = "ollama",
              .colour = "ollama",
              .scanner = "ollama"},
    StoreInfo{.source = ModelSource::LmStudio,
              .id = "LmStudio",
              .label = "LM Studio",
              .tab = "lmstudio",
              .summary_key = "lmStudioBytes",
              .cli_name = "lmstudio",
              .colour = "lmstudio",
              .scanner = "lmstudio"},
    StoreInfo{.source = ModelSource::HuggingFace,
              .id = "HuggingFace",
              .label = "HuggingFace",
              .tab = "huggingface",
              .summary_key = "huggingFaceBytes",
              .cli_name = "huggingface",
              .aliases = {"hf"},
              .colour = "huggingface",
              .scanner = "huggingface"},
    StoreInfo{.source = ModelSource::Loose,
              .id = "Loose",
              .label = "Loose File",
              .tab = "loose",
              .summary_key = "looseBytes",
              .cli_name = "loose",
              .aliases = {"loosefile"},
              .colour = "loose",
              .scanner = "loose"},
    StoreInfo{.source = ModelSource::Whisper,
              .id = "Whisper",
              .label = "Whisper",
              .tab = "whisper",
              .summary_key = "whisperBytes",
              .cli_name = "whisper",
              .colour = "whisper",
              .scanner = "whisper"},
    StoreInfo{.source = ModelSource::ComfyUi,
              .id = "ComfyUi",
              .label = "ComfyUI",
              .tab = "comfyui",
              .summary_key = "comfyUiBytes",
              .cli_name = "comfyui",
              .colour = "comfyui",
              .scanner = "comfyui"},
    StoreInfo{.source = ModelSource::CodingCache,
              .id = "CodingCache",
              .label = "AI Cache",
              .tab = "coding",
              .summary_key = "codingCacheBytes",
              .cli_name = "codingcache",
              .aliases = {"aicache"},
              .colour = "coding",
              .scanner = "coding_caches"},
    StoreInfo{.source = ModelSource::Custom,
              .id = "Custom",
              .label = "Custom",
              .tab = "custom",
              .summary_key = "customBytes",
              .cli_name = "custom",
              .colour = "custom",
              .scanner = "custom"},
    StoreInfo{.source = ModelSource::LlamaCpp,
              .id = "LlamaCpp",
              .label = "llama.cpp",
              .tab = "others",
              .summary_key = "llamaCppBytes",
              .cli_name = "llamacpp",
              .aliases = {"llama.cpp"},
              .colour = "others",
              .scanner = "llamacpp",
              .programs = {"llama-server", "llama-cli", "llama-run", "llama-mtmd-cli"}},
    StoreInfo{.source = ModelSource::HfDatasets,
              .id = "HfDatasets",
              .label = "HF Datasets",
              .tab = "others",
              .summary_key = "hfDatasetsBytes",
              .cli_name = "hfdatasets",
              .aliases = {"datasets"},
              .colour = "others",
              .scanner = "hf_datasets"},
    StoreInfo{.source = ModelSource::TorchHub,
              .id = "TorchHub",
              .label = "PyTorch Hub",
              .tab = "others",
              .summary_key = "torchHubBytes",
              .cli_name = "torchhub",
              .aliases = {"torch"},
              .colour = "others",
              .scanner = "torch_hub"},
    StoreInfo{.source = ModelSource::SdWebUi,
              .id = "SdWebUi",
              .label = "SD Web UI",
              .tab = "others",
              .summary_key = "sdWebUiBytes",
              .cli_name = "sdwebui",
              .aliases = {"a1111"},
              .colour = "others",
              .scanner = "sd_webui"},
    StoreInfo{.source = ModelSource::InvokeAi,
              .id = "InvokeAi",
              .label = "InvokeAI",
              .tab = "others",
              .summary_key = "invokeAiBytes",
              .cli_name = "invokeai",
              .aliases = {"invoke"},
              .colour = "others",
              .scanner = "invokeai",
              .port = 9090,
              .programs = {"invokeai-web"}},
    StoreInfo{.source = ModelSource::Gpt4All,
              .id = "Gpt4All",
              .label = "GPT4All",
              .tab = "others",
              .summary_key = "gpt4AllBytes",
              .cli_name = "gpt4all",
              .aliases = {"nomic"},
              .colour = "others",
              .scanner = "gpt4all",
              .port = 4891},
    StoreInfo{.source = ModelSource::Jan,
              .id = "Jan",
              .label = "Jan",
              .tab = "others",
              .summary_key = "janBytes",
              .cli_name = "jan",
              .aliases = {"janai"},
              .colour = "others",
              .scanner = "jan",
              .port = 1337},
    StoreInfo{.source = ModelSource::TextGenWebUi,
              .id = "TextGenWebUi",
              .label = "Text Gen WebUI",
              .tab = "others",
              .summary_key = "textGenWebUiBytes",
              .cli_name = "textgenwebui",
              .aliases = {"oobabooga"},
              .colour = "others",
              .scanner = "textgen_webui"},
    StoreInfo{.source = ModelSource::PythonEnv,
              .id = "PythonEnv",
              .label = "Python env",
              .tab = "envs",
              .summary_key = "pythonEnvBytes",
              .cli_name = "envs",
              .aliases = {"env", "venv", "pythonenv"},
              .colour = "envs",
              .scanner = "python_envs"},
    StoreInfo{.source = ModelSource::ToolCache,
              .id = "ToolCache",
              .label = "Tool cache",
              .tab = "envs",
              .summary_key = "toolCacheBytes",
              .cli_name = "caches",
              .aliases = {"cache", "toolcache"},
              .colour = "envs",
              .scanner = "tool_caches"},
    StoreInfo{.source = ModelSource::Sandboxed,
              .id = "Sandboxed",
              .label = "Sandboxed runner",
              .tab = "envs",
              .summary_key = "sandboxedBytes",
              .cli_name = "sandboxes",
              .aliases = {"sandbox", "containers", "flatpak"},
              .colour = "envs",
              .scanner = "sandboxes",
              // The container runner, RamaLama, and the llama.cpp server both
              // run models with (its name cut to the 15 bytes a process name keeps).
              .programs = {"model-runner", "ramalama", "com.docker.llam", "llama-server"}},
};

inline constexpr std::size_t kStoreCount = kStores.size();

// The scan summary's JSON keeps the order it has always had: the totals of
// the first stores, then totalBytes and totalDiskBytes, then every store
// added since.
inline constexpr std::size_t kStoresBeforeTotals = 8;

// The stores up to Custom, each with a tab of its own; the other tools'
// follow them, then the environments and caches that come with the models.
inline constexpr int kSourceCount = 8;
inline constexpr int kOtherToolSourceCount = 8;
inline constexpr int kEnvironmentSourceCount =
    static_cast<int>(kStoreCount) - kSourceCount - kOtherToolSourceCount;

constexpr std::size_t store_index(ModelSource source) {
  return static_cast<std::size_t>(source);
}

constexpr const StoreInfo& store(ModelSource source) {
  return kStores[store_index(source)];
}

// The store whose record source is `id`, exactly as records spell it.
constexpr std::optional<ModelSource> store_by_id(std::string_view id) {
  for (const StoreInfo& s : kStores)
    if (s.id == id) return s.source;
  return std::nullopt;
}

// The names in use of a few, in order.
constexpr std::span<const std::string_view> names_of(const StoreNames& names) {
  std::size_t n = 0;
  while (n < names.size() && !names[n].empty()) ++n;
  return {names.data(), n};
}

// The port of each store's local server, in table order (0: none).
constexpr std::array<std::uint16_t, kStoreCount> default_tool_ports() {
  std::array<std::uint16_t, kStoreCount> ports{};
  for (std::size_t i = 0; i < kStoreCount; ++i) ports[i] = kStores[i].port;
  return ports;
}

// Whether the source is one of the other tools' (LlamaCpp to TextGenWebUi).
constexpr bool is_other_tool(ModelSource source) {
  const int at = static_cast<int>(source);
  return at >= kSourceCount && at < kSourceCount + kOtherToolSourceCount;
}

// Whether the source is one of the environments and caches (PythonEnv and after).
constexpr bool is_environment_or_cache(ModelSource source) {
  return static_cast<int>(source) >= kSourceCount + kOtherToolSourceCount;
}

// Whether a file of the source's records is left to the stores before it
// when one of those reports it too: the other tools' stores and the
// environments and caches give way to the stores with tabs of their own.
constexpr bool gives_way_to_own_stores(ModelSource source) {
  return static_cast<int>(source) >= kSourceCount;
}

// The row of each value of ModelSource is found by its index.
static_assert([] {
  for (std::size_t i = 0; i < kStoreCount; ++i)
    if (store_index(kStores[i].source) != i) return false;
  return true;
}());

// The other tools' rows are those of the "others" tab.
static_assert([] {
  for (const StoreInfo& s : kStores)
    if (is_other_tool(s.source) != (s.tab == "others")) return false;
  return true;
}());

}  // namespace corvane
