#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/stores.hpp"

namespace corvane {

enum class UserFolderKind { Downloads, Documents, Desktop };

// HOME when set and not empty, else the user database entry of the real uid.
std::optional<std::filesystem::path> home_folder();
// XDG_CONFIG_HOME when absolute, else the home folder's ".config".
std::optional<std::filesystem::path> config_folder();
// The personal folder of one kind from user-dirs.dirs, else its fallback name
// under the home folder. Not required to exist.
std::optional<std::filesystem::path> user_folder(UserFolderKind kind);
// Downloads, Documents, Desktop in that order, without repetitions.
std::vector<std::filesystem::path> user_folders();
// The home folder's ".corvane"; never created here.
std::optional<std::filesystem::path> app_data_folder();

// Where the local Ollama server is asked whether it runs.
struct ServerAddress {
  std::string ipv4 = "127.0.0.1";
  std::uint16_t port = 11434;
  std::chrono::milliseconds probe_timeout{200};

  bool operator==(const ServerAddress&) const = default;
};

// Every place the scanners look, read from the environment once per scan and
// handed to each scanner, so no scanner reads the environment itself and a
// test can hand them places of its own.
struct Folders {
  std::optional<std::filesystem::path> home;    // home_folder()
  std::optional<std::filesystem::path> config;  // config_folder()
  // The home folder's ".cache" and ".local/share": the scanners have never
  // followed XDG_CACHE_HOME or XDG_DATA_HOME, the Hugging Face ones aside
  // (xdg_cache_home below).
  std::optional<std::filesystem::path> cache;
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> app_data;  // app_data_folder()
  std::vector<std::filesystem::path> personal;    // user_folders()

  // The store variables when set and not empty, the Hugging Face ones with a
  // leading "~" read as the home folder, as the hub library reads them.
  // Whether they name anything is for the scanner to judge (see
  // existing_folder), at scan time.
  std::optional<std::filesystem::path> ollama_models;  // OLLAMA_MODELS
  std::optional<std::filesystem::path> hf_hub_cache;   // HF_HUB_CACHE
  std::optional<std::filesystem::path> hf_home;        // HF_HOME

  // System-wide Ollama installs, each holding ".ollama/models".
  std::vector<std::filesystem::path> ollama_system_roots{"/usr/share/ollama", "/var/lib/ollama"};
  ServerAddress ollama_server;

  std::optional<std::filesystem::path> hf_xet_cache;  // HF_XET_CACHE
  // XDG_CACHE_HOME as set (a leading "~" expanded): only the Hugging Face
  // folders follow it, because the hub library does.
  std::optional<std::filesystem::path> xdg_cache_home;

  // Other AI tools' variables when set and not empty; the Python tools' with
  // a leading "~" read as the home folder, as expanduser reads them.
  std::optional<std::filesystem::path> llama_cache;        // LLAMA_CACHE
  std::optional<std::filesystem::path> hf_datasets_cache;  // HF_DATASETS_CACHE
  std::optional<std::filesystem::path> torch_home;         // TORCH_HOME
  std::optional<std::filesystem::path> invokeai_root;      // INVOKEAI_ROOT
  // XDG_CACHE_HOME exactly as set: llama.cpp takes it without expanding "~".
  std::optional<std::filesystem::path> xdg_cache_home_raw;

  // The Python tools' package caches and environments, their compiler and
  // kernel caches and the container model runner's store, when their
  // variables are set and not empty ("~" read as the home folder, as the
  // Python tools read them).
  std::optional<std::filesystem::path> pip_cache_dir;            // PIP_CACHE_DIR
  std::optional<std::filesystem::path> uv_cache_dir;             // UV_CACHE_DIR
  std::vector<std::filesystem::path> conda_envs_path;            // CONDA_ENVS_PATH, split at ":"
  std::vector<std::filesystem::path> conda_pkgs_dirs;            // CONDA_PKGS_DIRS, split at ","
  std::optional<std::filesystem::path> cuda_cache_path;          // CUDA_CACHE_PATH
  std::optional<std::filesystem::path> triton_cache_dir;         // TRITON_CACHE_DIR
  std::optional<std::filesystem::path> torchinductor_cache_dir;  // TORCHINDUCTOR_CACHE_DIR
  std::optional<std::filesystem::path> torch_extensions_dir;     // TORCH_EXTENSIONS_DIR
  std::optional<std::filesystem::path> vllm_cache_root;          // VLLM_CACHE_ROOT
  std::optional<std::filesystem::path> models_path;              // MODELS_PATH
  // Where TorchInductor keeps its cache without a variable:
  // {temp_folder}/torchinductor_{user_name}, used only when the folder is the
  // user's own (the temporary folder is everyone's). TMPDIR when absolute,
  // as Python's tempfile module reads it, else /tmp.
  std::filesystem::path temp_folder = "/tmp";
  std::optional<std::string> user_name;  // the real uid's login name

  // Where running programs are listed, and the local servers of the tools
  // that document one: a tool found running makes its records Risky.
  std::filesystem::path process_table;  // empty for the system's, /proc
  // Each store's server port on 127.0.0.1, as Ollama's server is asked, in
  // store table order (0: none); the table's own unless a test moves them.
  std::array<std::uint16_t, kStoreCount> tool_ports = default_tool_ports();

  // The home trash as the trash uses it, $XDG_DATA_HOME/Trash when that is
  // absolute, and ~/.local/share/Trash (the two are often one). No scanner
  // lists what lies in them.
  std::vector<std::filesystem::path> home_trash;

  static Folders from_environment();

  bool operator==(const Folders&) const = default;
};

// The path when there is one and a status query on it succeeds (following
// links): the test a store variable must pass before a scanner uses it.
std::optional<std::filesystem::path> existing_folder(
    const std::optional<std::filesystem::path>& path);

// The hub cache of the Hugging Face library: HF_HUB_CACHE, else HF_HOME/hub,
// else $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub. A
// variable is passed over when its path does not exist, so a stale one left
// in the session does not hide the cache; the first rule that remains
// decides, whether or not its folder exists.
std::optional<std::filesystem::path> hugging_face_hub_folder(const Folders& folders);
// Its Xet chunk cache by the same rules: HF_XET_CACHE, else HF_HOME/xet, else
// $XDG_CACHE_HOME/huggingface/xet, else ~/.cache/huggingface/xet.
std::optional<std::filesystem::path> hugging_face_xet_folder(const Folders& folders);
// The datasets library's own cache by the same rules: HF_DATASETS_CACHE, else
// HF_HOME/datasets, else $XDG_CACHE_HOME/huggingface/datasets, else
// ~/.cache/huggingface/datasets.
std::optional<std::filesystem::path> hugging_face_datasets_folder(const Folders& folders);

}  // namespace corvane
