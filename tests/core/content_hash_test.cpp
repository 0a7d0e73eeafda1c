/*
 * Tests the content-hashing layer and the cache that sits behind it. Sha256Reader reads a file
 * once by path and refuses links. It reports progress through a WorkToken, stops when that token
 * is cancelled, and returns the SHA-256 together with the FileIdentity seen while reading. When
 * asked, it also returns a git blob id from the same read. HashCache keys each stored hash by that
 * identity, so a rewrite whose modification time was put back still misses through its change
 * time. The cache persists in SQLite, keeps rows from the layout that already had change times,
 * and sets a damaged file aside as a .corrupt- copy with a note.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/content_hash.hpp"
#include "core/fd.hpp"
#include "core/file_identity.hpp"
#include "core/hash_cache.hpp"
#include "core/kept_aside.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

// One case per test: the content to hash, the reader's buffer size and the expected lowercase hex
// digest. The name becomes the test suffix.
struct KnownHash {
  const char* name;
  std::string content;
  std::size_t buffer;
  const char* sha256;
};

class Sha256Known : public ::testing::TestWithParam<KnownHash> {};

// Also checks that the last progress report equals the file size and that the identity returned
// matches a stat taken after reading.
TEST_P(Sha256Known, MatchesTheStandardVectors) {
  Sandbox sb;
  const KnownHash& c = GetParam();
  const fs::path file = sb.file("f", c.content);
  Sha256Reader reader(c.buffer);
  std::uint64_t heard = 0;
  WorkToken work({[&](std::uint64_t done, std::uint64_t) { heard = done; }});
  auto hashed = reader.hash_path(file, &work);
  ASSERT_TRUE(hashed) << hashed.error().message;
  EXPECT_EQ(hashed->sha256, c.sha256);
  EXPECT_EQ(heard, c.content.size());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(hashed->identity, FileIdentity(st));
}

// The empty case never reaches the chunking, so the progress value it checks stays 0. The 56-byte
// case is read at most 5 bytes at a time, which takes at least 12 reads, so the digest has to
// carry across many partial chunks.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256Known,
    ::testing::Values(KnownHash{"empty", "", 64,
                                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                      KnownHash{"abc", "abc", 64,
                                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                      // Read in chunks smaller than the file.
                      KnownHash{
                          "two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                          5, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256Reader, RefusesALinkAndStopsWhenCancelled) {
  Sandbox sb;
  const fs::path file = sb.file("f", std::string(100, 'x'));
  const fs::path link = sb.link("l", file);
  Sha256Reader reader(10);
  EXPECT_FALSE(reader.hash_path(link));
  int reads = 0;
  WorkToken work;
  // Cancels on the third progress report. The 100 bytes are read 10 at a time, so this happens
  // partway through, and no report may follow the cancel.
  work.listen({[&](std::uint64_t, std::uint64_t) {
    if (++reads == 3) work.cancel();
  }});
  auto stopped = reader.hash_path(file, &work);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, kCancelledCode);
  EXPECT_EQ(stopped.error().message, "Cancelled.");
  EXPECT_EQ(reads, 3);
}

// A program can rewrite a file and put its modification time back, as
// `touch -d` does; only the change time, which nobody can set, shows it.
TEST(FileIdentity, SeesARewriteWithItsTimePutBack) {
  Sandbox sb;
  const fs::path file = sb.file("f", std::string(4096, 'a'));
  test::set_mtime(file, 1'000'000, 5);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Change times tick with the clock; make sure this one moves.
  ::usleep(20'000);
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    // A one-byte write in place changes the content but keeps the size.
    ASSERT_EQ(::pwrite(fd.get(), "b", 1, 0), 1);
  }
  test::set_mtime(file, 1'000'000, 5);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_size, before.st_size);
  // Size and modification time match, so only the change time can tell the two apart.
  EXPECT_NE(FileIdentity(after), FileIdentity(before));
  EXPECT_NE(FileIdentity(after).changed_ns, FileIdentity(before).changed_ns);
}

// statx and stat say the same of a file; only the device and inode are kept
// where a record outlives changes to the content.
TEST(FileIdentity, ReadsTheSameFromStatAndStatx) {
  Sandbox sb;
  const fs::path file = sb.file("f", std::string(5000, 'a'));
  test::set_mtime(file, 1'000'000, 123'456'789);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  struct statx stx {};
  ASSERT_EQ(
      ::statx(AT_FDCWD, file.c_str(), 0, STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, &stx),
      0);
  const FileIdentity from_stat(st);
  EXPECT_EQ(FileIdentity(stx), from_stat);
  EXPECT_EQ(from_stat.size, 5000u);
  // 1'000'000 s times 10^9 plus 123'456'789 ns gives 1'000'000'123'456'789.
  EXPECT_EQ(from_stat.modified_ns, std::int64_t{1'000'000} * 1'000'000'000 + 123'456'789);
  EXPECT_EQ(from_stat.modified_ns, modified_ns(st));
  // file_only keeps just device and inode: it names the same file but is not equal to the full
  // identity. It is still not unknown, whereas a default identity is.
  const FileIdentity only = from_stat.file_only();
  EXPECT_TRUE(only.same_file(from_stat));
  EXPECT_NE(only, from_stat);
  EXPECT_EQ(only, (FileIdentity{from_stat.device, from_stat.inode}));
  EXPECT_FALSE(only.unknown());
  EXPECT_TRUE(FileIdentity{}.unknown());
}

// A hashed file rewritten with its old modification time put back is hashed
// again: the cache never hands out the hash of its former content.
TEST(HashCache, AFileRewrittenWithItsTimePutBackIsHashedAgain) {
  Sandbox sb;
  fs::create_directories(sb.path(".corvane"));
  HashCache cache(sb.path(".corvane/hash_cache.sqlite"));
  ASSERT_TRUE(cache.usable());
  const fs::path file = sb.file("model.gguf", std::string(4096, 'a'));
  // The pair holds the access time and the modification time; the modification time is set to
  // 1'000'000 s plus 5 ns.
  const struct timespec old_times[2] = {{1'000'000, 0}, {1'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  Sha256Reader reader;
  auto first = reader.hash_path(file);
  ASSERT_TRUE(first);
  cache.store(first->identity, first->sha256);
  ASSERT_EQ(cache.find(first->identity), first->sha256);
  ::usleep(20'000);  // so that the change time surely ticks
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), "b", 1, 0), 1);
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  struct stat now {};
  ASSERT_EQ(::stat(file.c_str(), &now), 0);
  const FileIdentity rewritten(now);
  ASSERT_EQ(rewritten.modified_ns, first->identity.modified_ns);
  ASSERT_EQ(rewritten.size, first->identity.size);
  // The rewrite keeps size and modification time, yet the lookup misses. The new digest differs
  // because the first byte changed.
  EXPECT_FALSE(cache.find(rewritten));
  auto second = reader.hash_path(file);
  ASSERT_TRUE(second);
  EXPECT_NE(second->sha256, first->sha256);
  EXPECT_EQ(second->identity, rewritten);
}

// Returns whole seconds only. A failed stat is reported and returns whatever the zeroed struct
// holds.
std::int64_t atime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_atim.tv_sec;
}

// An access time well before the modification time: a plain read moves it
// on every file system that keeps access times at all (relatime included).
fs::path file_read_long_ago(const Sandbox& sb, const char* name) {
  const fs::path file = sb.file(name, std::string(10000, 'x'));
  // The access time is set before the modification time, so relatime also updates it on the next
  // read.
  const struct timespec times[2] = {{1'000'000, 0}, {2'000'000, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  return file;
}

// Hashing reads whole models; it must not make them look recently used to
// tools that clean by access time, and must still read files it may not ask
// that for (another user's, where the kernel refuses O_NOATIME).
TEST(Sha256Reader, LeavesTheAccessTimeAlone) {
  Sandbox sb;
  const fs::path control = file_read_long_ago(sb, "control");
  {
    UniqueFd fd(::open(control.c_str(), O_RDONLY | O_CLOEXEC));
    char byte;
    ASSERT_EQ(::read(fd.get(), &byte, 1), 1);
  }
  // If reading the control file left its access time unchanged, the check below could not tell
  // anything, so the test is skipped.
  if (atime_of(control) == 1'000'000) GTEST_SKIP() << "this file system keeps no access times";
  const fs::path file = file_read_long_ago(sb, "model");
  Sha256Reader reader;
  ASSERT_TRUE(reader.hash_path(file));
  EXPECT_EQ(atime_of(file), 1'000'000);
  // Without the power to read another user's file unnoticed, it is read
  // all the same.
  if (::geteuid() != 0) return;
  const fs::path others = file_read_long_ago(sb, "others");
  // The file now belongs to another user but is readable by everyone.
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(others.c_str(), 0644), 0);
  // With file capabilities dropped, the child may not open the file with O_NOATIME. The reader
  // must still return a hash, and the child reports an empty string on success or the error
  // message otherwise.
  const auto outcome = test::run_in_child([&]() -> std::string {
    if (auto failed = test::drop_file_capabilities(); !failed.empty()) return failed;
    Sha256Reader child_reader;
    auto hashed = child_reader.hash_path(others);
    return hashed ? std::string() : hashed.error().message;
  });
  EXPECT_EQ(outcome.kind, test::ChildOutcome::Passed) << outcome.text;
}

// Only 64 lowercase hex digits count, either bare or after "sha256-". A suffix, uppercase letters,
// 40 digits or an ordinary file name claim nothing.
TEST(Sha256Claims, ComeFromStoreNamesOnly) {
  const std::string hex(64, 'a');
  EXPECT_EQ(sha256_claimed_by_name("sha256-" + hex), hex);
  EXPECT_EQ(sha256_claimed_by_name(hex), hex);
  EXPECT_FALSE(sha256_claimed_by_name("sha256-" + hex + "-partial"));
  EXPECT_FALSE(sha256_claimed_by_name(std::string(64, 'A')));
  EXPECT_FALSE(sha256_claimed_by_name(std::string(40, 'a')));
  EXPECT_FALSE(sha256_claimed_by_name("model.gguf"));
}

TEST(HashCache, KeepsHashesPerIdentityAcrossOpenings) {
  Sandbox sb;
  const fs::path file = sb.path(".corvane/hash_cache.sqlite");
  fs::create_directories(file.parent_path());
  const FileIdentity one{1, 2, 3, 4};
  const std::string hash(64, 'b');
  {
    HashCache cache(file);
    ASSERT_TRUE(cache.usable());
    EXPECT_FALSE(cache.rebuilt());
    EXPECT_FALSE(cache.find(one));
    cache.store(one, hash);
  }
  HashCache cache(file);
  EXPECT_EQ(cache.find(one), hash);
  // Any change of the file's identity is a miss, its change time's too.
  EXPECT_FALSE(cache.find({1, 2, 3, 4, 9}));
  EXPECT_FALSE(cache.find({1, 2, 3, 5}));
  EXPECT_FALSE(cache.find({1, 2, 4, 4}));
  EXPECT_FALSE(cache.find({1, 3, 3, 4}));
  // Storing under the same device and inode replaces the earlier row, so only the newest identity
  // of a file hits.
  cache.store({1, 2, 3, 5}, std::string(64, 'c'));
  EXPECT_FALSE(cache.find(one));
  EXPECT_EQ(cache.find({1, 2, 3, 5}), std::string(64, 'c'));
}

// The hub names files kept in git by their git blob id; "hello\n" is
// ce013625030ba8dba906f756967f9e9ca394464a to `git hash-object`.
TEST(GitBlobId, IsComputedInTheSameReadAsTheSha256) {
  Sandbox sb;
  const fs::path file = sb.file("f", "hello\n");
  Sha256Reader reader(2);
  // A 2-byte buffer reads "hello\n" in at least three chunks, and both digests come from that one
  // pass. Without the third argument no git id is returned.
  auto hashed = reader.hash_path(file, nullptr, true);
  ASSERT_TRUE(hashed) << hashed.error().message;
  EXPECT_EQ(hashed->git_sha1, "ce013625030ba8dba906f756967f9e9ca394464a");
  EXPECT_EQ(hashed->sha256, "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
  auto plain = reader.hash_path(file);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->git_sha1);
  // Even an empty file has a git id, because git hashes a header before the content.
  const fs::path empty = sb.file("e", "");
  auto none = reader.hash_path(empty, nullptr, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->git_sha1, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
}

// A 64-digit name claims a SHA-256 whatever the flag says. A 40-digit name claims a git id only
// when the flag is true, and uppercase or 41 digits claim nothing. is_hub_blob_path wants a
// models-- or datasets-- folder followed by blobs; snapshots and other stores do not count.
TEST(NameClaims, AFortyDigitNameClaimsAGitIdOnlyInTheHubsBlobs) {
  const std::string sha(64, 'a'), git(40, 'b');
  EXPECT_EQ(hash_claimed_by_name("sha256-" + sha, false), (NameClaim{HashKind::kSha256, sha}));
  EXPECT_EQ(hash_claimed_by_name(sha, true), (NameClaim{HashKind::kSha256, sha}));
  EXPECT_EQ(hash_claimed_by_name(git, true), (NameClaim{HashKind::kGitSha1, git}));
  EXPECT_FALSE(hash_claimed_by_name(git, false));
  EXPECT_FALSE(hash_claimed_by_name(std::string(40, 'B'), true));
  EXPECT_FALSE(hash_claimed_by_name(std::string(41, 'b'), true));
  EXPECT_TRUE(is_hub_blob_path("/h/.cache/huggingface/hub/models--a--b/blobs/" + git));
  EXPECT_TRUE(is_hub_blob_path("/h/hub/datasets--a--b/blobs/" + git));
  EXPECT_FALSE(is_hub_blob_path("/h/hub/models--a--b/snapshots/" + git));
  EXPECT_FALSE(is_hub_blob_path("/h/.ollama/models/blobs/" + git));
}

TEST(HashCache, KeepsAGitIdWithTheHashOfTheSameFile) {
  Sandbox sb;
  const fs::path file = sb.path(".corvane/hash_cache.sqlite");
  fs::create_directories(file.parent_path());
  const FileIdentity one{1, 2, 3, 4, 5};
  HashCache cache(file);
  cache.store(one, std::string(64, 'b'), std::string(40, 'c'));
  EXPECT_EQ(cache.find_git_sha1(one), std::string(40, 'c'));
  // Storing the same file's hash again keeps the id known of it.
  cache.store(one, std::string(64, 'b'));
  EXPECT_EQ(cache.find_git_sha1(one), std::string(40, 'c'));
  // A changed file's id is not.
  cache.store({1, 2, 3, 4, 6}, std::string(64, 'b'));
  // Storing a new identity of the same file replaces the row, and the git id kept with it goes
  // too.
  EXPECT_FALSE(cache.find_git_sha1({1, 2, 3, 4, 6}));
  EXPECT_FALSE(cache.find_git_sha1(one));
}

// One damage case: a name for the test and a function that writes the damaged cache file.
struct Damage {
  const char* name;
  void (*make)(const fs::path& file);
};

// Creates or truncates the file with mode 0600 and writes the bytes. A failed ASSERT ends only
// this helper.
void write_bytes(const fs::path& file, std::string_view bytes) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Opens or creates the database at the file, runs the SQL and closes the database whether or not
// the SQL succeeded.
void run_sql(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// A cache written before change times were kept opens as usual, with
// nothing taken from it: its hashes cannot tell a rewritten file.
TEST(HashCache, OpensACacheOfTheFirstLayoutEmptied) {
  // The first layout has no change time, so its rows are ignored instead of rebuilt. New stores
  // must survive a reopen, with no note written and no .corrupt- copy made.
  Sandbox sb;
  const fs::path folder = sb.dir(".corvane");
  const fs::path file = folder / "hash_cache.sqlite";
  const std::string sql =
      "CREATE TABLE hashes(device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT "
      "NULL, modified_ns INTEGER NOT NULL, sha256 TEXT NOT NULL, PRIMARY KEY(device, inode)) "
      "WITHOUT ROWID; PRAGMA user_version = 1; INSERT INTO hashes VALUES(1, 2, 3, 4, '" +
      std::string(64, 'e') + "');";
  run_sql(file, sql.c_str());
  (void)take_kept_aside_notes();
  {
    HashCache cache(file);
    ASSERT_TRUE(cache.usable());
    EXPECT_FALSE(cache.rebuilt());
    EXPECT_FALSE(cache.find({1, 2, 3, 4}));
    EXPECT_FALSE(cache.find({1, 2, 3, 4, 5}));
    cache.store({1, 2, 3, 4, 5}, std::string(64, 'f'));
  }
  HashCache again(file);
  EXPECT_FALSE(again.rebuilt());
  EXPECT_EQ(again.find({1, 2, 3, 4, 5}), std::string(64, 'f'));
  EXPECT_TRUE(take_kept_aside_notes().empty());
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().native().starts_with("hash_cache.sqlite.corrupt-"));
}

// A cache of the layout before git ids keeps every hash it held.
TEST(HashCache, KeepsTheHashesOfTheSecondLayout) {
  // The second layout already has a change time, so its rows are kept. No git id is known for a
  // row until one is stored.
  Sandbox sb;
  const fs::path file = sb.dir(".corvane") / "hash_cache.sqlite";
  const std::string sql =
      "CREATE TABLE hashes(device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT "
      "NULL, modified_ns INTEGER NOT NULL, changed_ns INTEGER NOT NULL, sha256 TEXT NOT NULL, "
      "PRIMARY KEY(device, inode)) WITHOUT ROWID; PRAGMA user_version = 2; INSERT INTO hashes "
      "VALUES(1, 2, 3, 4, 5, '" +
      std::string(64, 'e') + "');";
  run_sql(file, sql.c_str());
  HashCache cache(file);
  ASSERT_TRUE(cache.usable());
  EXPECT_FALSE(cache.rebuilt());
  EXPECT_EQ(cache.find({1, 2, 3, 4, 5}), std::string(64, 'e'));
  EXPECT_FALSE(cache.find_git_sha1({1, 2, 3, 4, 5}));
  cache.store({1, 2, 3, 4, 5}, std::string(64, 'e'), std::string(40, 'd'));
  EXPECT_EQ(cache.find_git_sha1({1, 2, 3, 4, 5}), std::string(40, 'd'));
}

class DamagedHashCache : public ::testing::TestWithParam<Damage> {};

// For every kind of damage the cache still opens usable and empty, and reports that it was
// rebuilt. Exactly one .corrupt- copy is made and exactly one note is left.
TEST_P(DamagedHashCache, IsSetAsideAndRebuiltNeverTrusted) {
  Sandbox sb;
  const fs::path folder = sb.dir(".corvane");
  const fs::path file = folder / "hash_cache.sqlite";
  GetParam().make(file);
  (void)take_kept_aside_notes();
  HashCache cache(file);
  ASSERT_TRUE(cache.usable());
  EXPECT_TRUE(cache.rebuilt());
  EXPECT_FALSE(cache.find({1, 2, 3, 4}));
  cache.store({1, 2, 3, 4}, std::string(64, 'd'));
  EXPECT_EQ(cache.find({1, 2, 3, 4}), std::string(64, 'd'));
  std::size_t aside = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().native().starts_with("hash_cache.sqlite.corrupt-")) ++aside;
  EXPECT_EQ(aside, 1u);
  const auto notes = take_kept_aside_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("The hash cache could not be read; it was kept as "))
      << notes[0];
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedHashCache,
    ::testing::Values(
        Damage{"garbage", [](const fs::path& f) { write_bytes(f, std::string(5000, 'x')); }},
        Damage{"cut_header",
               [](const fs::path& f) {
                 // Truncating to 50 bytes cuts into the database header.
                 run_sql(f, "CREATE TABLE t(a); INSERT INTO t VALUES(1);");
                 ASSERT_EQ(::truncate(f.c_str(), 50), 0);
               }},
        Damage{"other_schema",
               [](const fs::path& f) {
                 // A table named hashes with the wrong columns, even though the version is 1.
                 run_sql(f, "CREATE TABLE hashes(x); PRAGMA user_version = 1;");
               }},
        Damage{
            "unknown_version",
            [](const fs::path& f) { run_sql(f, "CREATE TABLE t(a); PRAGMA user_version = 9;"); }},
        Damage{"not_ours", [](const fs::path& f) { run_sql(f, "CREATE TABLE t(a);"); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
