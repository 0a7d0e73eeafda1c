// The caches the AI tools fill beside their models: the Python package
// managers' downloads, the compiler and kernel caches of CUDA, Triton,
// PyTorch, vLLM and FlashInfer, and LM Studio's session cache. One record per
// cache, at its real place, each walked once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/access_times.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "core/walk.hpp"
#include "scanners/beside_models.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

constexpr const char* kPackageText = "downloaded again when a package is installed";
constexpr const char* kCompiledText = "built again on the next run, which starts slower";
constexpr const char* kSessionText =
    "LM Studio's cache of past chat sessions; made again when a chat goes on";

// The conda installs whose pkgs/ (and envs/) Corvane looks in.
constexpr std::string_view kCondaInstalls[] = {"miniconda3", "anaconda3", "miniforge3",
                                               "mambaforge"};

enum class Kind { Packages, Compiled, Session };

struct CachePlace {
  fs::path path;
  std::string name;
  std::string id;
  Kind kind;
  bool own_only = false;  // in a folder shared by every user: only the user's own
};

std::vector<CachePlace> cache_places(const Folders& folders) {
  std::vector<CachePlace> places;
  auto chosen = [](const std::optional<fs::path>& variable, const std::optional<fs::path>& base,
                   std::string_view below) -> std::optional<fs::path> {
    if (variable) return variable;
    if (base) return *base / below;
    return std::nullopt;
  };
  auto add = [&](std::optional<fs::path> path, std::string name, std::string id, Kind kind,
                 bool own_only = false) {
    if (path) places.push_back({std::move(*path), std::move(name), std::move(id), kind, own_only});
  };
  add(chosen(folders.pip_cache_dir, folders.cache, "pip"), "pip cache", "cache-pip",
      Kind::Packages);
  add(chosen(folders.uv_cache_dir, folders.cache, "uv"), "uv cache", "cache-uv", Kind::Packages);
  if (folders.home) {
    for (std::string_view install : kCondaInstalls)
      add(*folders.home / install / "pkgs", "conda packages (" + std::string(install) + ")",
          "cache-conda-" + std::string(install), Kind::Packages);
    add(*folders.home / ".conda" / "pkgs", "conda packages (.conda)", "cache-conda-dotconda",
        Kind::Packages);
  }
  for (const fs::path& pkgs : folders.conda_pkgs_dirs)
    add(pkgs, "conda packages (" + path_text(pkgs) + ")",
        "cache-conda-" + to_lower_full(path_text(pkgs.parent_path().filename().native())),
        Kind::Packages);
  add(chosen(folders.cuda_cache_path, folders.home, ".nv/ComputeCache"), "CUDA kernel cache",
      "cache-cuda", Kind::Compiled);
  add(chosen(folders.triton_cache_dir, folders.home, ".triton/cache"), "Triton kernel cache",
      "cache-triton", Kind::Compiled);
  if (folders.torchinductor_cache_dir)
    add(folders.torchinductor_cache_dir, "TorchInductor cache", "cache-torchinductor",
        Kind::Compiled, true);
  else if (folders.user_name)
    add(folders.temp_folder / ("torchinductor_" + *folders.user_name), "TorchInductor cache",
        "cache-torchinductor", Kind::Compiled, true);
  add(chosen(folders.torch_extensions_dir, folders.cache, "torch_extensions"), "PyTorch extensions",
      "cache-torch-extensions", Kind::Compiled);
  if (folders.cache)
    add(*folders.cache / "torch" / "kernels", "PyTorch kernel cache", "cache-torch-kernels",
        Kind::Compiled);
  add(chosen(folders.vllm_cache_root, folders.cache, "vllm"), "vLLM cache", "cache-vllm",
      Kind::Compiled);
  if (folders.cache) {
    add(*folders.cache / "flashinfer", "FlashInfer cache", "cache-flashinfer", Kind::Compiled);
    add(*folders.cache / "lm-studio" / ".session_cache", "LM Studio session cache",
        "cache-lmstudio-sessions", Kind::Session);
  }
  return places;
}

// Names a download of CUDA or torch goes by: the packages themselves, the
// CUDA libraries they pull in, and the "+cu124" tags of CUDA builds.
constexpr std::string_view kCudaPrefixes[] = {
    "torch",    "pytorch",   "nvidia",       "cuda",        "cudnn",    "libcublas",
    "libcufft", "libcurand", "libcusolver",  "libcusparse", "libcudnn", "libcudart",
    "libnccl",  "nccl",      "libnvjitlink", "libnvjpeg",   "triton",   "cupy",
    "tensorrt", "xformers",  "flash_attn",   "flash-attn",  "jaxlib"};
constexpr std::string_view kCudaTags[] = {"+cu1", "_cu1", "-cu1", "cuda1"};

bool is_cuda_or_torch_name(std::string_view name) {
  const std::string lower = to_lower_full(name);
  return std::ranges::any_of(kCudaPrefixes, [&](auto p) { return lower.starts_with(p); }) ||
         std::ranges::any_of(kCudaTags, [&](auto t) { return lower.find(t) != std::string::npos; });
}

bool has_cuda_or_torch_component(std::string_view relative) {
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    if (is_cuda_or_torch_name(relative.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return false;
}

// pip keeps its downloads under hashed names; a wheel's bytes are a zip whose
// first entry names the package ("torch/__init__.py"). Only large bodies are
// looked at, and only their first few hundred bytes.
constexpr std::uint64_t kPeekedBodyBytes = 1'000'000;

bool wheel_body_is_cuda_or_torch(const WalkEntry& entry) {
  UniqueFd file(open_for_reading_data(entry.at_fd(), entry.at_name()));
  if (!file) return false;
  std::array<unsigned char, 30 + 256> head{};
  const ssize_t n = ::pread(file.get(), head.data(), head.size(), 0);
  if (n < 30 || head[0] != 'P' || head[1] != 'K' || head[2] != 3 || head[3] != 4) return false;
  const std::size_t length = head[26] | (static_cast<std::size_t>(head[27]) << 8);
  const std::size_t available = static_cast<std::size_t>(n) - 30;
  const std::string_view first(reinterpret_cast<const char*>(head.data()) + 30,
                               std::min(length, available));
  return has_cuda_or_torch_component(first);
}

std::string share_text(std::uint64_t part, std::uint64_t whole) {
  if (part == 0 || whole == 0) return kPackageText;
  const std::uint64_t percent = part * 100 / whole;
  const std::string share = percent == 0 ? "under 1%" : std::to_string(percent) + "%";
  return "CUDA and torch wheels are " + share + " of it; " + kPackageText;
}

}  // namespace

std::vector<fs::path> tool_cache_places(const Folders& folders) {
  std::vector<fs::path> out;
  for (const CachePlace& place : cache_places(folders)) out.push_back(place.path);
  return out;
}

ScannerOutput scan_tool_caches(const Folders& folders) {
  ScannerOutput out;
  RealPlaces places;
  for (CachePlace& place : cache_places(folders)) {
    auto real = places.first(place.path, out.errors);
    if (!real) continue;
    if (place.own_only) {
      struct stat st;
      if (::stat(real->c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    }
    // The share is of the files' blocks: folders hold no downloads.
    std::uint64_t cuda_bytes = 0, file_bytes = 0;
    EachFile each_file;
    if (place.kind == Kind::Packages)
      each_file = [&](const WalkEntry& entry, const struct stat& status) {
        file_bytes += allocated_bytes(status);
        bool cuda = has_cuda_or_torch_component(entry.relative_path());
        if (!cuda && entry.name().ends_with(".body") &&
            static_cast<std::uint64_t>(status.st_size) >= kPeekedBodyBytes)
          cuda = wheel_body_is_cuda_or_torch(entry);
        if (cuda) cuda_bytes += allocated_bytes(status);
      };
    FolderUsage usage = folder_usage(*real, false, &out.errors, &out.references, each_file);
    if (usage.bytes == 0) continue;
    std::string description;
    switch (place.kind) {
      case Kind::Packages: description = share_text(cuda_bytes, file_bytes); break;
      case Kind::Compiled: description = kCompiledText; break;
      case Kind::Session: description = kSessionText; break;
    }
    ModelEntry entry =
        new_model_entry(std::move(place.id), std::move(place.name), ModelSource::ToolCache,
                        usage.bytes, real->native(), usage.newest, std::nullopt, description);
    out.models.push_back(with_usage_figures(std::move(entry), std::move(usage)));
  }
  return out;
}

}  // namespace corvane
