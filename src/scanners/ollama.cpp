#include "scanners/ollama.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/access_times.hpp"
#include "core/app_files.hpp"
#include "core/content_units.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "core/walk.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"
#include "scanners/used_by.hpp"

namespace corvane {

namespace {

using json = nlohmann::json;

constexpr int kManifestDepth = 4;  // registry / namespace / model / tag

constexpr std::string_view kSystemWideText =
    "System-wide Ollama install \u2014 may need `sudo ollama rm` instead";
constexpr std::string_view kOrphanText = "Not referenced by any Ollama model \u2014 safe to remove";
constexpr std::string_view kPullingText =
    "Written during a pull that may still be going \u2014 left alone until it is an hour old";
constexpr std::string_view kDamagedText =
    "Ollama cannot load this model; removing the manifest lets Corvane count the layers again";

// While any manifest cannot be read, no layer is known to be unshared.
std::string layers_kept_text(const std::string& unreadable) {
  return "Layers kept: the manifest " + unreadable + " could not be read and may use them";
}
std::string maybe_in_use_text(const std::string& unreadable) {
  return "Not referenced by any readable Ollama manifest, but " + unreadable +
         " could not be read and may use it";
}

std::string shared_text(std::uint64_t shared) {
  return "Shares " + std::to_string(shared) + " layer" + (shared == 1 ? "" : "s") +
         " with other Ollama tags \u2014 shared data is kept";
}

// A manifest we cannot read as one.
std::unexpected<Error> corrupt(std::string text) {
  return std::unexpected(Error{kCorrupt, std::move(text)});
}

Result<OllamaLayer> parse_layer(const json& value, std::string_view where) {
  const std::string at(where);
  if (!value.is_object()) return corrupt(at + " is not an object");
  auto digest = value.find("digest");
  if (digest == value.end()) return corrupt(at + ": missing member `digest`");
  if (!digest->is_string()) return corrupt(at + ": `digest` is not a string");
  auto size = value.find("size");
  if (size == value.end()) return corrupt(at + ": missing member `size`");
  // Fractions, negative numbers and numbers beyond 64 bits are not byte counts.
  if (!size->is_number_unsigned())
    return corrupt(at + ": `size` is not a non-negative 64-bit integer: " + size->dump());
  return OllamaLayer{digest->get<std::string>(), size->get<std::uint64_t>()};
}

// Blob file name of a digest: ":" becomes "-".
std::string blob_file_name(const std::string& digest) {
  return replace_all(digest, ":", "-");
}

// A name from a manifest may only ever stand for a file directly inside the
// blobs folder; anything that would reach elsewhere names no blob.
bool names_blob_file(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

struct ManifestNote {
  std::string path;  // raw bytes
  std::string name;
  std::vector<OllamaLayer> layers;
  std::int64_t modified = 0;
  // Where the manifest really lies when its place in the store is a link (a
  // tag moved to another drive); empty otherwise.
  std::string real_path;
};

// A manifest that is there but cannot be read or parsed: Ollama cannot load
// its tag, and the layers it names are unknown.
struct DamagedManifest {
  std::string path;  // raw bytes
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t disk_bytes = 0;
  std::int64_t modified = 0;
};

// "llama3:latest" for registry/namespace/llama3/latest.
std::string display_name(const WalkEntry& entry) {
  std::string_view relative = entry.relative_path();
  auto last = relative.rfind('/');
  if (last == std::string_view::npos) return file_name_text(entry.path());
  std::string_view before = relative.substr(0, last);
  auto start = before.rfind('/');
  std::string_view parent = start == std::string_view::npos ? before : before.substr(start + 1);
  return path_text(parent) + ":" + path_text(relative.substr(last + 1));
}

struct Manifests {
  std::vector<ManifestNote> notes;
  std::vector<DamagedManifest> damaged;
  std::vector<std::string> errors;
  std::unordered_map<std::string, std::uint64_t> references;  // blob file name -> manifests
  // The first manifest that could not be read: its layers are unknown.
  std::optional<std::string> unreadable;
};

Manifests read_manifests(const fs::path& manifests) {
  Manifests out;
  Walker walk(manifests, {.report_errors = true});
  while (const WalkEntry* e = walk.next()) {
    // A folder of manifests that cannot be read may hold any: its layers are unknown.
    if (e->error()) {
      if (is_absence(e->error())) continue;
      out.errors.push_back(unreadable_folder_text(e->path(), e->error()));
      if (!out.unreadable) out.unreadable = path_text(e->path());
      continue;
    }
    if (e->depth() < kManifestDepth) continue;
    // Nothing below the manifest level is a manifest.
    if (e->is_dir()) walk.skip_current_dir();
    // A tag moved to another drive leaves a link to its manifest: it is still
    // a tag, read through the link, and its layers are still in use.
    if (!e->is_file() && !e->is_symlink()) continue;
    const std::string shown = path_text(e->path());
    struct stat read_status {};
    Result<std::string> text =
        read_small_file(e->at_fd(), e->at_name(), {.follow_links = true}, &read_status);
    if (text && path_text(*text) != *text) text = corrupt("stream did not contain valid UTF-8");
    auto layers = text ? parse_ollama_manifest(*text)
                       : Result<std::vector<OllamaLayer>>(std::unexpected(text.error()));
    if (!layers) {
      out.errors.push_back((text ? "Cannot parse manifest " : "Cannot read manifest ") + shown +
                           ": " + layers.error().message);
      if (!out.unreadable) out.unreadable = shown;
      // A file there that is no manifest is one to offer for removal; a link
      // that leads nowhere (a tag on a drive not plugged in) is not.
      struct stat there {};
      if (::fstatat(e->at_fd(), e->at_name(), &there, 0) == 0 && S_ISREG(there.st_mode))
        out.damaged.push_back({e->path(), display_name(*e),
                               static_cast<std::uint64_t>(there.st_size), allocated_bytes(there),
                               modified_seconds(&there)});
      continue;
    }
    std::unordered_set<std::string> distinct;
    for (const auto& layer : *layers) distinct.insert(blob_file_name(layer.digest));
    for (const auto& name : distinct) ++out.references[name];
    std::string real;
    if (e->is_symlink()) {
      if (char* resolved = ::realpath(e->path().c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
      }
    }
    // The time of the manifest read, through the link when there is one.
    out.notes.push_back({e->path(), display_name(*e), std::move(*layers),
                         modified_seconds(&read_status), std::move(real)});
  }
  return out;
}

void scan_models_folder(const fs::path& folder, bool system_wide, DeleteRisk tag_risk,
                        ScannerOutput& out) {
  const fs::path manifests = folder / "manifests";
  const fs::path blobs = folder / "blobs";
  if (!reachable(manifests, out.errors)) return;

  auto [notes, damaged, errors, references, unreadable] = read_manifests(manifests);
  // Blobs several tags use whose names a tag's shared files already hold.
  std::unordered_set<std::string> names_noted;
  // The tags that use each blob several tags use, in manifest order.
  std::unordered_map<std::string, std::vector<std::size_t>> tags_of_blob;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    std::unordered_set<std::string> distinct;
    for (const auto& layer : notes[i].layers) {
      std::string name = blob_file_name(layer.digest);
      if (references[name] >= 2 && distinct.insert(name).second) tags_of_blob[name].push_back(i);
    }
  }

  for (std::size_t at = 0; at < notes.size(); ++at) {
    auto& note = notes[at];
    ModelEntry m;
    m.id = "ollama-" + replace_all(note.name, ":", "-");
    m.name = note.name;
    m.source = ModelSource::Ollama;
    // A moved tag is shown where its manifest really lies; the link in the
    // store, which Ollama reads, is the path it goes by.
    m.primary_path = note.real_path.empty() ? note.path : note.real_path;
    m.all_paths.push_back(note.path);
    m.last_modified = note.modified;
    m.delete_risk = tag_risk;
    auto own = stat_path(note.path);
    std::uint64_t reclaimable = own ? static_cast<std::uint64_t>(own->st_size) : 0;
    std::uint64_t disk = own ? allocated_bytes(*own) : 0;
    if (own && own->st_nlink > 1) m.shared_files.push_back(shared_file(*own, reclaimable));
    std::uint64_t size = 0, shared = 0;
    std::unordered_set<std::string> met;
    for (const auto& layer : note.layers) {
      std::string name = blob_file_name(layer.digest);
      if (!met.insert(name).second) continue;
      size += layer.size;
      // A layer large enough to be a content unit is one whoever else holds it.
      const bool unit = layer.size >= content_unit_min_bytes() && names_blob_file(name);
      if (references[name] >= 2 || unreadable) {
        if (references[name] >= 2) {
          ++shared;
          for (std::size_t other : tags_of_blob[name])
            if (other != at &&
                std::ranges::find(m.used_by, notes[other].path, &UsedBy::path) == m.used_by.end())
              m.used_by.push_back({kOllamaTagUser, notes[other].path, notes[other].name, true});
        }
        // The blob's name is held here once, by the first tag that uses it,
        // whatever other names it has (a copy a link run made one file with
        // it): those names are then not taken for names outside the scan.
        const bool note_name = names_blob_file(name) && !names_noted.contains(name);
        if (!names_blob_file(name)) continue;
        auto status = stat_path(blobs / name);
        if (!status) continue;
        // A layer this tag shares is read when the tag runs all the same.
        m.last_used = later_access(m.last_used, accessed_seconds(*status));
        if (!unit && !note_name) continue;
        if (unit) note_content_unit(m, (blobs / name).native(), *status);
        if (note_name) {
          names_noted.insert(name);
          if (status->st_nlink > 1) {
            // Kept for the other tags: none of them counts its data.
            SharedFile kept = shared_file(*status, 0);
            kept.disk_bytes = 0;
            m.shared_files.push_back(kept);
          }
        }
        continue;
      }
      if (!names_blob_file(name)) continue;
      const fs::path blob = blobs / name;
      auto status = stat_path(blob);
      if (!status) continue;
      // The tag's layers are what running it reads, not its manifest.
      m.last_used = later_access(m.last_used, accessed_seconds(*status));
      note_content_unit(m, blob.native(), *status);
      // Two digests whose blobs are one file by hard link hold its data once.
      auto again = status->st_nlink > 1
                       ? std::ranges::find_if(
                             m.shared_files,
                             [&](auto& f) {
                               return f.device == static_cast<std::uint64_t>(status->st_dev) &&
                                      f.inode == static_cast<std::uint64_t>(status->st_ino);
                             })
                       : m.shared_files.end();
      m.all_paths.push_back(blob.native());
      if (again != m.shared_files.end()) {
        ++again->names;
        size -= layer.size;
        continue;
      }
      m.shared_files.push_back(shared_file(*status, layer.size));
      reclaimable += layer.size;
      disk += allocated_bytes(*status);
    }
    m.size_bytes = size;
    m.reclaimable_bytes = reclaimable;
    m.disk_bytes = disk;
    m.is_large = is_large_size(size);
    if (system_wide)
      m.description = std::string(kSystemWideText);
    else if (unreadable)
      m.description = layers_kept_text(*unreadable);
    else if (shared > 0)
      m.description = shared_text(shared);
    out.models.push_back(std::move(m));
  }

  // A damaged manifest is a row of its own: removing it is what lets the
  // layers be counted again.
  for (const auto& bad : damaged) {
    ModelEntry m = new_model_entry(
        "ollama-damaged:" + bad.name, "Damaged Ollama manifest " + bad.name, ModelSource::Ollama,
        bad.size, bad.path, bad.modified, std::nullopt, std::string(kDamagedText));
    m.disk_bytes = bad.disk_bytes;
    m.delete_risk = DeleteRisk::Risky;
    out.models.push_back(std::move(m));
  }

  // A pull writes each layer as a "-partial" file and renames it once it is
  // complete; the manifest comes last. Until then its finished layers look
  // like orphans, so a blob written in the last hour, or not before the
  // newest partial file, is not called safe to remove.
  std::vector<std::size_t> orphans;
  std::optional<std::int64_t> newest_partial;
  if (path_exists(blobs)) {
    Walker blob_walk(blobs, {.report_errors = true});
    while (const WalkEntry* e = blob_walk.next()) {
      if (e->error()) {
        add_walk_error(*e, out.errors);
        continue;
      }
      if (e->depth() == 0) continue;
      if (e->is_dir()) blob_walk.skip_current_dir();  // blobs lie directly in the folder
      if (!e->is_file()) continue;
      const std::string name = path_text(e->name());
      if (references.contains(name)) continue;
      auto status = e->status();
      const std::uint64_t size = status ? static_cast<std::uint64_t>(status->st_size) : 0;
      ModelEntry m = new_model_entry(
          "ollama-orphan-" + name, "Orphaned blob (" + short_blob_name(name) + ")",
          ModelSource::Ollama, size, e->path(), modified_seconds(status), std::nullopt,
          unreadable ? maybe_in_use_text(*unreadable) : std::string(kOrphanText));
      if (status) {
        m.disk_bytes = allocated_bytes(*status);
        m.last_used = accessed_seconds(*status);
        m.shared_files.push_back(shared_file(*status, size));
        note_content_unit(m, e->path(), *status);
      }
      if (unreadable) m.delete_risk = DeleteRisk::Risky;
      if (name.find("-partial") != std::string::npos)
        newest_partial = std::max(newest_partial.value_or(m.last_modified), m.last_modified);
      orphans.push_back(out.models.size());
      out.models.push_back(std::move(m));
    }
  }
  const std::int64_t hour_ago = static_cast<std::int64_t>(::time(nullptr)) - 3600;
  for (const std::size_t at : orphans) {
    ModelEntry& m = out.models[at];
    if (m.delete_risk == DeleteRisk::Risky) continue;  // already kept, for a better reason
    if (m.last_modified < hour_ago && !(newest_partial && m.last_modified >= *newest_partial))
      continue;
    m.delete_risk = DeleteRisk::Risky;
    m.description = std::string(kPullingText);
  }

  for (auto& error : errors) out.errors.push_back(std::move(error));
}

}  // namespace

Result<std::vector<OllamaLayer>> parse_ollama_manifest(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return corrupt(reader_message(e));
  }
  if (!doc.is_object()) return corrupt("a manifest must be a JSON object");
  auto config = doc.find("config");
  if (config == doc.end()) return corrupt("missing member `config`");
  auto layers = doc.find("layers");
  if (layers == doc.end()) return corrupt("missing member `layers`");
  if (!layers->is_array()) return corrupt("`layers` is not an array");

  std::vector<OllamaLayer> out;
  out.reserve(layers->size() + 1);
  auto first = parse_layer(*config, "`config`");
  if (!first) return std::unexpected(first.error());
  out.push_back(std::move(*first));
  for (std::size_t i = 0; i < layers->size(); ++i) {
    auto layer = parse_layer((*layers)[i], "`layers`[" + std::to_string(i) + "]");
    if (!layer) return std::unexpected(layer.error());
    out.push_back(std::move(*layer));
  }
  return out;
}

Result<std::vector<OllamaLayer>> read_ollama_manifest(const fs::path& path) {
  auto text = read_small_file(AT_FDCWD, path, {.follow_links = true});
  if (!text) return std::unexpected(text.error());
  auto layers = parse_ollama_manifest(*text);
  if (!layers) return std::unexpected(layers.error());
  return std::move(*layers);
}

std::optional<fs::path> ollama_store_of(const fs::path& manifest) {
  fs::path folder = manifest;
  for (int level = 0; level < kManifestDepth; ++level) folder = folder.parent_path();
  if (folder.filename() != "manifests" || folder.parent_path().empty()) return std::nullopt;
  return folder.parent_path();
}

std::vector<fs::path> ollama_unused_blobs(const fs::path& store,
                                          const std::vector<OllamaLayer>& layers) {
  const Manifests now = read_manifests(store / "manifests");
  if (now.unreadable) return {};
  std::vector<fs::path> out;
  std::unordered_set<std::string> met;
  for (const auto& layer : layers) {
    const std::string name = blob_file_name(layer.digest);
    if (!met.insert(name).second || now.references.contains(name) || !names_blob_file(name))
      continue;
    const fs::path blob = store / "blobs" / name;
    // A blob moved to another drive is a link in the blobs folder.
    auto status = stat_path(blob, false);
    if (status && (S_ISREG(status->st_mode) || S_ISLNK(status->st_mode))) out.push_back(blob);
  }
  return out;
}

std::string short_blob_name(std::string_view name) {
  if (name.size() <= 16) return std::string(name);
  return std::string(utf8_prefix(name, 8)) + "\u2026" + std::string(utf8_suffix(name, 8));
}

bool tcp_port_answers(const std::string& ipv4_address, std::uint16_t port,
                      std::chrono::milliseconds timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4_address.c_str(), &address.sin_addr) != 1) return false;
  // Non-blocking, so the time-out bounds the wait whatever the network does.
  UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!connection) return false;
  const int fd = connection.get();
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
      break;
    }
  }
  return connected;
}

std::vector<fs::path> ollama_default_places(const Folders& folders) {
  std::vector<fs::path> candidates;
  if (folders.home) candidates.push_back(*folders.home / ".ollama" / "models");
  for (const auto& root : folders.ollama_system_roots)
    candidates.push_back(root / ".ollama" / "models");
  return candidates;
}

ScannerOutput scan_ollama(const Folders& folders) {
  ScannerOutput out;
  const ServerAddress& server = folders.ollama_server;
  const bool server_running = tcp_port_answers(server.ipv4, server.port, server.probe_timeout);
  const DeleteRisk tag_risk = server_running ? DeleteRisk::Risky : DeleteRisk::Safe;

  std::vector<fs::path> stores;
  if (folders.ollama_models && reachable(*folders.ollama_models, out.errors)) {
    stores.push_back(*folders.ollama_models);
  } else {
    stores = existing_folders(ollama_default_places(folders), &out.errors);
  }

  for (const auto& store : stores) {
    bool system_wide = false;
    for (const auto& root : folders.ollama_system_roots)
      system_wide = system_wide || path_starts_with(store, root);
    scan_models_folder(store, system_wide, tag_risk, out);
  }
  return out;
}

}  // namespace corvane
