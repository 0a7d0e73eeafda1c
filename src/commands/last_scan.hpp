#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/work.hpp"
#include "reclaim/trash_log.hpp"

namespace corvane {

struct CommandContext;

// A record of the last scan this process made, with what each of its paths
// was when the scan saw it. Commands that act on a model the page names take
// its paths from here, never from the page.
struct KnownModel {
  ModelEntry entry;
  // For each of entry.all_paths, its device and inode at scan time (nothing
  // when it could not be read then).
  std::vector<std::optional<FileIdentity>> identities;
  // For each of entry.all_paths that was a link, the identity of what it led
  // to then: a trash takes that data along and checks it first.
  std::vector<std::optional<FileIdentity>> target_identities;
  // For each of entry.all_paths that was not a folder, its modification time
  // in nanoseconds then (0 for a folder or when it could not be read): a file
  // put in the place of another may be given the inode number it freed.
  std::vector<std::int64_t> modified_ns;
  // For each of entry.all_paths that was a regular file last changed before
  // the scan began, all of its identity: while every path of a record still
  // has it, a new scan would find that record again exactly as it was, so an
  // action takes it without one. Nothing for folders (what is inside them
  // may change without them), links, files changed during the scan, and
  // paths that could not be read.
  std::vector<std::optional<FileIdentity>> unchanged_since = {};
};

// The records of a scan with the identities of their paths, read now. The
// scan began at `began_ns` (the real-time clock, in nanoseconds); 0 when
// not known, and then no path is taken as unchanged.
std::vector<KnownModel> known_models(const ScanResult& scan, std::int64_t began_ns = 0);
// The same, taking the scan's records instead of copying them.
std::vector<KnownModel> known_models(ScanResult&& scan, std::int64_t began_ns = 0);

// The seen records with these ids, in the order of the ids, when each of
// their paths still has its unchanged_since identity; nothing otherwise.
std::optional<std::vector<ModelEntry>> unchanged_records(const std::vector<KnownModel>& seen,
                                                         const std::vector<std::string>& ids);

// "{name} changed since the list was made; scan again".
std::string changed_since_list_text(const std::string& name);

// The records of `now` that the records with these ids in `seen` (the list
// the caller chose from) are still, in the order of the ids. A record is
// still itself when a record of `now` has its source, its paths (exact
// bytes) and its size, and each of its paths (and each link's target) is
// still the file or folder, by device and inode (and a file by modification
// time), that it was in `seen`;
// its id in `now` may differ, as suffixes of repeated names are given
// afresh. Fails with "Model was not found in the latest scan: {id}" for an
// id `seen` does not have, and with changed_since_list_text otherwise.
Result<std::vector<ModelEntry>> match_seen(const std::vector<KnownModel>& seen,
                                           const std::vector<std::string>& ids,
                                           const std::vector<ModelEntry>& now);

// Where a session keeps its last scan: in memory only (the window, which
// shows that scan itself), or in the data folder too, as "last_scan.json",
// for the terminal tools, whose every run is a process of its own.
enum class ScanKeeping { InMemory, InDataFolder };

// The last scan kept in the data folder; nothing when there is none or it
// cannot be read as one.
std::optional<std::vector<KnownModel>> load_kept_scan();
// Keeps these records as the last scan in the data folder (written aside,
// then renamed into place). When that fails, the older one is removed: a
// list the caller never saw is no list to check ids against.
Result<void> save_kept_scan(const std::vector<KnownModel>& records);

// The answer of the last full scan as the page got it, kept in the data
// folder as "scan_answer.json" with its time and the records its ids name,
// so that the window shows it at once on opening.
inline constexpr const char* kScanAnswerName = "scan_answer.json";

struct KeptAnswer {
  ojson answer;                 // as scan_all answered it
  std::int64_t scanned_at = 0;  // seconds since the epoch
  std::vector<KnownModel> records;
};

// Keeps a scan's answer with its records (written aside, then renamed into
// place).
Result<void> save_scan_answer(const ojson& answer, std::int64_t scanned_at,
                              const std::vector<KnownModel>& records);
// The kept answer; nothing when there is none or any part of it cannot be
// read as one: it only spares the wait for a scan, and the next scan
// replaces it.
std::optional<KeptAnswer> load_scan_answer();

class LastScan {
 public:
  explicit LastScan(ScanKeeping keeping = ScanKeeping::InMemory) : keeping_(keeping) {}
  // Keeps a scan's records (replacing the ones before); the scan began at
  // `began_ns` (see known_models).
  void store(const ScanResult& scan, std::int64_t began_ns = 0);
  // The same for records already read.
  void store(std::vector<KnownModel> records);
  // Takes the records of a kept answer as the list later ids are checked
  // against, when no scan is kept yet; otherwise whether the kept scan is
  // that same list (the same records with the same paths and identities).
  // False means the page must not be handed the kept answer: its ids would
  // be checked against another list.
  bool adopt(std::vector<KnownModel> records);
  // The record with this id from the kept scan; when none is kept, a full
  // scan with loose files is made and kept first, in memory only: the caller
  // names the paths to act on, and they are checked against this record.
  // That scan stops when `work` is cancelled, and is not kept then.
  std::optional<KnownModel> find(const std::string& id, const WorkToken* work = nullptr);
  // The kept records in the scan's order, with their exact path bytes;
  // nothing when no scan is kept.
  std::shared_ptr<const std::vector<KnownModel>> records() const;
  // The records of `now` that the kept records with these ids are still
  // (see match_seen). When no scan is kept, `now` is kept first: the first
  // scan that acts is then the list that later ids are checked against.
  Result<std::vector<ModelEntry>> resolve(const std::vector<std::string>& ids,
                                          const ScanResult& now);

 private:
  void keep(std::vector<KnownModel> records, bool in_data_folder);
  std::optional<KnownModel> lookup(const std::string& id) const;
  ScanKeeping keeping_;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;  // the data folder's copy was looked at
  mutable std::shared_ptr<const std::vector<KnownModel>> models_;
};

// The records with these ids as the caller's list (context.last_scan) knew
// them, as a fresh scan finds them now: what every command that acts on
// model ids acts on. Records whose files all still have their
// unchanged_since identity are taken as they are, without a scan. Otherwise
// only the stores of the records asked for are scanned again (with the
// stores before them in the table, on which their records depend), or all
// of the home when one is a loose file. Without a last scan in the context,
// the records of a fresh scan with these ids (resolve_models). The scan
// reports to and stops with context.work; a stopped one fails with
// kCancelledText.
Result<std::vector<ModelEntry>> resolve_seen_models(const std::vector<std::string>& ids,
                                                    bool include_loose,
                                                    const CommandContext& context);

}  // namespace corvane
