#pragma once

// What the scanners of the other AI tools' stores share: walks that report
// the folders they cannot read and go on, records of whole folders, and the
// test of whether a tool is running.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan.hpp"
#include "scanners/model_files.hpp"

namespace corvane {

// One entry directly in a folder; a link counts as what it points to.
struct FolderChild {
  std::string path;
  std::string name;  // raw bytes
  bool is_folder = false;
  bool is_file = false;
  struct stat status {};  // the file's own (links followed)
};

// The entries directly in a folder (the folder followed when a link), in
// listing order; a folder that cannot be read adds its error text.
std::vector<FolderChild> folder_children(const std::filesystem::path& folder, ScannerOutput& out);

// A record of a regular file met by folder_children.
ModelEntry file_record(std::string id, std::string name, ModelSource source,
                       const FolderChild& file, std::optional<std::string> quantization,
                       std::optional<std::string> description);

// A record of a whole folder, measured to any depth; nothing when it holds no bytes.
std::optional<ModelEntry> folder_record(std::string id, std::string name, ModelSource source,
                                        const std::filesystem::path& folder,
                                        std::optional<std::string> description, ScannerOutput& out);

// Where a tool keeps models as folders or files: a folder that directly holds
// one of the marker files is one model; elsewhere a model file is one on its
// own, and other folders are looked into. Hidden entries are passed over.
struct ModelUnitRules {
  std::span<const std::string_view> extensions;  // lower-case
  std::span<const std::string_view> markers;     // exact names
  std::uint64_t min_file_bytes = 0;              // for the files on their own
  int max_depth = 4;                             // folders below the root looked into
};
void find_model_units(const std::filesystem::path& root, const ModelUnitRules& rules,
                      ScannerOutput& out, const std::function<void(const FolderChild&)>& add_folder,
                      const std::function<void(const FolderChild&)>& add_file);

// A unit's path below the root it was found under, as its record's name (the
// last part alone for a path elsewhere).
std::string name_below(const std::filesystem::path& root, const std::string& path);

// Whether a program whose name (as the process table gives it) is one of
// `names` is running.
bool program_running(const std::filesystem::path& process_table,
                     std::span<const std::string_view> names);

// Whether a tool's local server answers on the port of 127.0.0.1.
bool local_port_answers(std::uint16_t port);

// Marks every record Risky: the tool that owns them is running.
void mark_in_use(std::vector<ModelEntry>& models);

// Marks the records Risky when the store's tool is running, as its row in the
// store table tells: its server answers on its port, or one of its programs runs.
void mark_in_use_when_running(const Folders& folders, ModelSource source,
                              std::vector<ModelEntry>& models);

}  // namespace corvane
