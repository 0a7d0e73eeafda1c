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

#include "core/text.hpp"

namespace corvane {

namespace {

// Folders held open at once; deeper trees fall back to full paths.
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

}  // namespace

// ---------------------------------------------------------------------------
// Statuses read ahead.
//
// Walks that ask for the status of every file (sizes of caches and blob
// stores) spend most of their time in the kernel's per-name lookup. For such
// walks each batch of names read from a folder becomes a job: a helper thread
// takes the batch's regular files in listing order and reads their statuses
// while the walking thread goes on. Every file is looked up exactly once,
// by whichever thread claims it first; the walking thread waits only for a
// status that the helper is reading at that moment.

struct StatSlot {
  // Free, then claimed by the helper (Reading, then Done) or by the walking
  // thread (Taken, which then reads the status itself).
  enum : unsigned char { Free, Reading, Done, Taken };
  std::atomic<unsigned char> state{Free};
  int error = 0;  // errno of a failed query, 0 when `status` holds the result
  struct stat status {};
};

struct StatJob {
  int fd = -1;                    // the folder, open until the job is retired
  const char* listing = nullptr;  // the batch's records, unchanged until retired
  std::vector<std::uint32_t> names;  // offset of each regular file's name
  std::unique_ptr<StatSlot[]> slots;
  std::atomic<std::size_t> cursor{0};  // next slot for a helper
  std::atomic<bool> retired{false};
  std::atomic<int> active{0};          // helpers inside work()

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

// Helper threads shared by all walks of the process; one fewer than the
// processors (at most three), none on a single processor. They live as
// long as the process and sleep while there is nothing to do.
class StatHelpers {
 public:
  static StatHelpers* get() {
    static StatHelpers* helpers = [] {
      const unsigned cpus = std::thread::hardware_concurrency();
      if (cpus < 2) return static_cast<StatHelpers*>(nullptr);
      auto* h = new StatHelpers;  // never destroyed: threads may still wait on it at exit
      const unsigned count = std::min(cpus - 1, 3u);
      for (unsigned i = 0; i < count; ++i) {
        try {
          std::thread([h] { h->run(); }).detach();
          ++h->threads_;
        } catch (const std::system_error&) {
          break;  // fewer helpers, or none: the walks do the work themselves
        }
      }
      return h->threads_ ? h : static_cast<StatHelpers*>(nullptr);
    }();
    return helpers;
  }

  void submit(const std::shared_ptr<StatJob>& job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(job);
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::weak_ptr<StatJob> next;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      // A job whose walk has moved on is gone already.
      if (auto job = next.lock()) job->work();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::weak_ptr<StatJob>> queue_;
  unsigned threads_ = 0;
};

// Whether this thread's walks ask for the status of nearly every file,
// judged over the files of its recent walks (so one walk per folder, as
// cache scanners do, starts right away with what the previous one showed).
struct StatHabit {
  std::uint32_t files = 0;
  std::uint32_t asked = 0;
  bool read_ahead() const { return files >= 32 && asked * 10 >= files * 9; }
  void note(bool was_asked) {
    if (files == 4096) {  // keep the judgement recent
      files /= 2;
      asked /= 2;
    }
    ++files;
    asked += was_asked;
  }
};
thread_local StatHabit t_habit;

}  // namespace

// One folder being listed. Its names are read straight from the kernel's
// records in `listing`; nothing is copied per entry.
struct Frame {
  int fd = -1;                // open folder, or -1 once its listing was read whole and closed
  std::vector<char> listing;  // raw records; [pos, end) not yet returned
  std::size_t pos = 0;
  std::size_t end = 0;
  bool at_end = false;        // the kernel reported the end of the listing
  std::string path;           // folder path with a trailing "/"
  int depth = 0;              // depth of the folder itself
  unsigned serial = 0;        // tells apart frames that reuse a slot
  std::shared_ptr<StatJob> job;  // statuses of this batch's files read ahead
  std::size_t next_slot = 0;     // job slot of the next regular file

  void retire_job() {
    if (!job) return;
    job->retire();
    job.reset();
  }

  // Reads the next batch of records after the ones in [pos, end); false at the end.
  bool refill() {
    retire_job();
    if (at_end || fd < 0) return false;
    if (listing.size() < kListingBytes) listing.resize(kListingBytes);
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, listing.data(), listing.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The end, or a folder that stopped being readable: its remaining
        // entries cannot be read and are skipped.
        at_end = true;
        pos = end = 0;
        return false;
      }
      pos = 0;
      end = static_cast<std::size_t>(n);
      if (t_habit.read_ahead()) start_job();
      return true;
    }
  }

  void start_job() {
    StatHelpers* helpers = StatHelpers::get();
    if (!helpers) return;
    auto j = std::make_shared<StatJob>();
    for (std::size_t at = pos; at < end;) {
      auto* d = reinterpret_cast<const LinuxDirent64*>(listing.data() + at);
      if (d->d_type == DT_REG)
        j->names.push_back(static_cast<std::uint32_t>(d->d_name - listing.data()));
      at += d->d_reclen;
    }
    if (j->names.size() < kMinFilesForHelper) return;
    j->fd = fd;
    j->listing = listing.data();
    j->slots = std::make_unique<StatSlot[]>(j->names.size());
    job = j;
    next_slot = 0;
    helpers->submit(j);
  }

  // Reads the rest of the listing into memory and closes the folder.
  void read_rest_and_close() {
    retire_job();
    std::vector<char> rest(listing.begin() + static_cast<std::ptrdiff_t>(pos),
                           listing.begin() + static_cast<std::ptrdiff_t>(end));
    if (listing.size() < kListingBytes) listing.resize(kListingBytes);
    while (!at_end) {
      long n = ::syscall(SYS_getdents64, fd, listing.data(), listing.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.insert(rest.end(), listing.begin(), listing.begin() + n);
    }
    ::close(fd);
    fd = -1;
    listing = std::move(rest);
    pos = 0;
    end = listing.size();
    at_end = true;
  }

  // The next record other than "." and "..", or nullptr when none is left.
  const LinuxDirent64* next_record() {
    for (;;) {
      if (pos >= end && !refill()) return nullptr;
      auto* d = reinterpret_cast<const LinuxDirent64*>(listing.data() + pos);
      pos += d->d_reclen;
      if (!is_dot_or_dot_dot(d->d_name)) return d;
    }
  }
};

struct Walker::State {
  std::vector<Frame> frames;
  std::vector<std::vector<char>> spare_listings;  // buffers of closed frames, reused
  std::size_t open_frames = 0;
  unsigned next_serial = 1;
  unsigned entry_frame_serial = 0;  // frame whose folder path entry_.path_ starts with
};

std::string_view WalkEntry::name() const {
  return std::string_view(path_).substr(name_offset_);
}

std::string_view WalkEntry::relative_path() const {
  return std::string_view(path_).substr(relative_offset_);
}

std::expected<struct stat, std::string> WalkEntry::status() const {
  status_asked_ = true;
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
  } else if (is_root_) {
    rc = ::stat(path_.c_str(), &stat_);
  } else if (parent_fd_ >= 0) {
    // The name is the tail of the path, so it is already NUL-terminated.
    rc = ::fstatat(parent_fd_, path_.c_str() + name_offset_, &stat_, AT_SYMLINK_NOFOLLOW);
  } else {
    rc = ::fstatat(AT_FDCWD, path_.c_str(), &stat_, AT_SYMLINK_NOFOLLOW);
  }
  if (rc != 0) {
    if (!error) error = errno;
    return std::unexpected("IO error for operation on " + path_text(path_) + ": " +
                           os_error_text(error));
  }
  have_stat_ = true;
  return stat_;
}

Walker::Walker(const std::filesystem::path& root)
    : root_(root.native()), state_(std::make_unique<State>()) {}

Walker::~Walker() {
  for (auto& f : state_->frames) {
    f.retire_job();
    if (f.fd >= 0) ::close(f.fd);
  }
}

void Walker::limit_open_frames() {
  if (state_->open_frames < kMaxOpenFolders) return;
  // Read the oldest open listing to its end and close it; its remaining
  // entries are then served from memory and reached by full path.
  for (auto& f : state_->frames) {
    if (f.fd < 0) continue;
    f.read_rest_and_close();
    --state_->open_frames;
    return;
  }
}

void Walker::push_pending_dir() {
  descend_ = false;
  const std::string& dir_path = entry_.path_;
  int fd;
  if (entry_.is_root_) {
    fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else if (entry_.parent_fd_ >= 0) {
    fd = ::openat(entry_.parent_fd_, dir_path.c_str() + entry_.name_offset_,
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return;
  limit_open_frames();
  State& s = *state_;
  Frame& frame = s.frames.emplace_back();
  frame.fd = fd;
  if (!s.spare_listings.empty()) {
    frame.listing = std::move(s.spare_listings.back());
    s.spare_listings.pop_back();
  }
  frame.path = dir_path;
  if (frame.path.empty() || frame.path.back() != '/') frame.path.push_back('/');
  frame.depth = entry_.depth_;
  frame.serial = s.next_serial++;
  ++s.open_frames;
}

const WalkEntry* Walker::next() {
  if (!started_) {
    started_ = true;
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) return nullptr;
    entry_.path_ = root_;
    auto slash = root_.find_last_of('/');
    // A root like "/" or "a/" has no last component after the slash; keep the whole path.
    entry_.name_offset_ =
        (slash == std::string::npos || slash + 1 == root_.size()) ? 0 : slash + 1;
    entry_.relative_offset_ = root_.size();
    entry_.depth_ = 0;
    entry_.type_ = type_from_mode(st.st_mode);
    entry_.parent_fd_ = -1;
    entry_.is_root_ = true;
    entry_.stat_ = st;
    entry_.have_stat_ = true;
    descend_ = entry_.type_ == FileType::Directory;
    return &entry_;
  }
  // Learn from the file just handed out whether this caller wants statuses.
  if (!entry_.is_root_ && entry_.type_ == FileType::Regular) t_habit.note(entry_.status_asked_);
  entry_.slot_ = nullptr;
  if (descend_) push_pending_dir();

  State& s = *state_;
  while (!s.frames.empty()) {
    Frame& f = s.frames.back();
    const LinuxDirent64* d = f.next_record();
    if (!d) {
      f.retire_job();
      if (f.fd >= 0) {
        ::close(f.fd);
        --s.open_frames;
      }
      if (f.listing.size() == kListingBytes) s.spare_listings.push_back(std::move(f.listing));
      s.frames.pop_back();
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
    entry_.parent_fd_ = f.fd;
    entry_.is_root_ = false;
    entry_.have_stat_ = false;
    entry_.status_asked_ = false;
    entry_.slot_ = nullptr;
    switch (d->d_type) {
      case DT_REG:
        entry_.type_ = FileType::Regular;
        if (f.job) entry_.slot_ = &f.job->slots[f.next_slot++];
        break;
      case DT_DIR: entry_.type_ = FileType::Directory; break;
      case DT_LNK: entry_.type_ = FileType::Symlink; break;
      case DT_UNKNOWN: {
        auto st = entry_.status();
        entry_.status_asked_ = false;
        if (!st) continue;  // vanished or unreadable: skip it
        entry_.type_ = type_from_mode(st->st_mode);
        break;
      }
      default: entry_.type_ = FileType::Other; break;
    }
    descend_ = entry_.type_ == FileType::Directory;
    return &entry_;
  }
  return nullptr;
}

}  // namespace corvane
