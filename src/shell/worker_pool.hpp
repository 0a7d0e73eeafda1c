#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/registry.hpp"

namespace corvane::shell {

// The threads background commands run on. Commands may block for a long
// time (a scan, a copy, a dialog), so a new thread is started whenever a task
// arrives and no worker is idle, up to a limit; beyond it tasks wait in order.
class WorkerPool final : public BackgroundRunner {
 public:
  explicit WorkerPool(std::size_t max_threads = 64);
  // Runs every task already handed in, then joins the threads.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void spawn(std::function<void()> task) override;

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace corvane::shell
