/*
 * Tracks running requests and decides whether the window may close. RunningWork guards a map from
 * increasing ids to each request's command name and WorkToken with one mutex; ended must receive
 * the id that started returned. changing_files reports the phrase of the lowest-id request that
 * changes files, and stop_all cancels every token. CloseGuard turns close requests, the user's
 * answer and request ends into a Step, and remembers once stopping has begun.
 */
#include "commands/running_work.hpp"

#include "commands/registry.hpp"
#include "core/product.hpp"

namespace corvane {

std::uint64_t RunningWork::started(std::string command, std::shared_ptr<WorkToken> work) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  requests_.emplace(id, Request{std::move(command), std::move(work)});
  return id;
}

void RunningWork::ended(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  requests_.erase(id);
}

std::optional<std::string> RunningWork::changing_files() const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, request] : requests_)
    if (const char* doing = changing_files_phrase(request.command)) return std::string(doing);
  return std::nullopt;
}

void RunningWork::stop_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, request] : requests_)
    if (request.work) request.work->cancel();
}

std::string stop_question(std::string_view doing) {
  return std::string(product::kName) + " is still " + std::string(doing) +
         ". Stop after the current item?";
}

// Once stopping has begun, a second close request is never asked again: it gives Wait while files
// still change, else Close.
CloseGuard::Step CloseGuard::close_requested() {
  if (stopping_) return running_.changing_files() ? Step::Wait : Step::Close;
  auto doing = running_.changing_files();
  if (!doing) return Step::Close;
  question_ = stop_question(*doing);
  return Step::Ask;
}

CloseGuard::Step CloseGuard::answered(bool stop) {
  if (!stop) return Step::Stay;
  stopping_ = true;
  running_.stop_all();
  return running_.changing_files() ? Step::Wait : Step::Close;
}

CloseGuard::Step CloseGuard::request_ended() {
  if (!stopping_) return Step::Stay;
  return running_.changing_files() ? Step::Wait : Step::Close;
}

}  // namespace corvane
