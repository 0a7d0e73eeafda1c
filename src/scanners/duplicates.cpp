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
  return copy.claimed.has_value() &&
         (copy.source == ModelSource::Ollama || copy.source == ModelSource::HuggingFace);
}

// Which copy stays. The others become links to it, so it should be the one
// that tools and other links already lean on:
//   1. a copy on the file system holding the most copies (only copies there
//      can be linked to it);
//   2. the inode with the most names already (its other links stay valid
//      and linking to it frees the most);
//   3. a store's own content-addressed blob (an Ollama or hub blob named by
//      its hash), which the store checks by name and rewrites least;
//   4. the first path in byte order, so the choice is stable.
void order_copies(std::vector<DuplicateCopy>& copies) {
  std::map<std::uint64_t, std::size_t> per_device;
  for (const auto& c : copies) ++per_device[c.unit.device];
  auto better = [&](const DuplicateCopy& a, const DuplicateCopy& b) {
    const auto da = per_device[a.unit.device], db = per_device[b.unit.device];
    if (da != db) return da > db;
    if (a.unit.links != b.unit.links) return a.unit.links > b.unit.links;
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
                                      const WorkToken* work) {
  // Every unit once by path, held by the first record that names it.
  std::vector<DuplicateCopy> copies;
  std::set<std::string> met_paths;
  for (const auto& m : scan.models)
    for (const auto& u : m.units)
      if (met_paths.insert(u.path).second)
        copies.push_back({u.path, m.id, m.source, u, sha256_claimed_by_name(file_name_of(u.path))});

  std::unordered_map<std::uint64_t, std::size_t> per_size;
  for (const auto& c : copies) ++per_size[c.unit.size];
  std::erase_if(
      copies, [&](DuplicateCopy& c) { return per_size[c.unit.size] < 2 || !note_change_time(c); });

  // Per inode: the hash known for certain (cache or reading) and the claim.
  struct InodeHash {
    const DuplicateCopy* first = nullptr;
    std::optional<std::string> known;
    std::optional<std::string> claimed;
    bool failed = false;
  };
  std::map<InodeKey, InodeHash> inodes;
  for (const auto& c : copies) {
    InodeHash& h = inodes[{c.unit.device, c.unit.inode}];
    if (!h.first) {
      h.first = &c;
      h.known = cache.find(identity_of(c));
    }
    if (!h.claimed) h.claimed = c.claimed;
  }

  std::uint64_t total = 0;
  for (const auto& [key, h] : inodes)
    if (!h.known && !h.claimed) total += h.first->unit.size;
  if (work) work->start(total);
  Sha256Reader reader;
  for (auto& [key, h] : inodes) {
    if (h.known || h.claimed) continue;
    if (work) work->note(path_text(h.first->path));
    auto hashed = reader.hash_path(h.first->path, work);
    if (!hashed) {
      if (hashed.error().code == kCancelledCode) return std::unexpected(std::move(hashed.error()));
      h.failed = true;
      continue;
    }
    cache.store(hashed->identity, hashed->sha256);
    // A file that changed since the scan is left for the next one.
    if (hashed->identity != identity_of(*h.first)) {
      h.failed = true;
      continue;
    }
    h.known = std::move(hashed->sha256);
  }

  DuplicateFind found;
  std::map<std::pair<std::uint64_t, std::string>, DuplicateGroup> groups;
  for (const auto& c : copies) {
    const InodeHash& h = inodes[{c.unit.device, c.unit.inode}];
    if (h.failed) continue;
    const std::string& hash = h.known ? *h.known : *h.claimed;
    if (h.known && c.claimed && *c.claimed != *h.known)
      found.misnamed.push_back({c.path, *c.claimed, *h.known});
    DuplicateGroup& g = groups[{c.unit.size, hash}];
    g.sha256 = hash;
    g.size = c.unit.size;
    g.claimed_only = g.claimed_only || !h.known;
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
