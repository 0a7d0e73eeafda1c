#pragma once

// Where each scanner looks, written once and used both by the scanner and by
// places_looked, so that the list of places a scan names is the one it walked.
// The places may not exist; each scanner checks that itself.

#include <filesystem>
#include <optional>
#include <vector>

#include "core/user_folders.hpp"

namespace corvane {

// The stores Ollama keeps without OLLAMA_MODELS: the user's and the
// system-wide installs'.
std::vector<std::filesystem::path> ollama_default_places(const Folders& folders);
// LM Studio's models folders, the one its settings name first.
std::vector<std::filesystem::path> lmstudio_places(const Folders& folders);
std::vector<std::filesystem::path> whisper_places(const Folders& folders);
// The folders searched for ComfyUI installs.
std::vector<std::filesystem::path> comfyui_places(const Folders& folders);
// The AI assistants' cache folders.
std::vector<std::filesystem::path> coding_cache_places(const Folders& folders);
std::optional<std::filesystem::path> llamacpp_place(const Folders& folders);
std::optional<std::filesystem::path> torch_hub_place(const Folders& folders);
// The folders searched for Stable Diffusion web UI installs.
std::vector<std::filesystem::path> sd_webui_places(const Folders& folders);
// InvokeAI's root folder (its models are in "models").
std::optional<std::filesystem::path> invokeai_place(const Folders& folders);
std::vector<std::filesystem::path> gpt4all_places(const Folders& folders);
std::vector<std::filesystem::path> jan_places(const Folders& folders);
// The Python environments' places, the package, compiler and tool caches',
// and the container runners' and app sandboxes' stores.
std::vector<std::filesystem::path> python_env_places(const Folders& folders);
std::vector<std::filesystem::path> tool_cache_places(const Folders& folders);
std::vector<std::filesystem::path> sandbox_places(const Folders& folders);

}  // namespace corvane
