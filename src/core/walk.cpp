#include "core/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "core/text.hpp"

namespace corvane {

namespace {

thread_local WalkTally* t_tally = nullptr;
thread_local int t_walker = -1;

// Folders held open at once; the shallowest beyond this are read whole and closed.
constexpr std::size_t kMaxOpenFolders = 48;
// One getdents64 call fills this much: a few hundred names, so most folders
// are read in one call plus the call that reports the end.
constexpr std::size_t kListingBytes = 32 * 1024;
// A helper reads statuses ahead only for a batch of at least this many files:
// for fewer, handing them over costs about what it saves.
constexpr std::size_t kMinFilesForHelper = 8;

// The kernel's record for one name, as getdents64 writes it.
struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

FileType type_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Waits until another thread changes the value: the change usually comes
// within one status query, so a few spins first, then sleeping on it.
template <class T>
void wait_while_equal(const std::atomic<T>& value, T seen) {
  for (int i = 0; i < 128; ++i)
    if (value.load(std::memory_order_acquire) != seen) return;
  while (value.load(std::memory_order_acquire) == seen) value.wait(seen, std::memory_order_acquire);
}

// One getdents64 call; the byte count, 0 at the end, or -1 with errno set.
long read_listing(int fd, std::vector<char>& buffer) {
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

std::optional<std::uint64_t> mount_id_at(int dir_fd, const char* name, int flags) {
  struct statx stx;
  if (::statx(dir_fd, name, flags | AT_NO_AUTOMOUNT, STATX_MNT_ID, &stx) != 0) return std::nullopt;
  if (stx.stx_mask & STATX_MNT_ID) return stx.stx_mnt_id;
  return (std::uint64_t{stx.stx_dev_major} << 32) | stx.stx_dev_minor;
}

// Statuses read ahead.
//
// Walks that ask for the status of every file (sizes of caches and blob
// stores) spend most of their time in the kernel's per-name lookup. For such
// walks each batch of names read from a folder becomes a job: a helper thread
// of the walk takes the batch's regular files in listing order and reads their
// statuses while the walking thread goes on. Every file is looked up exactly
// once, by whichever thread claims it first; the walking thread waits only for
// a status that the helper is reading at that moment.

struct StatSlot {
  // Free, then claimed by the helper (Reading, then Done) or by the walking
  // thread (Taken, which then reads the status itself).
  enum : unsigned char { Free, Reading, Done, Taken };
  std::atomic<unsigned char> state{Free};
  int error = 0;  // errno of a failed query, 0 when `status` holds the result
  struct stat status {};
};

struct StatJob {
  int fd = -1;                       // the folder, open until the job is retired
  const char* listing = nullptr;     // the batch's records, unchanged until retired
  std::vector<std::uint32_t> names;  // offset of each regular file's name
  std::unique_ptr<StatSlot[]> slots;
  std::atomic<std::size_t> cursor{0};  // next slot for a helper
  std::atomic<bool> retired{false};
  std::atomic<int> active{0};  // helpers inside work()

  void work() {
    active.fetch_add(1);
    // Seen retired after announcing itself: the walking thread either saw
    // this helper active and waits, or retired the job before and the
    // listing may be gone, so nothing is touched.
    while (!retired.load()) {
      const std::size_t i = cursor.fetch_add(1);
      if (i >= names.size()) break;
      StatSlot& slot = slots[i];
      unsigned char expected = StatSlot::Free;
      if (!slot.state.compare_exchange_strong(expected, StatSlot::Reading)) continue;
      if (::fstatat(fd, listing + names[i], &slot.status, AT_SYMLINK_NOFOLLOW) != 0)
        slot.error = errno;
      slot.state.store(StatSlot::Done, std::memory_order_release);
      slot.state.notify_all();
    }
    active.fetch_sub(1);
    active.notify_all();
  }

  // After this no helper touches the folder or the listing any more.
  void retire() {
    retired.store(true);
    for (int busy; (busy = active.load()) != 0;) wait_while_equal(active, busy);
  }
};

namespace {

// The helper threads of one walk: one fewer than the processors (at most
// three), none on a single processor. They start with the walk's first job
// and are joined when the walk ends.
class ReadAheadPool {
 public:
  static std::unique_ptr<ReadAheadPool> start() {
    const unsigned cpus = std::thread::hardware_concurrency();
    if (cpus < 2) return nullptr;
    auto pool = std::make_unique<ReadAheadPool>();
    const unsigned count = std::min(cpus - 1, 3u);
    for (unsigned i = 0; i < count; ++i) {
      try {
        pool->threads_.emplace_back([p = pool.get()] { p->run(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers, or none: the walk does the work itself
      }
    }
    if (pool->threads_.empty()) return nullptr;
    return pool;
  }

  ~ReadAheadPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void submit(const std::shared_ptr<StatJob>& job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(job);
    }
    ++batches_;
    wake_.notify_one();
  }

  std::uint64_t batches() const { return batches_; }

 private:
  void run() {
    for (;;) {
      std::weak_ptr<StatJob> next;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      // A job whose folder the walk has left is gone already.
      if (auto job = next.lock()) job->work();
    }
  }

  std::uint64_t batches_ = 0;  // counted by the walking thread
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::weak_ptr<StatJob>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The helpers of a walk that asked for them, started when a batch first
// needs them: many walks of small folders never do.
class ReadAhead {
 public:
  ReadAheadPool* pool() {
    if (!tried_) {
      tried_ = true;
      pool_ = ReadAheadPool::start();
    }
    return pool_.get();
  }
  std::uint64_t batches() const { return pool_ ? pool_->batches() : 0; }

 private:
  bool tried_ = false;
  std::unique_ptr<ReadAheadPool> pool_;
};

}  // namespace

// One folder being listed. Its names are read straight from the kernel's
// records in `listing`; nothing is copied per entry.
struct WalkFrame {
  UniqueFd fd;                // the open folder, none while closed
  std::vector<char> listing;  // raw records; [pos, end) not yet returned
  std::size_t pos = 0;
  std::size_t end = 0;
  bool at_end = false;          // the whole listing was read
  int error = 0;                // errno of a listing that broke off, until reported
  std::string path;             // folder path with a trailing "/"
  std::size_t name_offset = 0;  // where the folder's own name starts in `path`
  int depth = 0;                // depth of the folder itself
  unsigned serial = 0;          // tells apart frames that reuse a slot
  dev_t dev = 0;                // identity, recorded when the folder is closed early
  ino_t ino = 0;
  std::shared_ptr<StatJob> job;  // statuses of this batch's files read ahead
  std::size_t next_slot = 0;     // job slot of the next regular file

  bool has_more() const { return pos < end || !at_end; }

  void retire_job() {
    if (!job) return;
    job->retire();
    job.reset();
  }

  // Reads the next batch of records after the ones in [pos, end); false at the end.
  bool refill(ReadAhead* read_ahead) {
    retire_job();
    if (at_end || !fd) {
      pos = end = 0;
      return false;
    }
    if (listing.size() < kListingBytes) listing.resize(kListingBytes);
    const long n = read_listing(fd.get(), listing);
    if (n <= 0) {
      // The end, or a folder that stopped being readable: its remaining
      // entries cannot be read.
      if (n < 0) error = errno;
      at_end = true;
      pos = end = 0;
      return false;
    }
    pos = 0;
    end = static_cast<std::size_t>(n);
    if (read_ahead) start_job(*read_ahead);
    return true;
  }

  void start_job(ReadAhead& read_ahead) {
    auto j = std::make_shared<StatJob>();
    for (std::size_t at = pos; at < end;) {
      auto* d = reinterpret_cast<const LinuxDirent64*>(listing.data() + at);
      if (d->d_type == DT_REG)
        j->names.push_back(static_cast<std::uint32_t>(d->d_name - listing.data()));
      at += d->d_reclen;
    }
    if (j->names.size() < kMinFilesForHelper) return;
    ReadAheadPool* helpers = read_ahead.pool();
    if (!helpers) return;
    j->fd = fd.get();
    j->listing = listing.data();
    j->slots = std::make_unique<StatSlot[]>(j->names.size());
    job = j;
    next_slot = 0;
    helpers->submit(j);
  }

  // Reads the rest of the listing into memory and closes the folder, keeping
  // its identity so that it can be opened again through "..".
  void read_rest_and_close() {
    retire_job();
    std::vector<char> rest(listing.begin() + static_cast<std::ptrdiff_t>(pos),
                           listing.begin() + static_cast<std::ptrdiff_t>(end));
    if (listing.size() < kListingBytes) listing.resize(kListingBytes);
    while (!at_end) {
      const long n = read_listing(fd.get(), listing);
      if (n <= 0) {
        if (n < 0) error = errno;
        at_end = true;
        break;
      }
      rest.insert(rest.end(), listing.begin(), listing.begin() + n);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) == 0) {
      dev = st.st_dev;
      ino = st.st_ino;
    }
    fd.reset();
    listing = std::move(rest);
    pos = 0;
    end = listing.size();
  }

  // The next record other than "." and "..", or nullptr when none is left.
  const LinuxDirent64* next_record(ReadAhead* read_ahead) {
    for (;;) {
      if (pos >= end && !refill(read_ahead)) return nullptr;
      auto* d = reinterpret_cast<const LinuxDirent64*>(listing.data() + pos);
      pos += d->d_reclen;
      if (!is_dot_or_dot_dot(d->d_name)) return d;
    }
  }
};

struct Walker::State {
  std::vector<WalkFrame> frames;
  std::vector<std::vector<char>> spare_listings;  // buffers of closed frames, reused
  std::size_t open_frames = 0;
  unsigned next_serial = 1;
  unsigned entry_frame_serial = 0;  // frame whose folder path entry_.path_ starts with
  dev_t root_dev = 0;
  std::optional<std::uint64_t> root_mount;
  ReadAhead read_ahead;  // declared last: its helpers are joined before the rest goes
};

std::string_view WalkEntry::name() const {
  return std::string_view(path_).substr(name_offset_);
}

std::string_view WalkEntry::relative_path() const {
  return std::string_view(path_).substr(relative_offset_);
}

int WalkEntry::at_fd() const {
  return is_root_ || parent_fd_ < 0 ? AT_FDCWD : parent_fd_;
}

const char* WalkEntry::at_name() const {
  // The name is the tail of the path, so it is already NUL-terminated.
  return at_fd() == AT_FDCWD ? path_.c_str() : path_.c_str() + name_offset_;
}

Result<struct stat> WalkEntry::status() const {
  if (have_stat_) return stat_;
  int rc;
  int error = 0;
  unsigned char expected = StatSlot::Free;
  if (slot_ && !slot_->state.compare_exchange_strong(expected, StatSlot::Taken)) {
    // A helper claimed it: take its result, once it has one.
    wait_while_equal(slot_->state, static_cast<unsigned char>(StatSlot::Reading));
    rc = slot_->error ? -1 : 0;
    error = slot_->error;
    if (rc == 0) stat_ = slot_->status;
  } else if (is_root_ && follow_) {
    rc = ::stat(path_.c_str(), &stat_);
  } else {
    rc = ::fstatat(at_fd(), at_name(), &stat_, AT_SYMLINK_NOFOLLOW);
  }
  if (rc != 0) {
    if (!error) error = errno;
    return std::unexpected(Error{
        error, "IO error for operation on " + path_text(path_) + ": " + os_error_text(error)});
  }
  have_stat_ = true;
  return stat_;
}

Walker::Walker(const std::filesystem::path& root, WalkOptions options)
    : root_(root.native()), options_(options), state_(std::make_unique<State>()) {}

Walker::~Walker() {
  for (auto& f : state_->frames) f.retire_job();
}

std::uint64_t Walker::read_ahead_batches() const {
  return state_->read_ahead.batches();
}

void Walker::limit_open_frames() {
  if (state_->open_frames < kMaxOpenFolders) return;
  // Read the oldest open listing to its end and close it; its remaining
  // entries are then served from memory.
  for (auto& f : state_->frames) {
    if (!f.fd) continue;
    f.read_rest_and_close();
    --state_->open_frames;
    return;
  }
}

// Opens a folder closed early again through ".." of its child, which
// must lead back to the very folder that was closed: were the tree moved
// meanwhile, ".." would lead elsewhere. False when it cannot; its entries
// are then reached by full path.
bool Walker::reopen_from_child(WalkFrame& frame, int child_fd) {
  UniqueFd fd(::openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != frame.dev || st.st_ino != frame.ino) return false;
  frame.fd = std::move(fd);
  ++state_->open_frames;
  return true;
}

// Opens the folder that next() last returned as a new frame; 0, or the errno
// of a folder that cannot be opened.
int Walker::push_pending_dir() {
  descend_ = false;
  if (options_.same_file_system && !entry_.is_root_) {
    auto st = entry_.status();
    if (!st) return 0;  // gone: nothing to enter
    if (st->st_dev != state_->root_dev) return 0;
  }
  // Looked at before opening, so that an automount point is not mounted by
  // the walk, and again on the open folder, which may have been mounted over
  // in between.
  if (options_.same_mount && !entry_.is_root_) {
    auto id = mount_id_at(entry_.at_fd(), entry_.at_name());
    if (!id) return errno;
    if (id != state_->root_mount) return EXDEV;
  }
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!entry_.is_root_ || !options_.follow_root) flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(entry_.at_fd(), entry_.at_name(), flags));
  if (!fd) return errno;
  if (options_.same_mount) {
    auto id = mount_id_at(fd.get(), "", AT_EMPTY_PATH);
    if (entry_.is_root_)
      state_->root_mount = id;
    else if (!id || id != state_->root_mount)
      return EXDEV;
  }
  limit_open_frames();
  State& s = *state_;
  WalkFrame& frame = s.frames.emplace_back();
  frame.fd = std::move(fd);
  if (!s.spare_listings.empty()) {
    frame.listing = std::move(s.spare_listings.back());
    s.spare_listings.pop_back();
  }
  frame.path = entry_.path_;
  if (frame.path.empty() || frame.path.back() != '/') frame.path.push_back('/');
  frame.name_offset = entry_.name_offset_;
  frame.depth = entry_.depth_;
  frame.serial = s.next_serial++;
  ++s.open_frames;
  if (t_tally) {
    t_tally->folders.fetch_add(1, std::memory_order_relaxed);
    t_tally->last_walker.store(t_walker, std::memory_order_relaxed);
  }
  return 0;
}

WalkTallyScope::WalkTallyScope(WalkTally* tally, int index)
    : previous_tally_(t_tally), previous_index_(t_walker) {
  t_tally = tally;
  t_walker = index;
}

WalkTallyScope::~WalkTallyScope() {
  t_tally = previous_tally_;
  t_walker = previous_index_;
}

// The entry of the folder listed by frame `index`: its second entry, or one
// that reports a failure to read it.
const WalkEntry* Walker::folder_entry(std::size_t index, bool leaving, int error) {
  State& s = *state_;
  const WalkFrame& f = s.frames[index];
  entry_.is_root_ = index == 0;
  entry_.follow_ = options_.follow_root;
  if (entry_.is_root_) {
    entry_.path_ = root_;
    auto slash = root_.find_last_of('/');
    entry_.name_offset_ = (slash == std::string::npos || slash + 1 == root_.size()) ? 0 : slash + 1;
    entry_.relative_offset_ = root_.size();
    entry_.parent_fd_ = -1;
  } else {
    entry_.path_.assign(f.path, 0, f.path.size() - 1);
    entry_.name_offset_ = f.name_offset;
    entry_.relative_offset_ = s.frames.front().path.size();
    entry_.parent_fd_ = s.frames[index - 1].fd.get();
  }
  s.entry_frame_serial = 0;
  entry_.depth_ = f.depth;
  entry_.type_ = FileType::Directory;
  entry_.leaving_ = leaving;
  entry_.error_ = error;
  entry_.have_stat_ = false;
  entry_.slot_ = nullptr;
  descend_ = false;
  return &entry_;
}

const WalkEntry* Walker::next() {
  State& s = *state_;
  // The scan this walk is part of was stopped: the walk ends here.
  if (t_tally && stopped(t_tally->work)) return nullptr;
  if (!started_) {
    started_ = true;
    struct stat st {};
    const int rc = options_.follow_root ? ::stat(root_.c_str(), &st) : ::lstat(root_.c_str(), &st);
    const int error = rc == 0 ? 0 : errno;
    if (error && !options_.report_errors) return nullptr;
    entry_.path_ = root_;
    auto slash = root_.find_last_of('/');
    // A root like "/" or "a/" has no last component after the slash; keep the whole path.
    entry_.name_offset_ = (slash == std::string::npos || slash + 1 == root_.size()) ? 0 : slash + 1;
    entry_.relative_offset_ = root_.size();
    entry_.depth_ = 0;
    entry_.type_ = error ? FileType::Other : type_from_mode(st.st_mode);
    entry_.parent_fd_ = -1;
    entry_.is_root_ = true;
    entry_.follow_ = options_.follow_root;
    entry_.error_ = error;
    entry_.stat_ = st;
    entry_.have_stat_ = !error;
    s.root_dev = st.st_dev;
    descend_ = entry_.type_ == FileType::Directory && options_.max_depth != 0;
    return &entry_;
  }
  entry_.slot_ = nullptr;
  if (descend_) {
    if (int error = push_pending_dir(); error && options_.report_errors) {
      // The folder just returned, once more, with what kept it closed.
      entry_.error_ = error;
      entry_.leaving_ = false;
      return &entry_;
    }
  }

  ReadAhead* read_ahead = options_.read_ahead ? &s.read_ahead : nullptr;
  while (!s.frames.empty()) {
    WalkFrame& f = s.frames.back();
    const LinuxDirent64* d = f.next_record(read_ahead);
    if (!d) {
      f.retire_job();
      if (f.error) {
        const int error = std::exchange(f.error, 0);
        if (options_.report_errors) return folder_entry(s.frames.size() - 1, false, error);
      }
      // Coming back to a parent closed early: open it again while this
      // folder still is, when anything is left to do there.
      if (s.frames.size() >= 2) {
        WalkFrame& parent = s.frames[s.frames.size() - 2];
        if (!parent.fd && f.fd && (options_.contents_first || parent.has_more()))
          reopen_from_child(parent, f.fd.get());
      }
      WalkFrame& done = s.frames.back();
      if (done.fd) {
        done.fd.reset();
        --s.open_frames;
      }
      const WalkEntry* leaving =
          options_.contents_first ? folder_entry(s.frames.size() - 1, true, 0) : nullptr;
      if (done.listing.size() == kListingBytes) s.spare_listings.push_back(std::move(done.listing));
      s.frames.pop_back();
      if (leaving) return leaving;
      continue;
    }

    // Siblings share the folder part of the path: only the name changes.
    if (s.entry_frame_serial == f.serial) {
      entry_.path_.resize(f.path.size());
    } else {
      entry_.path_.assign(f.path);
      s.entry_frame_serial = f.serial;
    }
    entry_.path_.append(d->d_name);
    entry_.name_offset_ = f.path.size();
    // Every path below the root starts with the root folder's own frame path.
    entry_.relative_offset_ = s.frames.front().path.size();
    entry_.depth_ = f.depth + 1;
    entry_.parent_fd_ = f.fd.get();
    entry_.is_root_ = false;
    entry_.leaving_ = false;
    entry_.error_ = 0;
    entry_.have_stat_ = false;
    entry_.slot_ = nullptr;
    switch (d->d_type) {
      case DT_REG:
        entry_.type_ = FileType::Regular;
        if (f.job) entry_.slot_ = &f.job->slots[f.next_slot++];
        break;
      case DT_DIR: entry_.type_ = FileType::Directory; break;
      case DT_LNK: entry_.type_ = FileType::Symlink; break;
      case DT_UNKNOWN:
        // The file system does not tell types in its listing: ask.
        if (::fstatat(entry_.at_fd(), entry_.at_name(), &entry_.stat_, AT_SYMLINK_NOFOLLOW) != 0) {
          // Vanished or unreadable: reported, or skipped.
          if (!options_.report_errors) continue;
          entry_.type_ = FileType::Other;
          entry_.error_ = errno;
          descend_ = false;
          return &entry_;
        }
        entry_.have_stat_ = true;
        entry_.type_ = type_from_mode(entry_.stat_.st_mode);
        break;
      default: entry_.type_ = FileType::Other; break;
    }
    descend_ = entry_.type_ == FileType::Directory &&
               (options_.max_depth < 0 || entry_.depth_ < options_.max_depth);
    return &entry_;
  }
  return nullptr;
}

}  // namespace corvane
