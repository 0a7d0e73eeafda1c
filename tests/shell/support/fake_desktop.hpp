#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/desktop.hpp"

namespace corvane::shell::test {

// A desktop for tests of the real window: the picker answers what the test
// set, nothing is ever shown or opened for real, and every call is recorded.
// Safe to use from the worker threads the commands run on.
class FakeDesktop : public Desktop {
 public:
  void set_picked_folder(std::optional<std::filesystem::path> folder);
  void set_fetch_answer(Result<std::string> answer);
  void set_open_answer(Result<void> answer);
  void set_show_answer(Result<void> answer);

  std::vector<std::string> picker_titles() const;
  std::vector<std::filesystem::path> shown_items() const;
  std::vector<std::string> fetched_urls() const;
  std::vector<std::string> opened() const;

  std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
  Result<void> show_item(const std::filesystem::path& item) override;
  Result<std::string> fetch(const std::string& url, std::size_t max_bytes) override;
  Result<void> open(const std::string& target) override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> picked_;
  Result<std::string> fetch_answer_ = std::unexpected("No network in tests");
  Result<void> open_answer_;
  Result<void> show_answer_;
  std::vector<std::string> picker_titles_;
  std::vector<std::filesystem::path> shown_;
  std::vector<std::string> fetched_;
  std::vector<std::string> opened_;
};

}  // namespace corvane::shell::test
