// corvane-cli duplicates over a fake home holding one model file twice.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"

extern char** environ;

namespace corvane {
namespace {

using test::CliRun;
using test::run_cli;
using test::Sandbox;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Returns the inode of `p` so the test can tell whether two paths are hard links of one file; if
// stat fails, a failure is recorded and 0 comes back from the zeroed struct.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

// A file of the usual unit size (50,000,000 bytes) whose first block only
// takes disk space: cheap, yet linking frees something.
fs::path mostly_sparse(const Sandbox& s, std::string_view relative) {
  // Only these 4096 written bytes take blocks; resize_file then extends the file to 50,000,000
  // bytes with a hole, so the two copies look large yet cost little disk.
  const fs::path p = s.file(relative, test::content_of_size(4096, 'm'));
  fs::resize_file(p, 50'000'000);
  return p;
}

TEST(CliDuplicates, ListsThenLinksWithYes) {
  Sandbox s;
  const fs::path a = mostly_sparse(s, ".lmstudio/models/pub/a/a.gguf");
  const fs::path b = mostly_sparse(s, ".lmstudio/models/pub/b/b.gguf");

  CliRun r = run_cli(s, {"duplicates"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 copies"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("keep  LM Studio"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(b.native()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Linking the copies would free "), std::string::npos) << r.out;

  // The --json output must be exactly what the find_duplicates command returns with loose files
  // left out, so both paths read one answer.
  r = run_cli(s, {"duplicates", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(json::parse(r.out),
            json::parse(test::run_cmd("find_duplicates", R"({"includeLoose":false})").out));

  // With no terminal on standard input and no --yes, --link refuses with status 1, and the files
  // keep separate inodes.
  r = run_cli(s, {"duplicates", "--link"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("duplicates asks before acting; standard input is not a terminal"),
            std::string::npos)
      << r.err;
  EXPECT_NE(inode_of(a), inode_of(b));

  // With --yes the copy at `b` is replaced by a link, so its path appears after "Linked".
  r = run_cli(s, {"duplicates", "--link", "--yes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Linked " + b.native() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Freed "), std::string::npos) << r.out;

  // A second run finds both paths already on one inode and has nothing left to link.
  r = run_cli(s, {"duplicates", "--link", "--yes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("already linked"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Nothing to link.\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace corvane
