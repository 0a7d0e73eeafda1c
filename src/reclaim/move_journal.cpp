/*
 * Keeps the record of moves in progress as one JSON file in the app data folder, so that a cut-off
 * move can be finished or rolled back later. Each add, update or remove is a full load-change-save
 * cycle under a file lock, and the file is deleted once no entries remain. Parsing is strict: a
 * single malformed entry rejects the whole journal, and a journal that cannot be parsed is never
 * overwritten. Paths are stored as text when they are valid UTF-8 and as hex otherwise, so they
 * come back byte for byte. MovesRunning holds a flock on a ".running" file beside the journal: any
 * number of shared holders can coexist, but the exclusive one can only be taken while nobody else
 * holds it.
 */
#include "reclaim/move_journal.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_files.hpp"
#include "core/file_lock.hpp"
#include "core/model.hpp"
#include "core/user_folders.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The index of each name is the MoveStep value it stands for; step_name and entry_from convert in
// both directions by index, so reordering this list changes the meaning of journals already
// written.
constexpr std::array<std::string_view, 5> kStepNames = {"started", "copied", "placed", "set-aside",
                                                        "linked"};

// Without an app data folder there is no journal; callers treat that as "nothing recorded" or as a
// not-found error.
std::optional<fs::path> journal_path() {
  auto folder = app_data_folder();
  if (!folder) return std::nullopt;
  return *folder / kMoveJournalName;
}

// Paths are bytes; one that is not UTF-8 is kept as hex so that it comes back
// exactly, since recovery renames by it.
ojson path_value(const fs::path& path) {
  // An embedded NUL also forces hex. For example, the bytes 0x61 0xFF are not UTF-8, so they are
  // written as {"hex": "61ff"}.
  const std::string& bytes = path.native();
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr) &&
      bytes.find('\0') == std::string::npos)
    return bytes;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  ojson j = ojson::object();
  j["hex"] = hex;
  return j;
}

// The inverse of path_value. Only lowercase hex is accepted, and an odd length or a stray
// character rejects the value. "61ff" decodes as 6*16+1=97 and 15*16+15=255.
std::optional<fs::path> path_from(const nlohmann::json& value) {
  if (value.is_string()) return fs::path(value.get<std::string>());
  if (!value.is_object()) return std::nullopt;
  auto hex = value.find("hex");
  if (hex == value.end() || !hex->is_string()) return std::nullopt;
  const std::string& text = hex->get_ref<const std::string&>();
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return fs::path(bytes);
}

// Only unsigned JSON numbers pass, so a negative or fractional value counts as missing.
std::optional<std::uint64_t> number_at(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Every field is required. A missing or mistyped field rejects the note, and through entry_from it
// rejects the whole journal.
std::optional<MoveLogNote> note_from(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  MoveLogNote note;
  const std::pair<const char*, std::string*> texts[] = {{"entryId", &note.entry_id},
                                                        {"modelId", &note.model_id},
                                                        {"modelName", &note.model_name},
                                                        {"source", &note.source}};
  for (auto [key, out] : texts) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  auto given = j.find("given");
  if (given == j.end()) return std::nullopt;
  auto path = path_from(*given);
  if (!path) return std::nullopt;
  note.given = path->native();
  auto size = number_at(j, "sizeBytes");
  auto at = j.find("movedAt");
  if (!size || at == j.end() || !at->is_number_integer()) return std::nullopt;
  note.size_bytes = *size;
  note.moved_at = at->get<std::int64_t>();
  return note;
}

// All four paths must be absolute, because recovery renames by them directly. The step must be one
// of kStepNames. sourceChanged, the copy identity, freedBytes and log are optional.
std::optional<MoveJournalEntry> entry_from(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  MoveJournalEntry e;
  auto id = j.find("id");
  if (id == j.end() || !id->is_string()) return std::nullopt;
  e.id = id->get<std::string>();
  const std::pair<const char*, fs::path*> paths[] = {
      {"source", &e.source}, {"target", &e.target}, {"partial", &e.partial}, {"aside", &e.aside}};
  for (auto [key, out] : paths) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    auto path = path_from(*it);
    if (!path || !path->is_absolute()) return std::nullopt;
    *out = std::move(*path);
  }
  auto step = j.find("step");
  if (step == j.end() || !step->is_string()) return std::nullopt;
  bool known = false;
  // The names are distinct, so at most one matches even though the loop does not break early.
  for (std::size_t n = 0; n < kStepNames.size(); ++n) {
    if (step->get_ref<const std::string&>() == kStepNames[n]) {
      e.step = static_cast<MoveStep>(n);
      known = true;
    }
  }
  if (!known) return std::nullopt;
  auto symlink = j.find("symlink");
  if (symlink == j.end() || !symlink->is_boolean()) return std::nullopt;
  e.symlink = symlink->get<bool>();
  auto device = number_at(j, "sourceDevice"), inode = number_at(j, "sourceInode");
  if (!device || !inode) return std::nullopt;
  e.source_identity = {*device, *inode};
  auto size = number_at(j, "sourceSize");
  auto changed = j.find("sourceModified");
  if (!size || changed == j.end() || !changed->is_number_integer()) return std::nullopt;
  e.source_size = *size;
  e.source_modified_ns = changed->get<std::int64_t>();
  if (auto status = j.find("sourceChanged"); status != j.end()) {
    if (!status->is_number_integer()) return std::nullopt;
    e.source_changed_ns = status->get<std::int64_t>();
  }
  // The copy identity is kept only when both the device and the inode are present.
  auto copy_device = number_at(j, "copyDevice"), copy_inode = number_at(j, "copyInode");
  if (copy_device && copy_inode) e.copy_identity = FileIdentity{*copy_device, *copy_inode};
  // A freedBytes key that is present but not unsigned rejects the entry instead of being ignored.
  if (j.contains("freedBytes")) {
    auto freed = number_at(j, "freedBytes");
    if (!freed) return std::nullopt;
    e.freed_bytes = *freed;
  }
  if (auto log = j.find("log"); log != j.end()) {
    auto note = note_from(*log);
    if (!note) return std::nullopt;
    e.log = std::move(*note);
  }
  return e;
}

// One load-change-save cycle under the journal's lock.
template <class Change>
Result<void> change_journal(Change change) {
  // The lock is held from the read through the write, so changes from another process cannot be
  // lost between loading and saving.
  auto path = journal_path();
  if (!path) return std::unexpected(Error(kNotFound, "Cannot find home folder"));
  auto lock = FileLock::acquire(FileLock::beside(*path));
  if (!lock) return std::unexpected(lock.error());
  std::vector<MoveJournalEntry> entries;
  // A missing file starts from an empty list.
  if (::access(path->c_str(), F_OK) == 0) {
    // Our own file: never through a link, never a pipe, never without bound.
    auto text = read_small_file(AT_FDCWD, *path, {.max_bytes = kLogFileLimit});
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_move_journal(*text);
    // A journal we cannot read may still guide someone by hand; never write
    // over it.
    if (!parsed)
      return std::unexpected(
          Error(kCorrupt, "The move journal " + path->native() + " cannot be read"));
    entries = std::move(*parsed);
  }
  change(entries);
  // Deleting the emptied journal makes journal_exists false again; a file that is already gone is
  // not an error.
  if (entries.empty()) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    return {};
  }
  if (auto made = create_folders(path->parent_path()); !made) return std::unexpected(made.error());
  // The file is written through write_file_atomic.
  if (auto written = write_file_atomic(*path, move_journal_text(entries)); !written)
    return std::unexpected(written.error());
  return {};
}

// Returned by running_lock_path when there is no app data folder; open_running_lock checks for it
// with empty().
const fs::path kNoPath;

// The journal path with ".running" appended.
fs::path running_lock_path() {
  auto path = journal_path();
  if (!path) return kNoPath;
  fs::path lock = *path;
  lock += ".running";
  return lock;
}

// Returns -1 on any failure; O_NOFOLLOW refuses a link placed at the lock's name.
int open_running_lock() {
  const fs::path path = running_lock_path();
  if (path.empty()) return -1;
  if (auto made = create_folders(path.parent_path()); !made) return -1;
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

// The step must lie inside the enum's range, because it indexes kStepNames unchecked.
std::string_view step_name(MoveStep step) {
  return kStepNames[static_cast<std::size_t>(step)];
}

// Uses lstat, so a symlink yields its own identity and not its target's.
std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity(st).file_only();
}

// Optional fields are written only when set, matching exactly what entry_from treats as optional,
// so that text from here parses back to the same entries.
std::string move_journal_text(const std::vector<MoveJournalEntry>& entries) {
  ojson list = ojson::array();
  for (const auto& e : entries) {
    ojson j = ojson::object();
    j["id"] = e.id;
    j["source"] = path_value(e.source);
    j["target"] = path_value(e.target);
    j["partial"] = path_value(e.partial);
    j["aside"] = path_value(e.aside);
    j["step"] = std::string(step_name(e.step));
    j["symlink"] = e.symlink;
    j["sourceDevice"] = e.source_identity.device;
    j["sourceInode"] = e.source_identity.inode;
    j["sourceSize"] = e.source_size;
    j["sourceModified"] = e.source_modified_ns;
    if (e.copy_identity) {
      j["copyDevice"] = e.copy_identity->device;
      j["copyInode"] = e.copy_identity->inode;
    }
    if (e.freed_bytes) j["freedBytes"] = *e.freed_bytes;
    if (e.log) {
      ojson note = ojson::object();
      note["entryId"] = e.log->entry_id;
      note["modelId"] = e.log->model_id;
      note["modelName"] = e.log->model_name;
      note["source"] = e.log->source;
      note["sizeBytes"] = e.log->size_bytes;
      note["movedAt"] = e.log->moved_at;
      note["given"] = path_value(e.log->given);
      j["log"] = std::move(note);
    }
    if (e.source_changed_ns) j["sourceChanged"] = *e.source_changed_ns;
    list.push_back(std::move(j));
  }
  ojson root = ojson::object();
  root["moves"] = std::move(list);
  return dump_pretty(root);
}

// Returns nullopt for invalid JSON, a missing "moves" array, or any single bad entry; there is no
// partial result.
std::optional<std::vector<MoveJournalEntry>> parse_move_journal(std::string_view text) {
  const auto root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  auto moves = root.find("moves");
  if (moves == root.end() || !moves->is_array()) return std::nullopt;
  std::vector<MoveJournalEntry> out;
  for (const auto& j : *moves) {
    auto e = entry_from(j);
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

Result<void> journal_add(const MoveJournalEntry& entry) {
  return change_journal([&](std::vector<MoveJournalEntry>& entries) { entries.push_back(entry); });
}

// Replaces every entry with a matching id. An id not present changes nothing and adds nothing.
Result<void> journal_update(const MoveJournalEntry& entry) {
  return change_journal([&](std::vector<MoveJournalEntry>& entries) {
    for (auto& e : entries)
      if (e.id == entry.id) e = entry;
  });
}

Result<void> journal_remove(const std::string& id) {
  return change_journal([&](std::vector<MoveJournalEntry>& entries) {
    std::erase_if(entries, [&](const MoveJournalEntry& e) { return e.id == id; });
  });
}

// Reads without taking the lock. A missing, oversized or unparsable journal all yield an empty
// list here, unlike change_journal, which reports them.
std::vector<MoveJournalEntry> journal_entries() {
  auto path = journal_path();
  if (!path) return {};
  auto text = read_small_file(AT_FDCWD, *path, {.max_bytes = kLogFileLimit});
  if (!text) return {};
  return parse_move_journal(*text).value_or(std::vector<MoveJournalEntry>{});
}

bool journal_exists() {
  auto path = journal_path();
  return path && ::access(path->c_str(), F_OK) == 0;
}

// Polls a non-blocking shared flock every 5 ms until FileLock::kDefaultTimeout, so it waits only
// while an exclusive holder exists; other shared holders never block it.
Result<MovesRunning> MovesRunning::share() {
  const int fd = open_running_lock();
  // When errno is 0 after the failure, ENOENT is reported instead.
  if (fd < 0) return std::unexpected(os_error(errno ? errno : ENOENT));
  MovesRunning held(fd);
  const auto deadline = std::chrono::steady_clock::now() + FileLock::kDefaultTimeout;
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(
          Error(kBusy,
                "Another Corvane window or command is finishing an interrupted move; "
                "try again in a moment."));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return held;
}

// Tries the exclusive lock once and never waits; it gives nullopt while any shared or exclusive
// holder exists or when the lock file cannot be opened. Only EINTR is retried.
std::optional<MovesRunning> MovesRunning::alone() {
  const int fd = open_running_lock();
  if (fd < 0) return std::nullopt;
  MovesRunning held(fd);
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return std::nullopt;
  return held;
}

// The source is left at -1, so only one object closes the descriptor and releases the lock.
MovesRunning::MovesRunning(MovesRunning&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closing this descriptor, which is never duplicated here, releases the flock held on it.
MovesRunning::~MovesRunning() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvane
