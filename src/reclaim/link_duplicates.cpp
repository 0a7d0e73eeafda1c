#include "reclaim/link_duplicates.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>

#include "core/fd.hpp"
#include "core/text.hpp"
#include "core/tree.hpp"
#include "reclaim/open_files.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// One inode of the group on the kept copy's file system, held open from its
// check to its replacement so that what was hashed is what is compared.
struct HeldInode {
  std::vector<const DuplicateCopy*> names;
  UniqueFd fd;
  struct stat status {};
  ContentIdentity hashed;
  bool usable = false;
};

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

fs::path temp_name_beside(const fs::path& copy) {
  static std::atomic<std::uint64_t> counter{0};
  return copy.parent_path() / (".corvane-link-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter.fetch_add(1)));
}

bool clone_unsupported(int error) {
  return error == EOPNOTSUPP || error == ENOTTY || error == EINVAL || error == EXDEV ||
         error == ENOSYS || error == EPERM || error == EBADF;
}

std::string not_linked(int error) {
  return "Could not be linked: " + os_error_text(error);
}

struct Replacement {
  bool done = false;
  bool reflink = false;
  std::string reason;
};

// Makes a clone of the kept file under `temp` with the copy's mode, owner
// and times. nullopt when the file system makes no clones here.
std::optional<Replacement> make_clone(const fs::path& temp, const HeldInode& kept,
                                      const struct stat& copy) {
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR));
  if (!out) return Replacement{false, false, not_linked(errno)};
  auto fail = [&](std::string reason) {
    out.reset();
    ::unlink(temp.c_str());
    return Replacement{false, true, std::move(reason)};
  };
  if (::ioctl(out.get(), FICLONE, kept.fd.get()) != 0) {
    const int error = errno;
    out.reset();
    ::unlink(temp.c_str());
    if (clone_unsupported(error)) return std::nullopt;
    return Replacement{false, true, not_linked(error)};
  }
  struct stat made {};
  if (::fstat(out.get(), &made) != 0) return fail(not_linked(errno));
  if (made.st_size != kept.status.st_size) return fail(kChangedText);
  if ((made.st_uid != copy.st_uid || made.st_gid != copy.st_gid) &&
      ::fchown(out.get(), copy.st_uid, copy.st_gid) != 0)
    return fail(kOwnerText);
  if (::fchmod(out.get(), copy.st_mode & 07777) != 0) return fail(not_linked(errno));
  const struct timespec times[2] = {copy.st_atim, copy.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(not_linked(errno));
  if (::fsync(out.get()) != 0) return fail(not_linked(errno));
  if (int error = out.close()) {
    ::unlink(temp.c_str());
    return Replacement{false, true, not_linked(error)};
  }
  return Replacement{true, true, {}};
}

// A hard link shares the kept file's inode, so the copy's path takes on the
// kept file's mode, owner and times: one file cannot have two sets of them.
Replacement make_hard_link(const fs::path& temp, const HeldInode& kept) {
  const std::string& from = kept.names.front()->path;
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, temp.c_str(), 0) != 0)
    return {false, false, not_linked(errno)};
  struct stat made {};
  if (::lstat(temp.c_str(), &made) != 0 || !same_inode(made, kept.status)) {
    ::unlink(temp.c_str());
    return {false, false, kChangedText};
  }
  return {true, false, {}};
}

// Whether a held file is still what was hashed.
bool unchanged(const HeldInode& held) {
  struct stat now {};
  return ::fstat(held.fd.get(), &now) == 0 && identity_of(now) == held.hashed;
}

Replacement replace_copy(const DuplicateCopy& copy, const HeldInode& held, const HeldInode& kept,
                         LinkOps& ops) {
  const fs::path path(copy.path);
  const fs::path temp = temp_name_beside(path);
  std::optional<Replacement> made;
  if (ops.try_reflink()) made = make_clone(temp, kept, held.status);
  if (!made) made = make_hard_link(temp, kept);
  if (!made->done) return *made;
  auto give_up = [&](std::string reason) {
    ::unlink(temp.c_str());
    return Replacement{false, made->reflink, std::move(reason)};
  };
  // The copy's name must still lead to the inode hashed, unchanged, and the
  // kept file must be unchanged too, up to the moment of the rename.
  struct stat at_path {};
  if (::lstat(path.c_str(), &at_path) != 0 || !same_inode(at_path, held.status) ||
      !unchanged(held) || !unchanged(kept))
    return give_up(kChangedText);
  if (int error = ops.before_rename(temp, path)) return give_up(not_linked(error));
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(not_linked(errno));
  (void)sync_folder(path.parent_path());
  return *made;
}

}  // namespace

Result<void> link_group(const DuplicateGroup& group, HashCache& cache, const HashWatch& watch,
                        LinkOps& ops, LinkReport& report) {
  if (group.copies.empty()) return {};
  const std::uint64_t device = group.copies.front().unit.device;
  auto skip = [&](const DuplicateCopy& c, std::string reason) {
    report.skipped.push_back({c.path, std::move(reason), group.sha256});
  };

  // Inodes in the order of their first name, so the kept copy comes first.
  std::vector<HeldInode> inodes;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> index;
  for (const auto& c : group.copies) {
    if (c.unit.device != device) {
      skip(c, kOtherFileSystemText);
      continue;
    }
    auto [it, added] = index.try_emplace({c.unit.device, c.unit.inode}, inodes.size());
    if (added) inodes.emplace_back();
    inodes[it->second].names.push_back(&c);
  }

  Sha256Reader reader;
  for (auto& held : inodes) {
    const DuplicateCopy& first = *held.names.front();
    held.fd.reset(
        ::open(first.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const ContentIdentity found{first.unit.device, first.unit.inode, first.unit.size,
                                first.unit.modified_ns};
    if (!held.fd || ::fstat(held.fd.get(), &held.status) != 0 || !S_ISREG(held.status.st_mode) ||
        identity_of(held.status) != found) {
      for (const auto* c : held.names) skip(*c, kChangedText);
      continue;
    }
    auto hash = reader.hash_fd(held.fd.get(), watch);
    if (!hash) {
      if (hash.error().code == kCancelledCode) return std::unexpected(std::move(hash.error()));
      for (const auto* c : held.names) skip(*c, "Could not be read: " + hash.error().message);
      continue;
    }
    held.hashed = identity_of(held.status);
    if (!unchanged(held)) {
      for (const auto* c : held.names) skip(*c, kChangedText);
      continue;
    }
    cache.store(held.hashed, *hash);
    if (*hash != group.sha256) {
      for (const auto* c : held.names)
        skip(*c, c->claimed && *c->claimed == group.sha256 ? kMisnamedText : kDiffersText);
      continue;
    }
    held.usable = true;
  }

  // A copy still being written (a download going on) keeps its file.
  std::set<FileIdentity> candidates;
  for (const auto& held : inodes)
    if (held.usable) candidates.insert({held.hashed.device, held.hashed.inode});
  const std::set<FileIdentity> open = files_open_for_writing(candidates);
  for (auto& held : inodes) {
    if (!held.usable || !open.contains({held.hashed.device, held.hashed.inode})) continue;
    held.usable = false;
    for (const auto* c : held.names) skip(*c, kOpenText);
  }

  ops.after_hashing();

  HeldInode* kept = nullptr;
  for (auto& held : inodes)
    if (held.usable) {
      kept = &held;
      break;
    }
  std::size_t others = 0;
  for (const auto& held : inodes) others += held.usable && &held != kept ? 1 : 0;
  if (!kept) return {};
  if (others == 0) {
    // Nothing to link to: a lone copy that was proven says why it stays.
    if (inodes.size() > 1)
      for (const auto* c : kept->names) skip(*c, kAloneText);
    return {};
  }

  for (auto& held : inodes) {
    if (!held.usable || &held == kept) continue;
    std::size_t replaced = 0;
    for (const auto* c : held.names) {
      // A name may lead elsewhere by now; each is checked on its own.
      Replacement r = replace_copy(*c, held, *kept, ops);
      if (!r.done) {
        skip(*c, r.reason);
        continue;
      }
      ++replaced;
      report.linked.push_back(c->path);
      ++(r.reflink ? report.reflinks : report.hard_links);
    }
    // The copy's blocks are free once no name of it is left.
    if (replaced > 0 && static_cast<std::size_t>(held.status.st_nlink) <= replaced)
      report.freed_bytes += allocated_bytes(held.status);
  }
  return {};
}

}  // namespace corvane
