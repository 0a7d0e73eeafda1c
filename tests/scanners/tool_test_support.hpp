#pragma once

// Fixtures for the tests of the other AI tools' scanners: folders whose tool
// servers and process table are the sandbox's, a folder made unreadable for
// the time of a test, and a second name for a file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/scan.hpp"
#include "scanners/scanners.hpp"

#include "core/user_folders.hpp"
#include "support/folders.hpp"
#include "support/local_port.hpp"
#include "support/sandbox.hpp"
#include "support/unprivileged_scan.hpp"

namespace corvane::test {

// The sandbox's folders with every tool server on a port that refuses
// connections and an empty process table, so nothing on the machine running
// the tests makes a record Risky.
struct ToolFolders {
  LocalPort closed{false};
  Folders folders;
  // From the sandbox's defaults, or from the environment as a scan reads it.
  explicit ToolFolders(const Sandbox& sb, bool from_environment = false)
      : folders(from_environment ? Folders::from_environment() : sandbox_folders(sb)) {
    folders.process_table = sb.root() / "proc";
    fs::create_directories(folders.process_table);
    for (auto& port : folders.tool_ports)
      if (port != 0) port = closed.port();
  }
  // Lists a running program in the sandbox's process table.
  void run_program(const Sandbox& sb, const std::string& pid, const std::string& name) const {
    sb.file((sb.root() / "proc" / pid / "comm").string(), name + "\n");
  }
};

// A scan by two scanners, the way the full scan merges and settles them.
inline ScanResult scan_two(const Folders& folders, ScannerFn first, ScannerFn second) {
  const Scanner scanners[] = {{"first", first}, {"second", second}};
  return run_scan_with(folders, scanners, nullptr, false);
}

// Takes every permission from a folder until it goes out of scope; a scan
// run by scan_without_file_capabilities then cannot read it, as root too.
class DeniedFolder {
 public:
  explicit DeniedFolder(fs::path folder) : folder_(std::move(folder)) {
    ::chmod(folder_.c_str(), 0);
  }
  ~DeniedFolder() { ::chmod(folder_.c_str(), 0755); }
  DeniedFolder(const DeniedFolder&) = delete;
  DeniedFolder& operator=(const DeniedFolder&) = delete;

 private:
  fs::path folder_;
};

// A second name for a file, creating missing folders; returns it.
inline fs::path hard_link(const fs::path& file, const fs::path& name) {
  fs::create_directories(name.parent_path());
  fs::create_hard_link(file, name);
  return name;
}

}  // namespace corvane::test
