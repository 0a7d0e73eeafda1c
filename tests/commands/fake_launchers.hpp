#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace corvane::test {

// A folder of stand-in launcher programs that is the whole PATH while it
// lives, so no real browser or file manager is ever started. Each fake
// records the arguments it was given.
class FakeLaunchers {
 public:
  explicit FakeLaunchers(Sandbox& sandbox);

  // A launcher that records its arguments and exits with `status`.
  void exits(const std::string& name, int status);
  // A launcher that records its arguments and keeps running for a while.
  void keeps_running(const std::string& name);
  // A launcher that also records where its standard streams point.
  void records_streams(const std::string& name);

  // The arguments a launcher was started with, or nothing if it never ran.
  std::optional<std::vector<std::string>> args_of(const std::string& name) const;
  // Waits (up to a generous limit) until the launcher has recorded its arguments.
  std::optional<std::vector<std::string>> wait_for_args(const std::string& name) const;
  std::vector<std::string> streams_of(const std::string& name) const;
  bool any_ran() const;

 private:
  void write_script(const std::string& name, const std::string& body);
  fs::path bin_;
  fs::path log_;
};

}  // namespace corvane::test
