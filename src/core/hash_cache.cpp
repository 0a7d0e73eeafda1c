#include "core/hash_cache.hpp"

#include <sqlite3.h>

#include <chrono>

#include "core/app_files.hpp"
#include "core/kept_aside.hpp"
#include "core/user_folders.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

constexpr int kSchemaVersion = 3;
constexpr const char* kCreate =
    "CREATE TABLE hashes(device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL, "
    "modified_ns INTEGER NOT NULL, changed_ns INTEGER NOT NULL, sha256 TEXT NOT NULL, "
    "git_sha1 TEXT, PRIMARY KEY(device, inode)) WITHOUT ROWID;"
    "PRAGMA user_version = 3;";
// The second layout lacked the git blob ids; its hashes all still hold.
constexpr const char* kFromVersion2 =
    "BEGIN IMMEDIATE; ALTER TABLE hashes ADD COLUMN git_sha1 TEXT; PRAGMA user_version = 3; "
    "COMMIT;";
// The first cache knew no change times: none of its hashes can be told
// apart from one of a file rewritten with its old modification time put
// back, so none is kept.
constexpr const char* kFromVersion1 =
    "BEGIN IMMEDIATE; DROP TABLE IF EXISTS hashes; CREATE TABLE hashes(device INTEGER NOT NULL, "
    "inode INTEGER NOT NULL, size INTEGER NOT NULL, modified_ns INTEGER NOT NULL, "
    "changed_ns INTEGER NOT NULL, sha256 TEXT NOT NULL, git_sha1 TEXT, PRIMARY KEY(device, inode)) "
    "WITHOUT ROWID; PRAGMA user_version = 3; COMMIT;";

struct Statement {
  sqlite3_stmt* handle = nullptr;
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &handle, nullptr) != SQLITE_OK) handle = nullptr;
  }
  ~Statement() { sqlite3_finalize(handle); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
};

// SQLite keeps signed 64-bit integers; the bits are what matter.
sqlite3_int64 as_stored(std::uint64_t value) {
  return static_cast<sqlite3_int64>(value);
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A single-row, single-column query's integer or text.
std::optional<std::string> single_text(sqlite3* db, const char* sql) {
  Statement s(db, sql);
  if (!s.handle || sqlite3_step(s.handle) != SQLITE_ROW) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(s.handle, 0);
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// Sets a damaged cache aside as "hash_cache.sqlite.corrupt-{seconds}" (its
// journal beside it), so that a fresh one can take its place. Whether a
// file was set aside; nothing when it could not be.
std::optional<bool> set_aside(const fs::path& file) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string base = file.native() + ".corrupt-" + std::to_string(seconds);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    const int error = rename_no_replace(file, aside);
    if (error == EEXIST) continue;
    if (error != 0 && error != ENOENT) return std::nullopt;
    if (error == 0) note_kept_aside(aside);
    (void)rename_no_replace(file.native() + "-wal", aside + "-wal");
    (void)::unlink((file.native() + "-shm").c_str());
    return error == 0;
  }
  return std::nullopt;
}

}  // namespace

HashCache::HashCache(const fs::path& file) {
  if (open_checked(file)) return;
  close();
  auto aside = set_aside(file);
  if (!aside) return;
  rebuilt_ = *aside;
  if (!open_checked(file)) close();
}

HashCache HashCache::in_data_folder() {
  auto data = app_data_folder();
  if (!data || !create_folders(*data)) return HashCache();
  return HashCache(*data / kHashCacheName);
}

HashCache::~HashCache() {
  close();
}

HashCache::HashCache(HashCache&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), rebuilt_(other.rebuilt_) {}

void HashCache::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool HashCache::open_checked(const fs::path& file) {
  if (sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK)
    return false;
  // Another Corvane process may hash at the same time.
  sqlite3_busy_timeout(db_, 5000);
  auto mode = single_text(db_, "PRAGMA journal_mode=WAL");
  if (!mode || *mode != "wal") return false;
  auto check = single_text(db_, "PRAGMA quick_check");
  if (!check || *check != "ok") return false;
  auto version = single_text(db_, "PRAGMA user_version");
  if (!version) return false;
  if (*version == "0") {
    // Only a file with nothing in it may become the cache.
    auto tables = single_text(db_, "SELECT count(*) FROM sqlite_master");
    if (!tables || *tables != "0") return false;
    return exec(db_, kCreate);
  }
  if (*version == "1") {
    // Only a cache of the first layout is carried over; anything else
    // claiming its version is not ours.
    if (!Statement(db_, "SELECT device, inode, size, modified_ns, sha256 FROM hashes LIMIT 1")
             .handle)
      return false;
    if (!exec(db_, kFromVersion1)) {
      (void)exec(db_, "ROLLBACK");
      return false;
    }
    version = single_text(db_, "PRAGMA user_version");
    if (!version) return false;
  }
  if (*version == "2") {
    if (!Statement(
             db_, "SELECT device, inode, size, modified_ns, changed_ns, sha256 FROM hashes LIMIT 1")
             .handle)
      return false;
    if (!exec(db_, kFromVersion2)) {
      (void)exec(db_, "ROLLBACK");
      return false;
    }
    version = single_text(db_, "PRAGMA user_version");
    if (!version) return false;
  }
  if (*version != std::to_string(kSchemaVersion)) return false;
  Statement probe(db_,
                  "SELECT device, inode, size, modified_ns, changed_ns, sha256, git_sha1 FROM "
                  "hashes LIMIT 1");
  return probe.handle != nullptr;
}

namespace {

void bind_identity(sqlite3_stmt* s, const FileIdentity& identity) {
  sqlite3_bind_int64(s, 1, as_stored(identity.device));
  sqlite3_bind_int64(s, 2, as_stored(identity.inode));
  sqlite3_bind_int64(s, 3, as_stored(identity.size));
  sqlite3_bind_int64(s, 4, identity.modified_ns);
  sqlite3_bind_int64(s, 5, identity.changed_ns);
}

bool is_hex(const std::string& text, std::size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::optional<std::string> HashCache::find(const FileIdentity& identity) {
  return find_column(identity, false);
}

std::optional<std::string> HashCache::find_git_sha1(const FileIdentity& identity) {
  return find_column(identity, true);
}

std::optional<std::string> HashCache::find_column(const FileIdentity& identity, bool git_sha1) {
  if (!db_) return std::nullopt;
  Statement s(db_, git_sha1 ? "SELECT git_sha1 FROM hashes WHERE device = ?1 AND inode = ?2 AND "
                              "size = ?3 AND modified_ns = ?4 AND changed_ns = ?5"
                            : "SELECT sha256 FROM hashes WHERE device = ?1 AND inode = ?2 AND "
                              "size = ?3 AND modified_ns = ?4 AND changed_ns = ?5");
  if (!s.handle) return std::nullopt;
  bind_identity(s.handle, identity);
  if (sqlite3_step(s.handle) != SQLITE_ROW) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(s.handle, 0);
  std::string hash = text ? reinterpret_cast<const char*>(text) : "";
  // A row that holds no hash is no answer.
  if (!is_hex(hash, git_sha1 ? 40 : 64)) return std::nullopt;
  return hash;
}

void HashCache::store(const FileIdentity& identity, const std::string& sha256,
                      const std::optional<std::string>& git_sha1) {
  if (!db_) return;
  // The git id known of the same file as it was stays when none comes.
  Statement s(db_,
              "INSERT INTO hashes(device, inode, size, modified_ns, changed_ns, sha256, git_sha1) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(device, inode) DO UPDATE SET "
              "git_sha1 = CASE WHEN excluded.git_sha1 IS NULL AND size = excluded.size AND "
              "modified_ns = excluded.modified_ns AND changed_ns = excluded.changed_ns AND "
              "sha256 = excluded.sha256 THEN git_sha1 ELSE excluded.git_sha1 END, "
              "size = excluded.size, modified_ns = excluded.modified_ns, "
              "changed_ns = excluded.changed_ns, sha256 = excluded.sha256");
  if (!s.handle) return;
  bind_identity(s.handle, identity);
  sqlite3_bind_text(s.handle, 6, sha256.c_str(), -1, SQLITE_TRANSIENT);
  if (git_sha1)
    sqlite3_bind_text(s.handle, 7, git_sha1->c_str(), -1, SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(s.handle, 7);
  (void)sqlite3_step(s.handle);
}

}  // namespace corvane
