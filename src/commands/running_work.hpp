#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/work.hpp"

namespace corvane {

// The requests a front end has running, each with its token, so that before
// it goes it can tell whether files are changing and stop them cleanly.
class RunningWork {
 public:
  // A request of `command` starts; the id to end it with.
  std::uint64_t started(std::string command, std::shared_ptr<WorkToken> work);
  void ended(std::uint64_t id);
  // What the requests that change files are doing ("moving models", see
  // changing_files_phrase), the first of them; nothing when none is running.
  std::optional<std::string> changing_files() const;
  // Asks every running request to stop after its current item.
  void stop_all();

 private:
  struct Request {
    std::string command;
    std::shared_ptr<WorkToken> work;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Request> requests_;
};

// "Corvane is still {doing}. Stop after the current item?"
std::string stop_question(std::string_view doing);

// Whether the window may close: it closes at once unless files are
// changing; then the user is asked, and on yes the requests are stopped and
// the window closes once the last of them has ended.
class CloseGuard {
 public:
  enum class Step { Close, Ask, Wait, Stay };
  explicit CloseGuard(RunningWork& running) : running_(running) {}
  // The user asked to close: Close, Ask (with question()), or Wait when
  // already stopping.
  Step close_requested();
  const std::string& question() const { return question_; }
  // The answer to question(): yes stops every request and then Wait (or
  // Close when none is left); no is Stay.
  Step answered(bool stop);
  // A request ended: Close once stopping and nothing changes files any more.
  Step request_ended();
  bool stopping() const { return stopping_; }

 private:
  RunningWork& running_;
  std::string question_;
  bool stopping_ = false;
};

}  // namespace corvane
