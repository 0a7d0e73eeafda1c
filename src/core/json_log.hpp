#pragma once

// One of our JSON logs in the application data folder (the restore log, the
// move log). Each is the history of what the user did, so every one is
// handled the same way: a lock beside it held across processes for a whole
// load-change-save cycle; a read limit set by memory, not by a fixed size a
// long history passes; a log that exists and cannot be read is an error,
// never an empty log, and nothing writes over it until the user sets it
// aside as "{name}.corrupt-{seconds}" (the next scan says so once); every
// write is atomic.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/file_lock.hpp"

namespace corvane {

class JsonLogFile {
 public:
  // `name`: the file's name in the data folder; `what`: how texts call it
  // ("restore log").
  constexpr JsonLogFile(std::string_view name, std::string_view what) : name_(name), what_(what) {}

  std::string_view name() const { return name_; }
  // Fails with "Cannot find home folder".
  Result<std::filesystem::path> path() const;
  // Waits for the lock beside the log.
  Result<FileLock> lock() const;

  // "The {what} could not be read: {reason}; nothing was changed", kCorrupt.
  Error unreadable(std::string_view reason) const;

  // Hands the log's bytes to `piece` as they are read, until it returns
  // false. False when there is no log yet. A log that is a link, not a
  // regular file, larger than the read limit, or that cannot be read fails
  // with unreadable().
  Result<bool> feed(const std::function<bool(std::string_view)>& piece) const;
  // The whole text; nothing when there is no log yet.
  Result<std::optional<std::string>> read() const;
  // Replaces the log atomically, making the data folder when needed.
  Result<void> write(std::string_view text) const;

  // Keeps an unreadable log aside so that a new one starts, and returns
  // where it went. Under the lock: fails with kNotFound "There is no {what}
  // to set aside" and with kRefused "The {what} can be read; it was not set
  // aside" when `can_be_read` says so.
  Result<std::string> set_aside(const std::function<bool()>& can_be_read) const;

 private:
  std::string_view name_;
  std::string_view what_;
};

// The largest log that is read: a quarter of the memory, and at least
// kLogFileLimit.
std::size_t json_log_read_limit();

}  // namespace corvane
