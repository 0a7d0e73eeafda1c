#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "core/access_times.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "core/walk.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

// The hub library names a repository's folder "{type}s--{owner}--{name}".
struct RepositoryKind {
  std::string_view prefix;
  // Said after the name and as the description; models have neither, as they always had.
  const char* name_suffix;
  const char* description;
};

constexpr RepositoryKind kRepositoryKinds[] = {
    {"models--", "", nullptr},
    {"datasets--", " (dataset)",
     "Dataset files cached by the Hugging Face hub library. Safe to delete; they download again "
     "when a program asks for them."},
    {"spaces--", " (Space)",
     "Hugging Face Space files cached by the hub library. Safe to delete; they download again "
     "when a program asks for them."},
};

constexpr const char* kXetDescription =
    "Chunk cache of Hugging Face's Xet storage, shared by every download and upload through the "
    "hub library. Safe to delete; it fills again as files are fetched, and an interrupted upload "
    "starts over.";

// A ref holds a revision hash; anything much longer is not one and is cut when shown.
constexpr std::size_t kRefReadLimit = 4096;
constexpr std::size_t kRefShownLimit = 80;

const RepositoryKind* repository_kind(std::string_view folder_name) {
  for (const auto& kind : kRepositoryKinds)
    if (folder_name.starts_with(kind.prefix)) return &kind;
  return nullptr;
}

// "models--owner--repo" is shown as "owner/repo"; later "--" stay as they are.
std::string display_name(std::string_view folder_name, const RepositoryKind& kind) {
  std::string rest(folder_name.substr(kind.prefix.size()));
  if (auto split = rest.find("--"); split != std::string::npos)
    rest = rest.substr(0, split) + "/" + rest.substr(split + 2);
  return rest + kind.name_suffix;
}

bool is_folder(const WalkEntry& entry) {
  if (entry.is_dir()) return true;
  if (!entry.is_symlink()) return false;
  auto target = stat_path(entry.path(), true);
  return target && S_ISDIR(target->st_mode);
}

bool is_folder(const fs::path& path) {
  auto status = stat_path(path, true);
  return status && S_ISDIR(status->st_mode);
}

// Whether the folder (followed when a link) holds any entry at all.
bool holds_entries(const fs::path& folder) {
  Walker walk(folder, {.max_depth = 1});
  while (const WalkEntry* e = walk.next())
    if (e->depth() == 1) return true;
  return false;
}

// Whether a downloaded blob lies anywhere below the folder (links not
// followed). A partial download counts for nothing: where links cannot be
// made the library still fetches into blobs before moving the file to snapshots.
bool holds_complete_blob(const fs::path& folder) {
  Walker walk(folder);
  while (const WalkEntry* e = walk.next())
    if (e->is_file() && !e->name().ends_with(".incomplete")) return true;
  return false;
}

// The start of a small file read through the folder it lives in.
std::optional<std::string> read_small_file(const WalkEntry& entry) {
  UniqueFd fd(::openat(entry.at_fd(), entry.at_name(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(kRefReadLimit, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  return text;
}

// A ref's text as it can be shown on one line: control bytes (a stray line
// break, which already makes the ref miss its snapshot) written as \xNN.
std::string shown_revision(const std::string& revision) {
  std::string visible;
  for (const char c : std::string_view(revision).substr(0, kRefShownLimit)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      visible.push_back(c);
      continue;
    }
    constexpr char kHex[] = "0123456789abcdef";
    visible += "\\x";
    visible.push_back(kHex[byte >> 4]);
    visible.push_back(kHex[byte & 0xf]);
  }
  std::string shown = path_text(visible);
  if (revision.size() > kRefShownLimit) shown += "...";
  return shown;
}

// What the hub library's cache scan would call corrupt in one repository, in
// its own order: no snapshots folder; links in snapshots whose blob is gone;
// refs naming a revision that has no snapshot. Empty when all is well.
// Reads nothing but the small ref files.
std::vector<std::string> repository_problems(const fs::path& repository) {
  std::vector<std::string> problems;
  const fs::path snapshots = repository / "snapshots";
  if (!is_folder(snapshots)) {
    // The library calls every such repository corrupt; one without refs
    // either is taken as bare blobs, as this scanner always has.
    if (path_exists(repository / "refs")) problems.push_back("it has no snapshots folder");
    return problems;
  }

  std::set<std::string> revisions;
  std::size_t broken_links = 0;
  Walker walk(snapshots);
  while (const WalkEntry* e = walk.next()) {
    if (e->depth() == 1 && !e->is_file()) revisions.insert(std::string(e->name()));
    if (e->depth() < 2 || !e->is_symlink()) continue;
    struct stat target {};
    // A blob in a folder that cannot be read is not missing: that folder is told instead.
    if (::fstatat(e->at_fd(), e->at_name(), &target, 0) != 0 &&
        (is_absence(errno) || errno == ELOOP))
      ++broken_links;
  }
  if (broken_links == 1)
    problems.push_back("1 file in snapshots links to a missing blob");
  else if (broken_links > 1)
    problems.push_back(std::to_string(broken_links) + " files in snapshots link to missing blobs");

  const fs::path refs = repository / "refs";
  if (!path_exists(refs)) return problems;
  std::map<std::string, std::string> missing;  // ref name -> revision, sorted by name
  Walker ref_walk(refs);
  while (const WalkEntry* e = ref_walk.next()) {
    if (e->depth() == 0 || !e->is_file()) continue;
    auto revision = read_small_file(*e);
    if (revision && !revisions.contains(*revision))
      missing.emplace(path_text(e->relative_path()), *revision);
  }
  for (const auto& [ref, revision] : missing)
    problems.push_back("ref " + ref + " names revision " + shown_revision(revision) +
                       ", which is not in snapshots");
  return problems;
}

std::string damage_text(const fs::path& repository, const std::vector<std::string>& problems) {
  std::string text = "Hugging Face repository " + path_text(repository.native()) + " is damaged: ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) text += "; ";
    text += problems[i];
  }
  return text;
}

// A repository's bytes are its blobs; one written where links could not be
// made keeps its files in snapshots instead, its blobs folder empty or gone.
FolderUsage repository_usage(const fs::path& repository) {
  const fs::path blobs = repository / "blobs";
  if (holds_complete_blob(blobs)) return folder_usage(blobs, true);
  return folder_usage(repository / "snapshots", true);
}

// When a repository was last read, by the hub library's rule for its cache
// scan (its last_accessed): the newest access time of the blobs that the
// files in its snapshots lead to (a file that is no link is its own blob),
// or the repository folder's own when they lead to none.
std::optional<std::int64_t> hub_last_accessed(const fs::path& repository) {
  std::optional<std::int64_t> newest;
  Walker walk(repository / "snapshots");
  while (const WalkEntry* e = walk.next()) {
    if (e->depth() < 2 || e->is_dir()) continue;
    struct stat blob {};
    if (::fstatat(e->at_fd(), e->at_name(), &blob, 0) != 0 || S_ISDIR(blob.st_mode)) continue;
    newest = later_access(newest, accessed_seconds(blob));
  }
  if (newest) return newest;
  struct stat own {};
  if (::stat(repository.c_str(), &own) != 0) return std::nullopt;
  return accessed_seconds(own);
}

void add_repository(const fs::path& repository, const std::string& folder_name,
                    const RepositoryKind& kind, ScannerOutput& out) {
  // The walk of the whole repository tells each of its folders that cannot be
  // read; the walks of its parts below pass over them in silence.
  FolderUsage whole = folder_usage(repository, false, &out.errors, &out.references);
  const bool empty = !holds_entries(repository);
  // A model folder has always been a record, even empty; the kinds added
  // later count only when they hold something.
  if (empty && kind.description) return;
  if (!empty) {
    auto problems = repository_problems(repository);
    if (!problems.empty()) out.errors.push_back(damage_text(repository, problems));
  }
  FolderUsage usage = repository_usage(repository);
  // The size is the blobs', as the hub library counts it; deleting the
  // repository also frees its refs and its snapshot folders, and a file in
  // blobs may have its other name in snapshots.
  usage.disk_bytes = whole.disk_bytes;
  usage.shared_files = std::move(whole.shared_files);
  auto description = kind.description ? std::optional<std::string>(kind.description) : std::nullopt;
  ModelEntry entry =
      with_usage_figures(new_model_entry("hf-" + folder_name, display_name(folder_name, kind),
                                         ModelSource::HuggingFace, usage.bytes, repository.native(),
                                         usage.newest, std::nullopt, std::move(description)),
                         std::move(usage));
  entry.reclaimable_bytes = whole.bytes;
  // Bare blobs, which the library does not take for a repository, keep the
  // newest access time among them.
  if (is_folder(repository / "snapshots")) entry.last_used = hub_last_accessed(repository);
  out.models.push_back(std::move(entry));
}

void add_xet_cache(const Folders& folders, const std::optional<fs::path>& hub, ScannerOutput& out) {
  auto xet = hugging_face_xet_folder(folders);
  if (!xet || !reachable(*xet, out.errors) || !is_folder(*xet)) return;
  // A Xet folder that holds the hub cache would count every repository twice.
  if (hub && path_starts_with(*hub, *xet)) return;
  FolderUsage usage = folder_usage(*xet, false, &out.errors);
  out.models.push_back(with_usage_figures(
      new_model_entry("hf-xet-cache", "Hugging Face Xet cache", ModelSource::HuggingFace,
                      usage.bytes, xet->native(), usage.newest, std::nullopt, kXetDescription),
      std::move(usage)));
}

void scan_hub_cache(const fs::path& cache, ScannerOutput& out) {
  // A cache that cannot be read must be told; folders below it are passed over.
  Walker walk(cache, {.report_errors = true});
  while (const WalkEntry* e = walk.next()) {
    if (e->depth() == 0 && e->error()) {
      add_walk_error(*e, out.errors);
      return;
    }
    if (e->depth() == 0 && !e->is_dir()) {
      out.errors.push_back("Cannot read Hugging Face cache: " + os_error_text(ENOTDIR));
      return;
    }
    if (e->error() || e->depth() == 0) continue;
    if (e->is_dir()) walk.skip_current_dir();
    const std::string name = path_text(e->name());
    const RepositoryKind* kind = repository_kind(name);
    if (!kind || !is_folder(*e)) continue;
    add_repository(e->path(), name, *kind, out);
  }
}

}  // namespace

ScannerOutput scan_huggingface(const Folders& folders) {
  ScannerOutput out;
  auto cache = hugging_face_hub_folder(folders);
  if (cache && reachable(*cache, out.errors)) scan_hub_cache(*cache, out);
  add_xet_cache(folders, cache, out);
  return out;
}

}  // namespace corvane
