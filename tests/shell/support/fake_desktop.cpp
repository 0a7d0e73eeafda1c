/*
 * Implements the recording desktop: setters store the answers that later calls return, each
 * override appends its argument to a log and returns the stored answer, and the getters copy the
 * logs. Every member goes through one mutex, so the test thread and the commands' worker threads
 * can interleave.
 */
#include "support/fake_desktop.hpp"

namespace corvane::shell::test {

void FakeDesktop::set_picked_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  picked_ = std::move(folder);
}
void FakeDesktop::set_fetch_answer(Result<std::string> answer) {
  std::lock_guard lock(mutex_);
  fetch_answer_ = std::move(answer);
}
void FakeDesktop::set_open_answer(Result<void> answer) {
  std::lock_guard lock(mutex_);
  open_answer_ = std::move(answer);
}
std::vector<std::string> FakeDesktop::picker_titles() const {
  std::lock_guard lock(mutex_);
  // Copies under the lock, so the caller keeps a snapshot while the commands go on appending.
  return picker_titles_;
}
std::vector<std::filesystem::path> FakeDesktop::shown_items() const {
  std::lock_guard lock(mutex_);
  return shown_;
}
std::vector<std::string> FakeDesktop::fetched_urls() const {
  std::lock_guard lock(mutex_);
  return fetched_;
}
std::vector<std::string> FakeDesktop::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

// Answers the folder from set_picked_folder, or nothing when none was set, and records the title
// either way.
std::optional<std::filesystem::path> FakeDesktop::pick_folder(const std::string& title) {
  std::lock_guard lock(mutex_);
  picker_titles_.push_back(title);
  return picked_;
}
Result<void> FakeDesktop::show_item(const std::filesystem::path& item) {
  std::lock_guard lock(mutex_);
  shown_.push_back(item);
  // The result stays a success until set_show_answer stores a failure.
  return show_answer_;
}

void FakeDesktop::set_show_answer(Result<void> answer) {
  std::lock_guard lock(mutex_);
  show_answer_ = std::move(answer);
}
// The byte limit is ignored; each call answers fetch_answer_, an error until a test sets one.
Result<std::string> FakeDesktop::fetch(const std::string& url, std::size_t) {
  std::lock_guard lock(mutex_);
  fetched_.push_back(url);
  return fetch_answer_;
}
Result<void> FakeDesktop::open(const std::string& target) {
  std::lock_guard lock(mutex_);
  opened_.push_back(target);
  return open_answer_;
}

}  // namespace corvane::shell::test
