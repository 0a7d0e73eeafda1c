#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "core/access_times.hpp"
#include "core/app_files.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/tree.hpp"
#include "core/walk.hpp"
#include "core/writers.hpp"
#include "reclaim/move_external.hpp"
#include "reclaim/move_journal.hpp"
#include "reclaim/move_log.hpp"
#include "reclaim/move_plan.hpp"

namespace corvane {

namespace {

int code_of(const Result<void>& done) {
  return done ? 0 : done.error().code;
}

MoveResult failed(Error error) {
  MoveResult r;
  r.error = std::move(error.message);
  r.error_code = error.code;
  return r;
}

bool lexists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The place a source names: trailing "/" and "/." taken off, made absolute
// (links are not resolved, so it is where the link is to be made).
fs::path place_of(const std::string& given) {
  std::string text = given;
  for (;;) {
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
    } else {
      break;
    }
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(text, ec);
  return ec ? fs::path(text) : absolute;
}

std::string new_entry_id() {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Whether the link at `place` is the one a move leaves behind for `target`.
bool links_to(const fs::path& place, const fs::path& target) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(place, ec)) && fs::read_symlink(place, ec) == target &&
         !ec;
}

// Whether the item at the target is a copy (not the source itself, moved by
// rename or hard link on one volume).
bool copied(const MoveJournalEntry& e) {
  return e.copy_identity && *e.copy_identity != e.source_identity;
}

// Whether the item at `path` is the source as it was when its move began.
// Its change time counts only against a copy: a move by hard link changes it
// itself (the link count), and then the target is the source anyway.
bool unchanged_source(const MoveJournalEntry& e, const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return FileIdentity(st).same_file(e.source_identity) &&
         static_cast<std::uint64_t>(st.st_size) == e.source_size &&
         modified_ns(st) == e.source_modified_ns &&
         (!copied(e) || !e.source_changed_ns ||
          FileIdentity(st).changed_ns == *e.source_changed_ns);
}

int remove_any(const fs::path& path, MoveFileOps& ops) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  return S_ISDIR(st.st_mode) ? ops.remove_folder(path) : ops.remove_file(path);
}

// The first file of the tree at `source` that is not as it was when it was
// copied (new, gone or changed), or that some program, of any user, has open
// for writing: its changes would be lost with the source. Nothing when all is
// as it was copied; an error when a writer cannot be asked about a file.
Result<std::optional<std::string>> changed_since_copy(const fs::path& source,
                                                      const CopyRecord& record) {
  std::unordered_map<std::string_view, const CopiedEntry*> by_path;
  for (const auto& c : record) by_path.emplace(c.relative, &c);
  std::unordered_map<std::string_view, bool> seen;
  Walker walk(source, {.report_errors = true, .follow_root = false, .same_mount = true});
  while (const WalkEntry* e = walk.next()) {
    if (e->error()) return e->path();
    auto st = e->status();
    const auto found = by_path.find(e->relative_path());
    if (!st || found == by_path.end() || !found->second->same_as(*st)) return e->path();
    seen[found->first] = true;
    if (!S_ISREG(st->st_mode)) continue;
    UniqueFd fd(open_for_reading_data(e->at_fd(), e->at_name()));
    if (!fd) return e->path();
    if (auto free = check_not_being_written(fd.get(), *st, e->path()); !free) {
      if (free.error().code == kBusy) return e->path();
      return std::unexpected(free.error());
    }
  }
  for (const auto& c : record)
    if (!seen.contains(c.relative))
      return c.relative.empty() ? source.native() : (source / c.relative).native();
  return std::nullopt;
}

// What one path's move came to.
struct ItemOutcome {
  bool moved = false;  // the whole copy is at the target and the source has gone
  bool linked = false;
  bool cancelled = false;  // stopped on the way; the source stays where it was
  std::uint64_t freed_bytes = 0;
  std::optional<std::string> error;
  std::optional<std::string> state;
  void fail(std::string why, std::string left) {
    if (!error) error = std::move(why);
    if (!state) state = std::move(left);
  }
};

// How a path's move is shown in its answer.
struct Shown {
  std::string source;
  std::string destination;
  std::string could_not_move(int err) const {
    return "Could not move " + source + " to " + destination + ": " + os_error_text(err);
  }
  std::string untouched(const std::string& reason) const {
    return source + ": not moved: " + reason + "; the old copy is untouched";
  }
};

// Takes back the copy at the target of a move that is given up, by way of
// its temporary name: a cut-off on the way leaves nothing that looks whole.
void take_back_copy(MoveJournalEntry& e, MoveFileOps& ops) {
  if (e.copy_identity && *e.copy_identity != e.source_identity &&
      identity_of(e.target) == e.copy_identity && ops.rename(e.target, e.partial) == 0) {
    e.step = MoveStep::kStarted;
    e.copy_identity.reset();
    (void)journal_update(e);
    (void)remove_tree(e.partial);
    (void)sync_folder(e.partial.parent_path());
  }
  (void)journal_remove(e.id);
}

// The rest of a move once the whole copy is at the target: the source is set
// aside, the link made at its place, the set-aside source removed and the
// journal entry dropped. An entry stays while a source is still to remove.
// With `record` (the copy was made by this run), every entry of the source
// must still be as it was copied.
// A copy made by a move that is stopped before its source is set aside is
// taken back; from there on the move is finished (its copy is whole, and the
// rest is a few renames).
ItemOutcome finish(MoveJournalEntry& e, const Shown& shown, MoveFileOps& ops,
                   const CopyRecord* record = nullptr, const WorkToken* work = nullptr) {
  ItemOutcome out;
  const fs::path folder = e.source.parent_path();
  if (!links_to(e.source, e.target) && identity_of(e.source) == e.source_identity) {
    if (copied(e) && stopped(work)) {
      take_back_copy(e, ops);
      out.cancelled = true;
      out.fail(kCancelledText, shown.untouched(kCancelledText));
      return out;
    }
    if (record) {
      auto changed = changed_since_copy(e.source, *record);
      if (!changed || *changed) {
        const std::string why = changed ? path_text(**changed) + " changed while it was copied"
                                        : changed.error().message;
        take_back_copy(e, ops);
        out.fail("Cannot move " + shown.source + ": " + why + "; nothing was moved",
                 shown.untouched(why));
        return out;
      }
    }
    if (!unchanged_source(e, e.source)) {
      // Finishing would trade its changes for the older copy: the move is
      // given up, and both stay where they are.
      (void)journal_remove(e.id);
      out.fail("Could not move " + shown.source + " to " + shown.destination +
                   ": it changed after it was copied",
               shown.source + ": copied but the old copy changed after it was copied, so it " +
                   "was kept; the copy at " + path_text(e.target) + " is the older one");
      return out;
    }
    if (int err = ops.rename(e.source, e.aside)) {
      out.fail(shown.could_not_move(err), shown.source +
                                              ": copied but the old copy could not be removed: " +
                                              os_error_text(err) + "; both copies are complete");
      return out;
    }
    (void)sync_folder(folder);
    e.step = MoveStep::kSetAside;
    (void)journal_update(e);
  }
  out.moved = true;
  // Logged as soon as it is at its new place, so that it can be moved back
  // whatever happens next.
  auto log_move = [&] {
    if (!e.log) return;
    struct stat st;
    if (::lstat(e.target.c_str(), &st) != 0) return;
    (void)log_moved_path(
        *e.log, {e.log->given, e.target.native(), out.linked, static_cast<std::uint64_t>(st.st_dev),
                 static_cast<std::uint64_t>(st.st_ino), real_folder_of(e.source)});
  };
  if (links_to(e.source, e.target)) {
    out.linked = true;
  } else if (e.symlink && !lexists(e.source)) {
    if (int err = ops.symlink(e.target, e.source)) {
      out.fail("Moved OK but symlink failed at " + shown.source + ": " + os_error_text(err),
               shown.source + ": moved, but the link at the old place could not be made: " +
                   os_error_text(err) + "; the copy at " + path_text(e.target) + " is complete");
    } else {
      (void)sync_folder(folder);
      out.linked = true;
      e.step = MoveStep::kLinked;
      (void)journal_update(e);
    }
  }
  log_move();
  if (identity_of(e.aside) == e.source_identity) {
    if (int err = remove_any(e.aside, ops)) {
      out.fail("Moved OK but the old copy could not be removed: " + path_text(e.aside) + ": " +
                   os_error_text(err),
               shown.source + ": moved, but the set-aside old copy " + path_text(e.aside) +
                   " could not be removed: " + os_error_text(err) + "; both copies are complete");
      return out;
    }
    (void)sync_folder(folder);
  }
  // Only a copied source that was set aside and is gone now has left its disk.
  if (copied(e) && e.step >= MoveStep::kSetAside && !lexists(e.aside))
    out.freed_bytes = e.freed_bytes.value_or(0);
  (void)journal_remove(e.id);
  return out;
}

// Moves one item; a copy is whole and on disk before its source goes.
ItemOutcome move_one(const MoveItem& item, const fs::path& destination, bool create_symlink,
                     std::optional<MoveLogNote> log, MoveFileOps& ops, const WorkToken* work) {
  ItemOutcome out;
  const Shown shown{path_text(item.source), path_text(destination)};
  if (stopped(work)) {
    out.cancelled = true;
    out.fail(kCancelledText, shown.untouched(kCancelledText));
    return out;
  }
  MoveJournalEntry e;
  e.id = new_entry_id();
  e.source = place_of(item.source);
  e.target = item.target;
  const std::string name = item.target.filename().native();
  e.partial = item.target.parent_path() / ("." + name + ".corvane-partial");
  e.aside = e.source.parent_path() / ("." + name + ".corvane-moving");
  e.symlink = create_symlink;
  e.log = std::move(log);
  struct stat st;
  if (::lstat(e.source.c_str(), &st) != 0) {
    const int err = errno;
    out.fail(shown.could_not_move(err), shown.untouched(os_error_text(err)));
    return out;
  }
  e.source_identity = FileIdentity(st).file_only();
  e.source_size = static_cast<std::uint64_t>(st.st_size);
  e.source_modified_ns = modified_ns(st);
  e.source_changed_ns = FileIdentity(st).changed_ns;
  if (item.already_copied) {
    e.copy_identity = identity_of(item.target);
    e.step = MoveStep::kPlaced;
    // A regular file (the plan takes no other as copied already).
    CopyRecord alone{copied_entry("", st)};
    e.freed_bytes = freed_by_removing(alone);
  }
  if (auto added = journal_add(e); !added) {
    out.fail("Could not record the move of " + shown.source + ": " + added.error().message,
             shown.untouched(added.error().message));
    return out;
  }
  auto give_up = [&](int err) {
    (void)journal_remove(e.id);
    out.fail(shown.could_not_move(err), shown.untouched(os_error_text(err)));
    return out;
  };
  CopyRecord record;
  bool made_copy = false;
  if (!item.already_copied) {
    // On one volume the source itself goes to the target: no copy to wait for.
    const bool same_volume =
        item.folder ? ops.rename(e.source, e.target) == 0 : ops.link(e.source, e.target) == 0;
    if (same_volume) {
      // The new name must be on disk before the old one goes.
      if (auto synced = sync_folder(destination); !synced) {
        if (!item.folder) (void)::unlink(e.target.c_str());
        if (!item.folder || ops.rename(e.target, e.source) == 0)
          return give_up(synced.error().code);
      }
    } else {
      if (int err = code_of(copy_tree(e.source, e.partial, ops, &record, work))) {
        if (err != kCancelledCode) return give_up(err);
        // The copy took back all it had made.
        (void)journal_remove(e.id);
        out.cancelled = true;
        out.fail(kCancelledText, shown.untouched(kCancelledText));
        return out;
      }
      made_copy = true;
      e.copy_identity = identity_of(e.partial);
      e.freed_bytes = freed_by_removing(record);
      e.step = MoveStep::kCopied;
      if (auto noted = journal_update(e); !noted) {
        (void)remove_tree(e.partial);
        (void)journal_remove(e.id);
        out.fail("Could not record the move of " + shown.source + ": " + noted.error().message,
                 shown.untouched(noted.error().message));
        return out;
      }
      if (int err = ops.rename(e.partial, e.target)) {
        // Something took the target meanwhile; it is left as it is.
        (void)remove_tree(e.partial);
        return give_up(err);
      }
      (void)sync_folder(destination);
    }
    e.step = MoveStep::kPlaced;
    (void)journal_update(e);
  }
  return finish(e, shown, ops, made_copy ? &record : nullptr, work);
}

// Finishes or rolls back one entry of a move that was cut off.
RecoveredMove recover_one(MoveJournalEntry e, MoveFileOps& ops) {
  RecoveredMove r;
  r.source = e.source.native();
  r.target = e.target.native();
  const Shown shown{path_text(e.source), path_text(e.target.parent_path())};
  auto is_copy = [&](const std::optional<FileIdentity>& id) {
    return id && (*id == e.source_identity || (e.copy_identity && *id == *e.copy_identity));
  };
  bool complete = is_copy(identity_of(e.target));
  if (!complete && e.copy_identity && identity_of(e.partial) == e.copy_identity &&
      ops.rename(e.partial, e.target) == 0) {
    (void)sync_folder(e.target.parent_path());
    complete = true;
  }
  if (complete) {
    if (e.step < MoveStep::kPlaced) e.step = MoveStep::kPlaced;
    ItemOutcome done = finish(e, shown, ops);
    r.finished = done.moved;
    r.linked = done.linked;
    r.freed_bytes = done.freed_bytes;
    r.error = std::move(done.error);
    r.state = std::move(done.state);
    return r;
  }
  // No whole copy at the destination: everything goes back as it was.
  auto stuck = [&](const std::string& what, int err) {
    r.error = "Could not roll back the interrupted move of " + shown.source + ": " + what + ": " +
              os_error_text(err);
    r.state = shown.source + ": the interrupted move could not be rolled back: " + what + ": " +
              os_error_text(err);
    return r;
  };
  if (lexists(e.partial) && identity_of(e.partial) != e.source_identity) {
    if (auto removed = remove_tree(e.partial); !removed)
      return stuck("the partial copy " + path_text(e.partial) + " could not be removed",
                   removed.error().code);
    (void)sync_folder(e.partial.parent_path());
  }
  if (identity_of(e.aside) == e.source_identity) {
    if (links_to(e.source, e.target)) (void)ops.remove_file(e.source);
    if (int err = ops.rename(e.aside, e.source))
      return stuck("the old copy " + path_text(e.aside) + " could not be put back", err);
    (void)sync_folder(e.source.parent_path());
  }
  (void)journal_remove(e.id);
  return r;
}

// For each model, the move-log entry its paths go under.
std::vector<std::pair<const ModelToMove*, MoveLogNote>> log_notes(
    const std::vector<ModelToMove>& models) {
  using namespace std::chrono;
  const auto now = system_clock::now().time_since_epoch();
  const std::int64_t seconds =
      std::max<std::int64_t>(0, duration_cast<std::chrono::seconds>(now).count());
  const std::string stamp = std::to_string(duration_cast<nanoseconds>(now).count());
  std::vector<std::pair<const ModelToMove*, MoveLogNote>> notes;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const ModelToMove& m = models[i];
    notes.push_back({&m,
                     {m.model_id + "-" + stamp + "-" + std::to_string(i),
                      m.model_id,
                      m.model_name,
                      m.source,
                      m.size_bytes,
                      seconds,
                      {}}});
  }
  return notes;
}

// The note of the first model that lists the item's path.
std::optional<MoveLogNote> note_for(
    const std::vector<std::pair<const ModelToMove*, MoveLogNote>>& notes, const MoveItem& item) {
  for (const auto& [model, note] : notes) {
    if (std::ranges::find(model->paths, item.source) == model->paths.end()) continue;
    MoveLogNote out = note;
    out.given = item.source;
    return out;
  }
  return std::nullopt;
}

MoveFileOps& system_ops() {
  static MoveFileOps ops;
  return ops;
}

}  // namespace

int MoveFileOps::rename(const fs::path& from, const fs::path& to) {
  return rename_no_replace(from, to);
}

int MoveFileOps::link(const fs::path& from, const fs::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int MoveFileOps::remove_file(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int MoveFileOps::remove_folder(const fs::path& path) {
  return code_of(remove_tree(path));
}

int MoveFileOps::symlink(const fs::path& target, const fs::path& at) {
  return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : errno;
}

std::vector<RecoveredMove> recover_moves() {
  return recover_moves(system_ops());
}

std::vector<RecoveredMove> recover_moves(MoveFileOps& ops) {
  if (!journal_exists()) return {};
  auto alone = MovesRunning::alone();
  if (!alone) return {};
  std::vector<RecoveredMove> out;
  for (auto& e : journal_entries()) out.push_back(recover_one(std::move(e), ops));
  return out;
}

MoveResult move_paths(const fs::path& destination, const std::vector<std::string>& sources,
                      bool create_symlink, const std::vector<ModelToMove>& models,
                      const WorkToken* work) {
  return move_paths(destination, sources, create_symlink, system_ops(), models, work);
}

MoveResult move_paths(const fs::path& destination, const std::vector<std::string>& sources,
                      bool create_symlink, MoveFileOps& ops, const std::vector<ModelToMove>& models,
                      const WorkToken* work) {
  auto st = stat_path(destination);
  if (!st || !S_ISDIR(st->st_mode)) return failed("Destination must be an existing folder");

  MoveResult result;
  auto note = [&](const std::optional<std::string>& error,
                  const std::optional<std::string>& state) {
    if (error && !result.error) result.error = *error;
    if (state) result.failure_states.push_back(*state);
  };
  // A source whose earlier move was cut off after its copy is finished here
  // and answered as moved; one that was rolled back moves as any other.
  const auto recovered = recover_moves(ops);
  std::vector<std::string> rest;
  for (const auto& source : sources) {
    const std::string place = place_of(source).native();
    const RecoveredMove* earlier = nullptr;
    for (const auto& r : recovered)
      if (r.source == place && (r.finished || r.error)) earlier = &r;
    if (!earlier) {
      rest.push_back(source);
      continue;
    }
    if (earlier->finished && std::find(result.moved_to.begin(), result.moved_to.end(),
                                       path_text(earlier->target)) == result.moved_to.end()) {
      result.moved_to.push_back(path_text(earlier->target));
      if (earlier->linked) result.symlinks_created.push_back(path_text(source));
      result.freed_bytes += earlier->freed_bytes;
    }
    note(earlier->error, earlier->state);
  }

  const bool any_recovered = !result.moved_to.empty() || result.error;
  auto items = plan_moves(destination, rest);
  if (!items) return failed(items.error());
  if (items->empty() && !any_recovered) return failed("No existing model files were found to move");

  std::optional<MovesRunning> running;
  if (!items->empty()) {
    auto shared = MovesRunning::share();
    if (!shared) {
      note(shared.error().message, std::nullopt);
      for (const auto& item : *items)
        result.failure_states.push_back(path_text(item.source) + ": not moved: " +
                                        shared.error().message + "; the old copy is untouched");
      items->clear();
    } else {
      running.emplace(std::move(*shared));
    }
  }
  const auto notes = log_notes(models);
  if (work) {
    std::uint64_t total = 0;
    for (const auto& m : models) total += m.size_bytes;
    work->start(total);
  }
  for (const auto& item : *items) {
    if (work) work->note(path_text(item.source));
    ItemOutcome done =
        move_one(item, destination, create_symlink, note_for(notes, item), ops, work);
    if (done.moved) result.moved_to.push_back(path_text(item.target));
    if (done.linked) result.symlinks_created.push_back(path_text(item.source));
    result.freed_bytes += done.freed_bytes;
    result.cancelled = result.cancelled || done.cancelled;
    note(done.error, done.state);
  }
  result.success = !result.moved_to.empty() && !result.error;
  return result;
}

}  // namespace corvane
