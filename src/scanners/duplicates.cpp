#include "scanners/duplicates.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "core/extents.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"

namespace corvane {

namespace {

FileIdentity identity_of(const DuplicateCopy& copy) {
  const ContentUnit& unit = copy.unit;
  return {unit.device, unit.inode, unit.size, unit.modified_ns, copy.changed_ns};
}

// Takes the copy's change time, which a scan does not keep, from its file
// as it is now (its status read the way the scanners read it); false when the
// path no longer leads to the file scanned as it was.
bool note_change_time(DuplicateCopy& copy) {
  struct stat st {};
  if (::stat(copy.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const FileIdentity now(st);
  copy.changed_ns = now.changed_ns;
  return now == identity_of(copy);
}

// The extents of a unit's file, when its path still leads to that inode.
std::optional<std::vector<Extent>> unit_extents(const ContentUnit& unit) {
  UniqueFd fd(open_to_read(unit.path.c_str()));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_dev) != unit.device ||
      static_cast<std::uint64_t>(st.st_ino) != unit.inode)
    return std::nullopt;
  return extents_of(fd.get());
}

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_store_blob(const DuplicateCopy& copy) {
  return copy.claimed.has_value() && !copy.misnamed &&
         (copy.source == ModelSource::Ollama || copy.source == ModelSource::HuggingFace);
}

// Which copy stays. The others become links to it, so it should be the one
// that tools and other links already lean on:
//   1. a copy on the file system holding the most copies (only copies there
//      can be linked to it);
//   2. the inode with the most names already (its other links stay valid
//      and linking to it frees the most);
//   3. a copy whose name claims no other hash than its bytes have (the
//      store that named it would take it for something else);
//   4. a store's own content-addressed blob (an Ollama or hub blob named by
//      its hash), which the store checks by name and rewrites least;
//   5. the first path in byte order, so the choice is stable.
void order_copies(std::vector<DuplicateCopy>& copies) {
  std::map<std::uint64_t, std::size_t> per_device;
  for (const auto& c : copies) ++per_device[c.unit.device];
  auto better = [&](const DuplicateCopy& a, const DuplicateCopy& b) {
    const auto da = per_device[a.unit.device], db = per_device[b.unit.device];
    if (da != db) return da > db;
    if (a.unit.links != b.unit.links) return a.unit.links > b.unit.links;
    if (a.misnamed != b.misnamed) return b.misnamed;
    if (is_store_blob(a) != is_store_blob(b)) return is_store_blob(a);
    return a.path < b.path;
  };
  auto kept = std::ranges::min_element(copies, better);
  std::iter_swap(copies.begin(), kept);
  std::sort(copies.begin() + 1, copies.end(),
            [](const DuplicateCopy& a, const DuplicateCopy& b) { return a.path < b.path; });
}

void settle_group(DuplicateGroup& group) {
  order_copies(group.copies);
  const ContentUnit& kept = group.copies.front().unit;
  const InodeKey kept_key{kept.device, kept.inode};
  // Inode -> names here, in the order of the copies (the kept one first).
  std::map<InodeKey, std::size_t> names;
  std::vector<const ContentUnit*> inodes;
  bool one_device = true;
  for (const auto& c : group.copies) {
    if (names[{c.unit.device, c.unit.inode}]++ == 0) inodes.push_back(&c.unit);
    one_device = one_device && c.unit.device == kept.device;
  }
  group.same_file_system = one_device;
  group.reclaimable = 0;
  // Clones share blocks while each keeps its inode: where the blocks lie
  // tells what linking would free. Asked only where some other inode is.
  std::set<InodeKey> sharing{kept_key};
  std::size_t others_here = 0;
  for (const auto* unit : inodes) others_here += unit->device == kept.device ? 1 : 0;
  std::optional<std::vector<Extent>> kept_extents;
  HeldBlocks held;
  if (others_here > 1) {
    kept_extents = unit_extents(kept);
    if (kept_extents) held.add(*kept_extents);
  }
  for (const auto* unit : inodes) {
    const InodeKey key{unit->device, unit->inode};
    if (unit->device != kept.device || key == kept_key) continue;
    const auto extents = unit_extents(*unit);
    if (kept_extents && extents && shares_all_blocks(*extents, *kept_extents)) {
      sharing.insert(key);
      continue;
    }
    // An inode with names outside the group keeps its data after linking.
    if (unit->links <= names[key]) group.reclaimable += own_bytes(unit->disk_bytes, extents, held);
    if (extents) held.add(*extents);
  }
  for (auto& c : group.copies) c.already_linked = sharing.contains({c.unit.device, c.unit.inode});
  group.already_linked = std::ranges::all_of(group.copies, &DuplicateCopy::already_linked);
}

}  // namespace

Result<DuplicateFind> find_duplicates(const ScanResult& scan, HashCache& cache,
                                      const WorkToken* work, bool keep_pages) {
  // Every unit once by path, held by the first record that names it.
  std::vector<DuplicateCopy> copies;
  std::vector<std::optional<NameClaim>> claims;
  std::set<std::string> met_paths;
  for (const auto& m : scan.models)
    for (const auto& u : m.units)
      if (met_paths.insert(u.path).second) copies.push_back({u.path, m.id, m.source, u, {}});

  std::unordered_map<std::uint64_t, std::size_t> per_size;
  for (const auto& c : copies) ++per_size[c.unit.size];
  std::erase_if(
      copies, [&](DuplicateCopy& c) { return per_size[c.unit.size] < 2 || !note_change_time(c); });
  for (auto& c : copies) {
    const bool hub_blob = c.source == ModelSource::HuggingFace && is_hub_blob_path(c.path);
    claims.push_back(hash_claimed_by_name(file_name_of(c.path), hub_blob));
    if (claims.back()) c.claimed = claims.back()->hex;
  }

  // Per inode: the hashes read from its bytes (now or before, from the cache).
  struct InodeHash {
    const DuplicateCopy* first = nullptr;
    std::optional<std::string> sha256;
    std::optional<std::string> git_sha1;
    bool wants_git = false;  // some name of it claims a git id
    bool failed = false;
    bool known() const { return sha256 && (git_sha1 || !wants_git); }
  };
  std::map<InodeKey, InodeHash> inodes;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    InodeHash& h = inodes[{copies[i].unit.device, copies[i].unit.inode}];
    if (!h.first) h.first = &copies[i];
    h.wants_git = h.wants_git || (claims[i] && claims[i]->kind == HashKind::kGitSha1);
  }
  for (auto& [key, h] : inodes) {
    const FileIdentity identity = identity_of(*h.first);
    h.sha256 = cache.find(identity);
    if (h.sha256 && h.wants_git) h.git_sha1 = cache.find_git_sha1(identity);
  }

  std::uint64_t total = 0;
  for (const auto& [key, h] : inodes)
    if (!h.known()) total += h.first->unit.size;
  if (work) work->start(total);
  Sha256Reader reader(std::size_t{2} << 20, !keep_pages);
  for (auto& [key, h] : inodes) {
    if (h.known()) continue;
    if (work) work->note(path_text(h.first->path));
    auto hashed = reader.hash_path(h.first->path, work, h.wants_git);
    if (!hashed) {
      if (hashed.error().code == kCancelledCode) return std::unexpected(std::move(hashed.error()));
      h.failed = true;
      continue;
    }
    cache.store(hashed->identity, hashed->sha256, hashed->git_sha1);
    // A file that changed since the scan is left for the next one.
    if (hashed->identity != identity_of(*h.first)) {
      h.failed = true;
      continue;
    }
    h.sha256 = std::move(hashed->sha256);
    h.git_sha1 = std::move(hashed->git_sha1);
  }

  DuplicateFind found;
  std::map<std::pair<std::uint64_t, std::string>, DuplicateGroup> groups;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    DuplicateCopy& c = copies[i];
    const InodeHash& h = inodes[{c.unit.device, c.unit.inode}];
    if (h.failed || !h.sha256) continue;
    if (const auto& claim = claims[i]) {
      const std::string& has = claim->kind == HashKind::kGitSha1 ? *h.git_sha1 : *h.sha256;
      if (claim->hex != has) {
        c.misnamed = true;
        found.misnamed.push_back({c.path, claim->hex, *h.sha256, claim->kind, c.model_id});
      }
    }
    DuplicateGroup& g = groups[{c.unit.size, *h.sha256}];
    g.sha256 = *h.sha256;
    g.size = c.unit.size;
    g.copies.push_back(c);
  }
  for (auto& [key, g] : groups) {
    if (g.copies.size() < 2) continue;
    settle_group(g);
    found.groups.push_back(std::move(g));
  }
  std::ranges::sort(found.groups, [](const DuplicateGroup& a, const DuplicateGroup& b) {
    if (a.reclaimable != b.reclaimable) return a.reclaimable > b.reclaimable;
    if (a.size != b.size) return a.size > b.size;
    return a.sha256 < b.sha256;
  });
  return found;
}

}  // namespace corvane
