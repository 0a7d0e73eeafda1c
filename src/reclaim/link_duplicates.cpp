#include "reclaim/link_duplicates.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "core/extents.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "core/tree.hpp"
#include "core/walk.hpp"
#include "core/writers.hpp"
#include "reclaim/open_files.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// One inode of the group on the kept copy's file system, held open from its
// check to its replacement so that what was compared is what is linked.
struct HeldInode {
  std::vector<const DuplicateCopy*> names;
  UniqueFd fd;
  struct stat status {};
  // What the file is as checked against the find (then as our own steps
  // moved its change time).
  FileIdentity hashed;
  std::optional<std::vector<Extent>> extents;
  std::uint64_t own_bytes = 0;  // what giving up its blocks frees
  bool usable = false;
};

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_owner_and_mode(const struct stat& a, const struct stat& b) {
  return a.st_uid == b.st_uid && a.st_gid == b.st_gid && (a.st_mode & 07777) == (b.st_mode & 07777);
}

// The temporary name carries the id of the process that made it, so that a
// later run can tell a name left by a crash from one still in use.
fs::path temp_name_beside(const fs::path& copy) {
  static std::atomic<std::uint64_t> counter{0};
  return copy.parent_path() / (std::string(kLinkTempPrefix) + std::to_string(::getpid()) + "-" +
                               std::to_string(counter.fetch_add(1)));
}

// The file system shares no blocks at all.
bool sharing_unsupported(int error) {
  return error == EOPNOTSUPP || error == ENOTTY || error == ENOSYS;
}

// This one copy's blocks may not be shared (not ours to change, a file in
// use as swap, another mount of the file system): a hard link may still do.
bool sharing_refused_here(int error) {
  return error == EPERM || error == EACCES || error == EINVAL || error == EBADF || error == EXDEV ||
         error == ETXTBSY;
}

std::string not_linked(int error) {
  return "Could not be linked: " + os_error_text(error);
}

// Whether a held file is still what was checked.
bool unchanged(const HeldInode& held) {
  struct stat now {};
  return ::fstat(held.fd.get(), &now) == 0 && FileIdentity(now) == held.hashed;
}

// A new name or one name fewer moves a file's change time: after such a
// step of our own, the new time is taken as long as nothing else about the
// file moved. (A rewrite in the instant between our step and this look is the
// one change no status shows.)
bool adopt_own_change(HeldInode& held) {
  struct stat now {};
  if (::fstat(held.fd.get(), &now) != 0) return false;
  FileIdentity id(now);
  if (id.device != held.hashed.device || id.inode != held.hashed.inode ||
      id.size != held.hashed.size || id.modified_ns != held.hashed.modified_ns)
    return false;
  held.hashed = id;
  held.status = now;
  return true;
}

// Why a held file may not be acted on now: someone has it open for
// writing, or (not being its owner nor root) we cannot tell. The texts name
// each of its names.
std::optional<std::string> writer_reason(const HeldInode& held, const std::string& path) {
  auto clear = check_not_being_written(held.fd.get(), held.status, path);
  if (clear) return std::nullopt;
  return clear.error().message;
}

std::optional<std::vector<std::string>> writer_reasons(const HeldInode& held) {
  auto clear = check_not_being_written(held.fd.get(), held.status, held.names.front()->path);
  if (clear) return std::nullopt;
  std::vector<std::string> reasons;
  for (const auto* c : held.names)
    reasons.push_back(clear.error().code == kBusy ? open_for_writing_text(c->path)
                                                  : not_ours_text(c->path));
  return reasons;
}

enum class Sharing { kDone, kUnsupported, kRefusedHere, kFailed, kDiffers };

struct Shared {
  Sharing how = Sharing::kFailed;
  std::string reason;
};

// Has the kernel give the copy's bytes the kept file's blocks, range by
// range. It compares both ranges under its locks and shares nothing that
// differs, so a file rewritten at any moment keeps what was written; the
// copy keeps its own inode, owner, mode and times.
Shared share_blocks(const HeldInode& kept, const HeldInode& copy) {
  // Some file systems do at most 16 MiB a call; a range is locked while it
  // is compared.
  constexpr std::uint64_t kChunk = std::uint64_t{16} << 20;
  const auto size = static_cast<std::uint64_t>(kept.status.st_size);
  alignas(file_dedupe_range) unsigned char
      buffer[sizeof(file_dedupe_range) + sizeof(file_dedupe_range_info)];
  std::uint64_t offset = 0;
  while (offset < size) {
    std::memset(buffer, 0, sizeof buffer);
    auto* range = reinterpret_cast<file_dedupe_range*>(buffer);
    range->src_offset = offset;
    range->src_length = std::min(kChunk, size - offset);
    range->dest_count = 1;
    range->info[0].dest_fd = copy.fd.get();
    range->info[0].dest_offset = offset;
    int error = 0;
    if (::ioctl(kept.fd.get(), FIDEDUPERANGE, range) != 0)
      error = errno;
    else if (range->info[0].status < 0)
      error = -range->info[0].status;
    if (error == EINTR) continue;
    if (error != 0) {
      if (offset == 0 && sharing_unsupported(error)) return {Sharing::kUnsupported, {}};
      if (offset == 0 && sharing_refused_here(error)) return {Sharing::kRefusedHere, {}};
      return {Sharing::kFailed, not_linked(error)};
    }
    if (range->info[0].status == FILE_DEDUPE_RANGE_DIFFERS) return {Sharing::kDiffers, {}};
    if (range->info[0].bytes_deduped == 0) return {Sharing::kFailed, not_linked(EIO)};
    offset += range->info[0].bytes_deduped;
  }
  return {Sharing::kDone, {}};
}

// What comparing a copy's bytes with the kept copy's found.
enum class Compared { kSame, kDiffers, kUnreadable };

struct Comparison {
  Compared verdict = Compared::kSame;
  std::string error;  // why it could not be read
};

// Reads the kept file once, from its first byte to its end, and each copy
// alongside it, comparing as it goes: a copy that differs is read no
// further. All are held open, so what is compared is what was checked.
// Pages read are dropped once compared: they are of no more use (the copies
// become names of the kept file) and would push out what the user's programs
// keep cached. Each read advances `work` by its bytes; a cancel stops before
// the next read.
Result<std::vector<Comparison>> compare_with_kept(const HeldInode& kept,
                                                  const std::vector<HeldInode*>& copies,
                                                  const WorkToken* work) {
  constexpr std::size_t kChunk = std::size_t{4} << 20;
  std::vector<Comparison> out(copies.size());
  if (copies.empty()) return out;
  const auto size = static_cast<std::uint64_t>(kept.status.st_size);
  std::vector<unsigned char> ours(kChunk), theirs(kChunk);
  (void)::posix_fadvise(kept.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  for (const auto* c : copies) (void)::posix_fadvise(c->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Reads exactly `length` bytes unless the file ends first.
  auto read_at = [](int fd, unsigned char* into, std::size_t length,
                    std::uint64_t offset) -> ssize_t {
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd, into + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  std::size_t left = copies.size();
  std::uint64_t offset = 0;
  // One read past the end too: a file that grew shows there.
  while (left > 0 && offset <= size) {
    if (stopped(work)) return std::unexpected(cancelled_error());
    const ssize_t got = read_at(kept.fd.get(), ours.data(), kChunk, offset);
    if (got < 0) {
      const std::string error = os_error_text(errno);
      for (std::size_t i = 0; i < copies.size(); ++i)
        if (out[i].verdict == Compared::kSame) out[i] = {Compared::kUnreadable, error};
      return out;
    }
    if (work) work->advance(static_cast<std::uint64_t>(got));
    for (std::size_t i = 0; i < copies.size(); ++i) {
      if (out[i].verdict != Compared::kSame) continue;
      const int fd = copies[i]->fd.get();
      const ssize_t theirs_got = read_at(fd, theirs.data(), kChunk, offset);
      if (theirs_got < 0) {
        out[i] = {Compared::kUnreadable, os_error_text(errno)};
        --left;
        continue;
      }
      if (work) work->advance(static_cast<std::uint64_t>(theirs_got));
      if (theirs_got != got ||
          std::memcmp(ours.data(), theirs.data(), static_cast<std::size_t>(got)) != 0) {
        out[i].verdict = Compared::kDiffers;
        --left;
      }
      (void)::posix_fadvise(fd, static_cast<off_t>(offset), got, POSIX_FADV_DONTNEED);
    }
    (void)::posix_fadvise(kept.fd.get(), static_cast<off_t>(offset), got, POSIX_FADV_DONTNEED);
    if (got == 0) break;
    offset += static_cast<std::uint64_t>(got);
  }
  return out;
}

struct Replacement {
  bool done = false;
  std::string reason;
  // Set when the kept file is not what was hashed any more, or is being
  // written: why no other copy is linked to it.
  std::optional<std::string> kept_trouble;
};

// Replaces one name of a copy with a hard link to the kept file: made under
// a temporary name beside it, then renamed over it once everything is
// checked again.
Replacement hard_link_over(const DuplicateCopy& copy, HeldInode& held, HeldInode& kept,
                           LinkOps& ops) {
  const fs::path path(copy.path);
  const fs::path temp = temp_name_beside(path);
  if (!unchanged(kept)) return {false, kKeptChangedText, kKeptChangedText};
  const std::string& from = kept.names.front()->path;
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, temp.c_str(), 0) != 0)
    return {false, not_linked(errno), std::nullopt};
  struct stat made {};
  const bool ours = ::lstat(temp.c_str(), &made) == 0 && same_inode(made, kept.status);
  // The kept copy's name leading to another file by now is a change of it too.
  if (!ours || !adopt_own_change(kept)) {
    ::unlink(temp.c_str());
    return {false, kKeptChangedText, kKeptChangedText};
  }
  auto give_up = [&](std::string reason, std::optional<std::string> trouble = std::nullopt) {
    ::unlink(temp.c_str());
    // Taking the name away moved the kept file's change time once more.
    if (!trouble && !adopt_own_change(kept)) trouble = kKeptChangedText;
    return Replacement{false, std::move(reason), std::move(trouble)};
  };
  if (int error = ops.before_rename(temp, path)) return give_up(not_linked(error));
  // Right before the rename: the copy's name still leads to the inode
  // hashed, neither file changed (change time included: a rewrite with its
  // modification time put back shows there), and nobody writes either.
  struct stat at_path {};
  if (::lstat(path.c_str(), &at_path) != 0 || !same_inode(at_path, held.status) || !unchanged(held))
    return give_up(kChangedText);
  if (!unchanged(kept)) return give_up(kKeptChangedText, kKeptChangedText);
  if (auto busy = writer_reason(held, copy.path)) return give_up(*busy);
  if (auto busy = writer_reason(kept, from)) return give_up(*busy, *busy);
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(not_linked(errno));
  (void)sync_folder(path.parent_path());
  Replacement done{true, {}, std::nullopt};
  // Both files gained or lost a name: their change times moved.
  if (!adopt_own_change(kept)) done.kept_trouble = kKeptChangedText;
  (void)adopt_own_change(held);
  return done;
}

}  // namespace

Result<void> link_group(const DuplicateGroup& group, HashCache& cache, const WorkToken* work,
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

  // Each copy is checked to be the file the find saw (device, inode, size,
  // modification and change times), then held open; its bytes are compared
  // with the kept copy's below, not trusted from the find's hash.
  for (auto& held : inodes) {
    const DuplicateCopy& first = *held.names.front();
    held.fd.reset(open_to_read(first.path.c_str()));
    const FileIdentity found{first.unit.device, first.unit.inode, first.unit.size,
                             first.unit.modified_ns, first.changed_ns};
    if (!held.fd || ::fstat(held.fd.get(), &held.status) != 0 || !S_ISREG(held.status.st_mode) ||
        FileIdentity(held.status) != found) {
      for (const auto* c : held.names) skip(*c, kChangedText);
      continue;
    }
    // A file a program is writing (a download going on, another user's
    // tool) is not read, let alone linked.
    if (auto busy = writer_reasons(held)) {
      for (std::size_t i = 0; i < held.names.size(); ++i) skip(*held.names[i], (*busy)[i]);
      continue;
    }
    held.hashed = FileIdentity(held.status);
    held.usable = true;
  }

  // Our own user's writers also show in /proc, where a file system gives no
  // leases.
  std::set<FileIdentity> candidates;
  for (const auto& held : inodes)
    if (held.usable) candidates.insert(held.hashed.file_only());
  const std::set<FileIdentity> open = files_open_for_writing(candidates);
  for (auto& held : inodes) {
    if (!held.usable || !open.contains(held.hashed.file_only())) continue;
    held.usable = false;
    for (const auto* c : held.names) skip(*c, open_for_writing_text(c->path));
  }

  ops.after_checks();

  HeldInode* kept = nullptr;
  for (auto& held : inodes)
    if (held.usable) {
      kept = &held;
      break;
    }
  if (!kept) return {};

  // Copies whose blocks are the kept copy's already stay as they are; of the
  // others, blocks that two of them share are freed once.
  kept->extents = extents_of(kept->fd.get());
  HeldBlocks held_blocks;
  if (kept->extents) held_blocks.add(*kept->extents);
  std::size_t others = 0, sharing = 0;
  for (auto& held : inodes) {
    if (!held.usable || &held == kept) continue;
    held.extents = extents_of(held.fd.get());
    if (kept->extents && held.extents && shares_all_blocks(*held.extents, *kept->extents)) {
      held.usable = false;
      ++sharing;
      continue;
    }
    held.own_bytes = own_bytes(allocated_bytes(held.status), held.extents, held_blocks);
    if (held.extents) held_blocks.add(*held.extents);
    ++others;
  }
  if (others == 0) {
    // Nothing to link to: a lone copy that was proven says why it stays.
    if (inodes.size() > sharing + 1)
      for (const auto* c : kept->names) skip(*c, kAloneText);
    return {};
  }

  // Once the kept file is not what was hashed, or someone writes it, no
  // other copy is linked to it.
  std::optional<std::string> kept_trouble;
  auto check_kept = [&] {
    if (kept_trouble) return;
    if (!unchanged(*kept))
      kept_trouble = kKeptChangedText;
    else
      kept_trouble = writer_reason(*kept, kept->names.front()->path);
  };
  // Why a copy whose bytes are not the kept copy's stays: either file
  // moved since it was checked, else its content is another.
  auto differs_reason = [&](const HeldInode& held, const DuplicateCopy& c) -> std::string {
    if (!unchanged(held)) return kChangedText;
    check_kept();
    if (kept_trouble) return *kept_trouble;
    return c.claimed && *c.claimed == group.sha256 ? kMisnamedText : kDiffersText;
  };
  // What sharing blocks could not do: copies to compare byte for byte with
  // the kept one and replace with hard links.
  std::vector<HeldInode*> to_link;
  bool try_sharing = ops.try_reflink();
  for (auto& held : inodes) {
    if (!held.usable || &held == kept) continue;
    const DuplicateCopy& first = *held.names.front();
    if (try_sharing) {
      if (stopped(work)) return std::unexpected(cancelled_error());
      // The last look before the blocks are shared: the kernel's comparison
      // covers the bytes from here on.
      std::optional<std::string> reason;
      check_kept();
      if (kept_trouble)
        reason = *kept_trouble;
      else if (!unchanged(held))
        reason = kChangedText;
      else if (auto busy = writer_reason(held, first.path))
        reason = *busy;
      else if (int error = ops.before_sharing(first.path))
        reason = not_linked(error);
      const Shared shared = reason ? Shared{Sharing::kFailed, *reason} : share_blocks(*kept, held);
      if (shared.how == Sharing::kDone || shared.how == Sharing::kFailed ||
          shared.how == Sharing::kDiffers)
        if (work) work->advance(static_cast<std::uint64_t>(held.status.st_size));
      if (shared.how == Sharing::kDone) {
        // Every name of the inode shares the blocks now; a name that leads
        // elsewhere by now was not what was shared.
        for (const auto* c : held.names) {
          struct stat at_path {};
          if (::lstat(c->path.c_str(), &at_path) != 0 || !same_inode(at_path, held.status)) {
            skip(*c, kChangedText);
            continue;
          }
          report.linked.push_back(c->path);
          ++report.reflinks;
        }
        report.freed_bytes += held.own_bytes;
        continue;
      }
      if (shared.how == Sharing::kFailed) {
        for (const auto* c : held.names) skip(*c, shared.reason);
        continue;
      }
      if (shared.how == Sharing::kDiffers) {
        // The kernel found other bytes: a change of either file since the
        // find, or another content than the kept copy's.
        for (const auto* c : held.names) skip(*c, differs_reason(held, *c));
        continue;
      }
      // Else a hard link, where this file system shares no blocks at all
      // or not this copy's.
      if (shared.how == Sharing::kUnsupported) try_sharing = false;
    }
    // A hard link makes the copy's names the kept file's inode, with its
    // owner and mode: only where they are the same already.
    if (!same_owner_and_mode(held.status, kept->status)) {
      for (const auto* c : held.names) skip(*c, kOwnerText);
      continue;
    }
    to_link.push_back(&held);
  }

  // Compared all at once, so that the kept copy is read once.
  auto compared = compare_with_kept(*kept, to_link, work);
  if (!compared) return std::unexpected(std::move(compared.error()));
  for (std::size_t i = 0; i < to_link.size(); ++i) {
    HeldInode& held = *to_link[i];
    const Comparison& verdict = (*compared)[i];
    if (verdict.verdict == Compared::kUnreadable) {
      for (const auto* c : held.names) skip(*c, "Could not be read: " + verdict.error);
      continue;
    }
    if (verdict.verdict == Compared::kDiffers) {
      for (const auto* c : held.names) skip(*c, differs_reason(held, *c));
      continue;
    }
    const auto names_before = static_cast<std::size_t>(held.status.st_nlink);
    std::size_t replaced = 0;
    for (const auto* c : held.names) {
      if (kept_trouble) {
        skip(*c, *kept_trouble);
        continue;
      }
      // A name may lead elsewhere by now; each is checked on its own.
      Replacement r = hard_link_over(*c, held, *kept, ops);
      if (r.kept_trouble) kept_trouble = r.kept_trouble;
      if (!r.done) {
        skip(*c, r.reason);
        continue;
      }
      ++replaced;
      report.linked.push_back(c->path);
      ++report.hard_links;
    }
    // The copy's blocks are free once no name of it is left.
    if (replaced > 0 && names_before <= replaced) report.freed_bytes += held.own_bytes;
  }
  // Its new names moved the kept file's change time; the hash the find
  // read of it (at the identity checked above) still holds.
  if (!kept_trouble) cache.store(kept->hashed, group.sha256);
  return {};
}

std::optional<pid_t> link_temp_owner(std::string_view name) {
  if (!name.starts_with(kLinkTempPrefix)) return std::nullopt;
  name.remove_prefix(std::string_view(kLinkTempPrefix).size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  if (error != std::errc{} || end != name.data() + dash || pid <= 0) return std::nullopt;
  for (char c : name.substr(dash + 1))
    if (c < '0' || c > '9') return std::nullopt;
  return pid;
}

bool process_gone(pid_t pid) {
  return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::vector<std::string> remove_stale_link_names(const DuplicateGroup& group) {
  // What the copies' names lead to now: a leftover is removed only as one
  // more name of one of these.
  std::set<std::pair<dev_t, ino_t>> named;
  std::set<fs::path> folders;
  for (const auto& c : group.copies) {
    struct stat st {};
    if (::lstat(c.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      named.insert({st.st_dev, st.st_ino});
    folders.insert(fs::path(c.path).parent_path());
  }
  std::vector<std::string> removed;
  for (const auto& folder : folders) {
    Walker walk(folder, {.max_depth = 1});
    while (const WalkEntry* e = walk.next()) {
      if (e->depth() != 1 || !e->is_file()) continue;
      auto owner = link_temp_owner(e->name());
      if (!owner || !process_gone(*owner)) continue;
      // Looked at right before it goes: still a second name of a copy whose
      // own name is still there, so no byte goes with it.
      struct stat st {};
      if (::fstatat(e->at_fd(), e->at_name(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode) || st.st_nlink < 2 || !named.contains({st.st_dev, st.st_ino}))
        continue;
      if (::unlinkat(e->at_fd(), e->at_name(), 0) == 0) removed.push_back(e->path());
    }
    if (!removed.empty()) (void)sync_folder(folder);
  }
  return removed;
}

}  // namespace corvane
