/*
 * Builds the folder of fake launchers. The constructor creates a bin folder and a log folder under
 * the sandbox and makes bin the only PATH entry. Each setup method then writes a shell script that
 * first logs its arguments and then runs its body. The query methods read those logs back, and a
 * launcher counts as having run once its .args file exists.
 */
#include "commands/fake_launchers.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::test {

FakeLaunchers::FakeLaunchers(Sandbox& sandbox)
    : bin_(sandbox.root() / "fake-bin"), log_(sandbox.root() / "fake-log") {
  fs::create_directories(bin_);
  fs::create_directories(log_);
  sandbox.set_env("PATH", bin_.string());
}

// Arguments go one per line into a .tmp file that is then moved to .args, so a reader polling for
// .args never sees a half-written list. mv is called by absolute path because PATH holds only the
// fake bin.
void FakeLaunchers::write_script(const std::string& name, const std::string& body) {
  const fs::path script = bin_ / name;
  std::ofstream out(script, std::ios::binary);
  out << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (log_ / name).string()
      << ".tmp'\n"
      << "/bin/mv '" << (log_ / name).string() << ".tmp' '" << (log_ / name).string() << ".args'\n"
      << body;
  out.close();
  ::chmod(script.c_str(), 0755);
}

void FakeLaunchers::exits(const std::string& name, int status) {
  write_script(name, "exit " + std::to_string(status) + "\n");
}

void FakeLaunchers::keeps_running(const std::string& name) {
  // exec replaces the shell, so the launcher process itself stays alive for three seconds.
  write_script(name, "exec /bin/sleep 3\n");
}

void FakeLaunchers::records_streams(const std::string& name) {
  const std::string out = (log_ / name).string() + ".streams";
  // Read first, then write: a redirection would change what is read.
  write_script(name,
               "s0=$(/bin/readlink /proc/$$/fd/0); s1=$(/bin/readlink /proc/$$/fd/1); "
               "s2=$(/bin/readlink /proc/$$/fd/2)\n"
               "printf '%s\\n' \"$s0\" \"$s1\" \"$s2\" > '" +
                   out + "'\nexit 0\n");
}

std::optional<std::vector<std::string>> FakeLaunchers::args_of(const std::string& name) const {
  std::ifstream in(log_ / (name + ".args"), std::ios::binary);
  // No .args file means the script never got as far as the rename.
  if (!in) return std::nullopt;
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

std::optional<std::vector<std::string>> FakeLaunchers::wait_for_args(
    const std::string& name) const {
  // Polls every 20 ms for up to 20 seconds, for launchers still running when the caller has
  // already returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto args = args_of(name)) return args;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::vector<std::string> FakeLaunchers::streams_of(const std::string& name) const {
  // Yields an empty list when the file is missing, since the stream then reads nothing.
  std::ifstream in(log_ / (name + ".streams"), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool FakeLaunchers::any_ran() const {
  // An .args file from any launcher counts; leftover .tmp files do not.
  for (const auto& entry : fs::directory_iterator(log_))
    if (entry.path().extension() == ".args") return true;
  return false;
}

}  // namespace corvane::test
