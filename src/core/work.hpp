#pragma once

// One long job's progress and its request to stop: a single token handed down
// through every layer that works through many items (the walks of a scan,
// hashing, copying, batches of trash entries), so that whoever started the
// job can follow it and stop it, whatever the job does on the way.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace corvane {

// The answer of a job the user stopped.
inline constexpr const char* kCancelledText = "Cancelled.";
inline constexpr int kCancelledCode = ECANCELED;

inline Error cancelled_error() {
  return Error{kCancelledCode, kCancelledText};
}

// Who follows a job. Either may be empty.
struct WorkListener {
  // How far the job got: `done` of `total`; a total of 0 has no known end
  // (the folders a scan walked so far).
  std::function<void(std::uint64_t done, std::uint64_t total)> report;
  // What the job is on now (a file being hashed, the scanner walking last);
  // it goes with the next report.
  std::function<void(std::string_view current)> note = {};
};

// Reports may come from any thread of the job, one at a time; cancel() and
// cancelled() from any thread at all.
class WorkToken {
 public:
  WorkToken() = default;
  explicit WorkToken(WorkListener listener) : listener_(std::move(listener)) {}
  // A stretch of a larger job with figures of its own: cancelled whenever
  // `whole` is (the job's stop reaches every part of it).
  WorkToken(WorkListener listener, const WorkToken* whole)
      : listener_(std::move(listener)), whole_(whole) {}
  WorkToken(const WorkToken&) = delete;
  WorkToken& operator=(const WorkToken&) = delete;

  // Sets who listens; only before the job starts.
  void listen(WorkListener listener) { listener_ = std::move(listener); }

  // Asks the job to stop after the item it is on.
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept {
    return cancelled_.load(std::memory_order_relaxed) || (whole_ && whole_->cancelled());
  }

  // Whether anyone hears the figures (a job may skip counting otherwise).
  bool listened() const { return static_cast<bool>(listener_.report); }

  // Sets both figures and tells them.
  void report(std::uint64_t done, std::uint64_t total) const {
    done_.store(done, std::memory_order_relaxed);
    total_.store(total, std::memory_order_relaxed);
    if (listener_.report) listener_.report(done, total);
  }
  // A new stretch of work of `total` units, none done yet.
  void start(std::uint64_t total) const { report(0, total); }
  // `units` more of the current total are done.
  void advance(std::uint64_t units) const {
    const std::uint64_t done = done_.fetch_add(units, std::memory_order_relaxed) + units;
    if (listener_.report) listener_.report(done, total_.load(std::memory_order_relaxed));
  }
  void note(std::string_view current) const {
    if (listener_.note) listener_.note(current);
  }

  std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  WorkListener listener_;
  const WorkToken* whole_ = nullptr;
  std::atomic<bool> cancelled_{false};
  mutable std::atomic<std::uint64_t> done_{0};
  mutable std::atomic<std::uint64_t> total_{0};
};

// For a job handed an optional token.
inline bool stopped(const WorkToken* work) {
  return work && work->cancelled();
}

}  // namespace corvane
