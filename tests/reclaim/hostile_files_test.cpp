/*
 * Plants a FIFO, a link to /dev/zero or a sparse file one byte over a size limit where a reader of
 * the program expects a file of its own or of another program, then checks that the reader returns
 * rather than blocking or reading forever. Each case pairs a path below the sandbox home with a
 * Reader that turns what it saw into text, plus an optional error text that must follow the path
 * in that text. The parameterised test plants the file and runs the reader in a child process
 * under a watchdog, so a hung reader fails its own case instead of the suite.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/app_files.hpp"
#include "core/custom_paths.hpp"
#include "core/scan.hpp"
#include "core/user_folders.hpp"
#include "reclaim/trash_log.hpp"
#include "reclaim/trash_service.hpp"
#include "scanners/scanners.hpp"
#include "support/child.hpp"
#include "support/folders.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::run_in_child;
using test::Sandbox;
namespace fs = std::filesystem;

// What is put where a file of another program or of our own is read.
enum class Hostile { Fifo, DevZeroLink, TooLarge };

void plant(const Sandbox& s, const fs::path& path, Hostile kind, std::uint64_t limit) {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Hostile::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Hostile::DevZeroLink: fs::create_symlink("/dev/zero", path); break;
    // A sparse file of limit + 1 bytes: for the 1 MiB limit that is 1,048,577 bytes, one past what
    // the reader accepts, with no content written.
    case Hostile::TooLarge: s.sparse(fs::relative(path, s.home()).native(), limit + 1); break;
  }
}

// Each returns the error texts its reader gave (joined), after returning at all.
using Reader = std::function<std::string(const Sandbox&)>;

// Each error on its own line, so an expected text is found by a plain substring search whatever
// order the errors come in.
std::string joined(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) out += e + "\n";
  return out;
}

// One row of the table; limit matters only for TooLarge and is 0 in the other rows.
struct HostileCase {
  const char* name;
  const char* path;  // below the home
  Hostile kind;
  std::uint64_t limit;
  Reader read;
  const char* expected;  // in the reader's texts, after the path; "" when it only must return
};

// Follows links, so a link to /dev/zero is opened through and refused as not a regular file rather
// than as a link.
const Reader kReadSmallFile = [](const Sandbox& s) -> std::string {
  auto text = read_small_file(AT_FDCWD, s.path("config.json"), {.follow_links = true});
  return text ? "read" : text.error().message;
};
// Without follow_links the same planted link is refused as a link, which is how the program's own
// files are read.
const Reader kReadSmallFileNoFollow = [](const Sandbox& s) -> std::string {
  auto text = read_small_file(AT_FDCWD, s.path("config.json"));
  return text ? "read" : text.error().message;
};
// Reads with the log's larger limit, which the LargeLogIsNotRead case expects to be 64 MiB.
const Reader kReadLog = [](const Sandbox& s) -> std::string {
  auto text =
      read_small_file(AT_FDCWD, s.path(".corvane/trash_log.json"), {.max_bytes = kLogFileLimit});
  return text ? "read" : text.error().message;
};
const Reader kOllamaScan = [](const Sandbox& s) {
  return joined(scan_ollama(test::sandbox_folders(s)).errors);
};
const Reader kComfyScan = [](const Sandbox& s) {
  return joined(scan_comfyui(test::sandbox_folders(s)).errors);
};
const Reader kLmStudioScan = [](const Sandbox& s) {
  return joined(scan_lmstudio(test::sandbox_folders(s)).errors);
};
// Ignores what user_folders finds: only that it returns counts, so this reader always gives an
// empty text.
const Reader kUserDirs = [](const Sandbox&) {
  (void)user_folders();
  return std::string();
};
const Reader kCustomPaths = [](const Sandbox&) {
  return load_custom_paths().empty() ? std::string() : "paths were read";
};
const Reader kRestoreLog = [](const Sandbox&) {
  // An error is fine: what counts is that the reader returns.
  auto entries = TrashLog::read();
  return entries && !entries->empty() ? "entries were read" : std::string();
};
const Reader kTrashInfo = [](const Sandbox&) {
  return trash::list_items().empty() ? std::string() : "an item was listed";
};
const Reader kPartialHash = [](const Sandbox& s) {
  return partial_hash(s.path("model.gguf")) ? "hashed" : std::string();
};

constexpr std::uint64_t kMiB = 1 << 20;
constexpr const char* kManifest = ".ollama/models/manifests/registry.ollama.ai/library/m/latest";

// The expected text comes right after the full planted path; in the manifest cases the scanner's
// text adds ": latest", the tag's file name, after that path.
const HostileCase kCases[] = {
    {"FifoIsNotRead", "config.json", Hostile::Fifo, 0, kReadSmallFile,
     " is not a regular file; not read"},
    {"DeviceLinkIsNotRead", "config.json", Hostile::DevZeroLink, 0, kReadSmallFile,
     " is not a regular file; not read"},
    {"LinkIsNotFollowedInOwnFiles", "config.json", Hostile::DevZeroLink, 0, kReadSmallFileNoFollow,
     " is a link; not read"},
    {"LargeConfigIsNotRead", "config.json", Hostile::TooLarge, kMiB, kReadSmallFile,
     " is larger than 1 MiB; not read"},
    {"LargeLogIsNotRead", ".corvane/trash_log.json", Hostile::TooLarge, 64 * kMiB, kReadLog,
     " is larger than 64 MiB; not read"},
    {"FifoManifest", kManifest, Hostile::Fifo, 0, kOllamaScan, ""},
    // A manifest that is a link is read through it (a moved tag); a device
    // there is refused, not read.
    {"DeviceLinkManifest", kManifest, Hostile::DevZeroLink, 0, kOllamaScan,
     ": latest is not a regular file; not read"},
    {"LargeManifest", kManifest, Hostile::TooLarge, kMiB, kOllamaScan,
     ": latest is larger than 1 MiB; not read"},
    {"FifoComfyConfig", "ComfyUI/extra_model_paths.yaml", Hostile::Fifo, 0, kComfyScan, ""},
    {"DeviceLinkComfyConfig", "ComfyUI/extra_model_paths.yaml", Hostile::DevZeroLink, 0, kComfyScan,
     ""},
    {"FifoLmStudioSettings", ".lmstudio/settings.json", Hostile::Fifo, 0, kLmStudioScan, ""},
    {"DeviceLinkUserDirs", ".config/user-dirs.dirs", Hostile::DevZeroLink, 0, kUserDirs, ""},
    {"FifoUserDirs", ".config/user-dirs.dirs", Hostile::Fifo, 0, kUserDirs, ""},
    {"FifoCustomPaths", ".corvane/custom_paths.json", Hostile::Fifo, 0, kCustomPaths, ""},
    {"DeviceLinkCustomPaths", ".corvane/custom_paths.json", Hostile::DevZeroLink, 0, kCustomPaths,
     ""},
    {"FifoRestoreLog", ".corvane/trash_log.json", Hostile::Fifo, 0, kRestoreLog, ""},
    {"DeviceLinkRestoreLog", ".corvane/trash_log.json", Hostile::DevZeroLink, 0, kRestoreLog, ""},
    {"FifoTrashInfo", ".local/share/Trash/info/m.trashinfo", Hostile::Fifo, 0, kTrashInfo, ""},
    {"FifoModelIsNotHashed", "model.gguf", Hostile::Fifo, 0, kPartialHash, ""},
    {"DeviceLinkModelIsNotHashed", "model.gguf", Hostile::DevZeroLink, 0, kPartialHash, ""},
};

class HostileFiles : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, ReadersReturnWithAnErrorText) {
  const HostileCase& c = GetParam();
  Sandbox s;
  s.dir(".local/share/Trash/files");
  const fs::path path = s.path(c.path);
  plant(s, path, c.kind, c.limit);
  // No timing: the child either returns or is stopped by its watchdog.
  CORVANE_EXPECT_CHILD(run_in_child([&]() -> std::string {
    const std::string texts = c.read(s);
    // With no expected text, the reader's own texts become the child's result, so such a reader
    // must give an empty text to pass, as kUserDirs always does.
    if (!*c.expected) return texts;
    const std::string expected = path.native() + c.expected;
    if (texts.find(expected) == std::string::npos)
      return "\"" + expected + "\" not in \"" + texts + "\"";
    return {};
  }));
}

// Each case's name becomes its test name, so names must stay unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Readers, HostileFiles, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
