// corvane-cli run as a program against a fake home: through pipes (standard
// input /dev/null, so never a terminal) and on a pseudo-terminal.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <tuple>

#include <gtest/gtest.h>

#include "core/stores.hpp"
#include "support/access_time.hpp"
#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"
#include "support/waste_layout.hpp"
#include "tools/cli_format.hpp"

extern char** environ;

namespace corvane {
namespace {

using test::CliRun;
using test::read_all;
using test::run_cli;
using test::Sandbox;
namespace fs = std::filesystem;
using json = nlohmann::json;

std::vector<char*> argv_of(std::string& program, std::vector<std::string>& args) {
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs corvane-cli on a pseudo-terminal of `columns` columns (all three
// streams); when the question "Proceed? [y/N] " appears, types `answer`.
// Returns everything the terminal showed, without carriage returns.
CliRun run_on_terminal(std::vector<std::string> args,
                       std::optional<std::string> answer = std::nullopt,
                       unsigned short columns = 200) {
  std::string program = CORVANE_CLI_PATH;
  auto argv = argv_of(program, args);
  struct winsize size {};
  size.ws_row = 50;
  size.ws_col = columns;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  CliRun run;
  std::string shown;
  bool answered = false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has closed its side
    shown.append(buffer, static_cast<std::size_t>(n));
    if (answer && !answered && shown.find("Proceed? [y/N] ") != std::string::npos) {
      const std::string line = *answer + "\n";
      if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot type the answer");
      answered = true;
    }
  }
  ::close(master);
  run.status = wait_for(pid);
  std::erase(shown, '\r');
  run.out = std::move(shown);
  return run;
}

bool present(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The cells of a table line: the text between runs of two or more spaces.
std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> cells;
  static const std::regex gap(" {2,}");
  for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it)
    if (!it->str().empty()) cells.push_back(it->str());
  return cells;
}

std::string strip_escapes(const std::string& text) {
  static const std::regex csi("\x1b\\[[0-9;]*[A-Za-z]");
  return std::regex_replace(text, csi, "");
}

constexpr std::int64_t kDay = 86'400;
const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD, what JSON shows for a non-UTF-8 byte
const std::string kBetaId = "custom-beta" + kReplacement + "-2000000";

// A fake home with three custom-folder models: alpha (3 MB, 3 days old),
// beta whose name is not UTF-8 (2 MB, 40 days) and gamma (1.5 MB, 1 day).
struct Home {
  Sandbox s;
  fs::path models, alpha, beta, gamma, dest;
  Home() {
    s.set_env("NO_COLOR", std::nullopt);
    s.set_env("TERM", "xterm");
    models = s.custom_folder("models");
    const std::int64_t now = std::time(nullptr);
    alpha = s.sparse("models/alpha.gguf", 3'000'000);
    beta = s.sparse("models/beta\xff.gguf", 2'000'000);
    gamma = s.sparse("models/gamma.gguf", 1'500'000);
    test::set_mtime(alpha, now - 3 * kDay);
    test::set_mtime(beta, now - 40 * kDay);
    test::set_mtime(gamma, now - 1 * kDay);
    dest = s.dir("other-drive");
  }
  fs::path trash_files() const { return s.path(".local/share/Trash/files"); }
};

// One run of the table: the arguments ({home}, {dest}, {beta} and {entry}
// are filled in), the exit status, texts its outputs must hold, and what must
// then be true of the home. `entry` takes the trash entry id it prints.
struct Step {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out_has = {};
  std::vector<std::string> err_has = {};
  std::function<void(const Home&, const CliRun&)> check = nullptr;
  bool takes_entry = false;
};

TEST(CliTest, SubcommandsOverAFakeHome) {
  Home h;
  const std::string alpha_id = "custom-alpha-3000000";
  const std::string gamma_id = "custom-gamma-1500000";
  const std::string report = (h.s.home() / "report.md").string();
  const std::string beta_shown = h.models.string() + "/beta\\xff.gguf";

  const std::vector<Step> steps = {
      // Usage errors: status 2, nothing touched.
      {{}, 2, {}, {"Usage: corvane-cli SUBCOMMAND"}},
      {{"bogus"}, 2, {}, {"corvane-cli: unknown subcommand 'bogus'", "Try 'corvane-cli --help'."}},
      {{"--bogus"}, 2, {}, {"unknown option --bogus"}},
      {{"scan", "--sort", "weight"},
       2,
       {},
       {"unknown sort key 'weight'", "Try 'corvane-cli scan --help'."}},
      {{"scan", "--source", "nowhere"}, 2, {}, {"unknown source 'nowhere'"}},
      {{"scan", "--json", "--tsv"}, 2, {}, {"--json, --ids and --tsv cannot be combined"}},
      {{"scan", "--source", "envs,nowhere"}, 2, {}, {"unknown source 'nowhere'"}},
      {{"scan", "--bogus"}, 2, {}, {"unknown option --bogus"}},
      {{"scan", "--sort"}, 2, {}, {"option --sort needs a value (KEY[:asc|:desc])"}},
      {{"scan", "--json=yes"}, 2, {}, {"option --json takes no value"}},
      {{"trash"}, 2, {}, {"trash needs at least one operand"}},
      {{"restore"}, 2, {}, {"restore needs at least one operand"}},
      {{"trash-list", "extra"}, 2, {}, {"too many operands for trash-list: extra"}},
      {{"move", alpha_id}, 2, {}, {"move needs the destination: --to DIR"}},
      {{"trash", alpha_id},
       1,
       {"Moving 1 model (2.9M) to the trash:\n"},
       {"trash asks before acting; standard input is not a terminal, so pass --yes"},
       [](const Home& h, const CliRun&) { EXPECT_TRUE(present(h.alpha)); }},
      {{"empty"},
       0,
       {"The trash holds nothing that Corvane put there.\n"}},  // nothing to ask about

      // Help and version.
      {{"--version"}, 0, {"corvane-cli 0.3.0\n"}},
      {{"--help"}, 0, {"Usage: corvane-cli SUBCOMMAND", "  trash-list  ", "Exit status:"}},
      {{"help", "move"},
       0,
       {"Usage: corvane-cli move --to DIR [--no-link] [--yes] [--dry-run] [--json] ID...\n"}},
      {{"scan", "--help"}, 0, {"Usage: corvane-cli scan [--loose]", "--sort KEY"}},
      {{"trash", "-h"},
       0,
       {"Usage: corvane-cli trash [--yes] [--dry-run] [--json] ID...", "Proceed? [y/N]",
        "-y, --yes", "--dry-run"}},
      {{"restore", "--help"}, 0, {"Usage: corvane-cli restore ENTRY..."}},
      {{"delete", "--help"},
       0,
       {"Usage: corvane-cli delete [--yes] [--dry-run] [--json] ENTRY..."}},
      {{"trash-list", "--help"}, 0, {"Usage: corvane-cli trash-list [--json]"}},
      {{"empty", "--help"}, 0, {"Usage: corvane-cli empty [--yes] [--dry-run] [--json]"}},
      {{"report", "--help"}, 0, {"Usage: corvane-cli report [--loose] [--force] [FILE]"}},

      // Commands that fail: status 1 and the command's own text.
      {{"trash", "--yes", "custom-nothing-1"},
       1,
       {},
       {"corvane-cli: Model was not found in the latest scan: custom-nothing-1"}},
      {{"move", "--to", "{home}/no-such-folder", "--yes", alpha_id},
       1,
       {},
       {"corvane-cli: Cannot access destination folder: "},
       [](const Home& h, const CliRun&) { EXPECT_TRUE(present(h.alpha)); }},
      {{"move", "--to", "{home}/models/alpha.gguf", "--yes", alpha_id},
       1,
       {},
       {"Destination must be a folder"}},
      {{"restore", "no-such-entry"}, 1, {}, {"corvane-cli: no-such-entry: "}},
      {{"trash-list"}, 0, {"The trash holds nothing that Corvane put there.\n"}},
      {{"empty", "--yes"}, 0, {"The trash holds nothing that Corvane put there.\n"}},

      // The table: one row per model, biggest first, then totals per source.
      {{"scan"},
       0,
       {},
       {},
       [&](const Home& h, const CliRun& r) {
         const auto lines = lines_of(r.out);
         ASSERT_EQ(lines.size(), 8u) << r.out;
         using Cells = std::vector<std::string>;
         EXPECT_EQ(cells_of(lines[0]), (Cells{"ID", "NAME", "SOURCE", "SIZE", "ON DISK",
                                              "RECLAIMABLE", "AGE", "LAST USED", "PATH"}));
         // The files are sparse: what they take on disk is what du counts.
         const auto disk = [](const fs::path& p) {
           return cli::human_size(test::allocated_bytes(p));
         };
         // Each file was last read when it was written. A name that is not
         // UTF-8 is escaped as its path is.
         EXPECT_EQ(cells_of(lines[1]),
                   (Cells{alpha_id, "alpha.gguf", "Custom", "2.9M", disk(h.alpha), "2.9M", "3d",
                          "3 days ago", h.alpha.string()}));
         EXPECT_EQ(cells_of(lines[2]),
                   (Cells{kBetaId, "beta\\xff.gguf", "Custom", "2.0M", disk(h.beta), "2.0M", "5w",
                          "5 weeks ago", beta_shown}));
         EXPECT_EQ(cells_of(lines[3]),
                   (Cells{gamma_id, "gamma.gguf", "Custom", "1.5M", disk(h.gamma), "1.5M", "1d",
                          "1 day ago", h.gamma.string()}));
         EXPECT_EQ(lines[4], "");
         EXPECT_EQ(cells_of(lines[5]),
                   (Cells{"SOURCE", "MODELS", "SIZE", "ON DISK", "RECLAIMABLE"}));
         const std::string all_disk =
             cli::human_size(test::allocated_bytes(h.alpha) + test::allocated_bytes(h.beta) +
                             test::allocated_bytes(h.gamma));
         EXPECT_EQ(cells_of(lines[6]), (Cells{"Custom", "3", "6.2M", all_disk, "6.2M"}));
         EXPECT_EQ(cells_of(lines[7]), (Cells{"Total", "3", "6.2M", all_disk, "6.2M"}));
         EXPECT_EQ(r.out.find('\x1b'), std::string::npos);  // no colour into a file
         EXPECT_EQ(r.err, "");                              // no progress either
       }},
      {{"scan", "--json"},
       0,
       {},
       {},
       [](const Home&, const CliRun& r) {
         EXPECT_EQ(r.out, test::run_cmd("scan_all", R"({"includeLoose":false})").out + "\n");
       }},
      {{"scan", "--sort", "age"},
       0,
       {},
       {},
       [&](const Home&, const CliRun& r) {
         EXPECT_EQ(cells_of(lines_of(r.out)[1]).front(), kBetaId);
       }},
      {{"scan", "--sort", "name", "--source", "custom"},
       0,
       {},
       {},
       [&](const Home&, const CliRun& r) {
         EXPECT_EQ(cells_of(lines_of(r.out)[3]).front(), gamma_id);
       }},
      {{"scan", "--source", "ollama"}, 0, {"No models found.\n"}},

      // The report, never over an existing file without --force.
      {{"report", report},
       0,
       {"Report written to " + report + "\n"},
       {},
       [](const Home& h, const CliRun&) {
         const std::string text = read_all(h.s.home() / "report.md");
         EXPECT_TRUE(text.starts_with("# Corvane model report\n")) << text;
         EXPECT_NE(text.find("| Custom | 3 | 6.2M | 6.2M |\n"), std::string::npos) << text;
         EXPECT_NE(text.find("| alpha.gguf | Custom | 2.9M | 3d | " + h.alpha.string() + " |\n"),
                   std::string::npos)
             << text;
         EXPECT_NE(text.find("/beta\\\\xff.gguf |\n"), std::string::npos) << text;
       }},
      {{"report", report}, 1, {}, {"report.md already exists; use --force to replace it"}},
      {{"report", "--force", report}, 0, {"Report written to "}},
      {{"report"}, 0, {"# Corvane model report\n", "| gamma.gguf | Custom | 1.5M | 1d | "}},

      // The file whose name is not UTF-8 goes to the trash under its exact name and comes back.
      {{"trash", "--yes", "{beta}"},
       0,
       {"Moved 1 model (1 path) to the trash.\n", "Undo with: corvane-cli restore "},
       {},
       [](const Home& h, const CliRun&) {
         EXPECT_FALSE(present(h.beta));
         EXPECT_TRUE(present(h.trash_files() / "beta\xff.gguf"));
         EXPECT_TRUE(present(h.alpha));
       },
       true},
      {{"trash-list"},
       0,
       {"{entry}", "beta" + kReplacement + ".gguf", "Custom", "2.0M", beta_shown}},
      {{"trash-list", "--json"},
       0,
       {},
       {},
       [](const Home&, const CliRun& r) {
         EXPECT_EQ(r.out, test::run_cmd("scan_trash").out + "\n");
       }},
      {{"restore", "{entry}"},
       0,
       {"Restored {entry}\n"},
       {},
       [](const Home& h, const CliRun&) {
         EXPECT_TRUE(present(h.beta));
         EXPECT_FALSE(present(h.trash_files() / "beta\xff.gguf"));
       }},
      {{"restore", "{entry}"}, 1, {}, {"corvane-cli: {entry}: "}},

      // Moved to another folder, with a link left behind.
      {{"move", "--to", "{dest}", "--yes", alpha_id},
       0,
       {"Moved to {dest}/alpha.gguf\n", "Link left at " + h.alpha.string() + "\n"},
       {},
       [](const Home& h, const CliRun& r) {
         // The other folder is on the same disk: nothing was freed there.
         EXPECT_EQ(r.out.find("Freed"), std::string::npos) << r.out;
         EXPECT_TRUE(test::is_link(h.alpha));
         EXPECT_EQ(fs::read_symlink(h.alpha), h.dest / "alpha.gguf");
         EXPECT_EQ(fs::file_size(h.dest / "alpha.gguf"), 3'000'000u);
       }},

      // Deleted for good, one entry and then all of them.
      {{"trash", "--yes", "{beta}"}, 0, {"Moved 1 model"}, {}, nullptr, true},
      {{"delete", "--yes", "{entry}"},
       0,
       {"Deleted {entry}\n"},
       {},
       [](const Home& h, const CliRun&) {
         EXPECT_FALSE(present(h.beta));
         EXPECT_FALSE(present(h.trash_files() / "beta\xff.gguf"));
       }},
      {{"trash", "--yes", gamma_id}, 0, {"Moved 1 model"}, {}, nullptr, true},
      {{"empty", "--yes"},
       0,
       {"Deleted {entry}\n"},
       {},
       [](const Home& h, const CliRun&) {
         EXPECT_FALSE(present(h.gamma));
         EXPECT_FALSE(present(h.trash_files() / "gamma.gguf"));
       }},
      {{"trash-list"}, 0, {"The trash holds nothing that Corvane put there.\n"}},
  };

  std::string entry;
  auto fill = [&](std::string text) {
    const std::pair<std::string, std::string> fields[] = {{"{home}", h.s.home().string()},
                                                          {"{dest}", h.dest.string()},
                                                          {"{beta}", kBetaId},
                                                          {"{entry}", entry}};
    for (const auto& [key, value] : fields)
      for (auto at = text.find(key); at != std::string::npos;
           at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
  };
  for (const auto& step : steps) {
    std::vector<std::string> args;
    for (const auto& a : step.args) args.push_back(fill(a));
    std::string shown;
    for (const auto& a : args) shown += " " + a;
    SCOPED_TRACE("corvane-cli" + shown);
    const CliRun r = run_cli(h.s, args);
    EXPECT_EQ(r.status, step.status) << r.out << r.err;
    for (const auto& text : step.out_has)
      EXPECT_NE(r.out.find(fill(text)), std::string::npos) << r.out;
    for (const auto& text : step.err_has)
      EXPECT_NE(r.err.find(fill(text)), std::string::npos) << r.err;
    if (step.check) step.check(h, r);
    if (step.takes_entry) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Trash entry: (\\S+)\n"))) << r.out;
      entry = m[1];
    }
  }
}

// LAST USED, --sort used and --unused-for follow the files' access times;
// a model whose last use is unknown is never called unused.
TEST(CliTest, LastUsedSortsAndFiltersByTheFilesAccessTimes) {
  Home h;
  const std::int64_t now = std::time(nullptr);
  test::set_atime(h.alpha, now - 400 * kDay);
  test::set_atime(h.beta, now - 100 * kDay);
  const std::string alpha_id = "custom-alpha-3000000";
  auto ids = [](const CliRun& r) {
    std::vector<std::string> out;
    const auto lines = lines_of(r.out);
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i)
      out.push_back(cells_of(lines[i]).front());
    return out;
  };
  using Ids = std::vector<std::string>;
  const CliRun by_use = run_cli(h.s, {"scan", "--sort", "used"});
  EXPECT_EQ(by_use.status, 0) << by_use.err;
  EXPECT_EQ(ids(by_use), (Ids{alpha_id, kBetaId, "custom-gamma-1500000"}));
  EXPECT_EQ(cells_of(lines_of(by_use.out)[1])[7], "13 months ago");
  EXPECT_EQ(cells_of(lines_of(by_use.out)[2])[7], "3 months ago");

  struct Case {
    const char* age;
    Ids listed;
  };
  for (const Case& c : {Case{"90d", {alpha_id, kBetaId}}, Case{"6m", {alpha_id}},
                        Case{"13w", {alpha_id, kBetaId}}, Case{"1y", {alpha_id}}, Case{"2y", {}}}) {
    const CliRun r = run_cli(h.s, {"scan", "--unused-for", c.age});
    EXPECT_EQ(r.status, 0) << c.age << r.err;
    if (c.listed.empty()) {
      EXPECT_EQ(r.out, "No models found.\n") << c.age;
    } else {
      EXPECT_EQ(ids(r), c.listed) << c.age;
    }
  }
  for (const char* bad : {"90", "d", "1.5y", "90 d", "12x", "y1"}) {
    const CliRun r = run_cli(h.s, {"scan", "--unused-for", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("invalid length of time '" + std::string(bad) + "'"), std::string::npos)
        << r.err;
  }
  const CliRun json_too = run_cli(h.s, {"scan", "--json", "--unused-for", "1y"});
  EXPECT_EQ(json_too.status, 0) << json_too.err;
  EXPECT_EQ(json::parse(json_too.out).at("models").size(), 1u) << json_too.out;
  const CliRun as_json = run_cli(h.s, {"scan", "--json"});
  std::size_t alpha_records = 0;
  const json answer = json::parse(as_json.out);
  for (const auto& m : answer.at("models")) {
    if (m.at("id") != alpha_id) continue;
    ++alpha_records;
    EXPECT_EQ(m.at("lastUsed"), now - 400 * kDay);
  }
  EXPECT_EQ(alpha_records, 1u) << as_json.out;
}

// The question on a terminal: only "y" or "yes" goes ahead; anything else
// changes nothing and exits 1. --yes never asks.
// --source takes every store of the store table by its CLI name, and both its
// help and the error for a source it does not know list every one of them.
TEST(CliTest, SourceTakesEveryStoreAndNamesThemAll) {
  test::Sandbox sb;
  for (const StoreInfo& s : kStores) {
    const auto run = test::run_cli(sb, {"scan", "--source", std::string(s.cli_name)});
    EXPECT_EQ(run.status, 0) << s.cli_name << ": " << run.err;
  }
  const auto unknown = test::run_cli(sb, {"scan", "--source", "nowhere"});
  EXPECT_EQ(unknown.status, 2);
  const auto help = test::run_cli(sb, {"scan", "--help"});
  EXPECT_EQ(help.status, 0);
  // Help is wrapped to the terminal's width; its words are what count.
  const std::string help_text = std::regex_replace(help.out, std::regex("\\s+"), " ");
  for (const StoreInfo& s : kStores) {
    const std::string name(s.cli_name);
    EXPECT_NE(unknown.err.find(" " + name), std::string::npos) << name << ": " << unknown.err;
    EXPECT_NE(help_text.find(" " + name), std::string::npos) << name << ": " << help.out;
  }
}

// --source takes several stores separated by commas: the environments and
// the caches together, and nothing of the other stores.
TEST(CliTest, SourceTakesSeveralStores) {
  test::Sandbox sb;
  sb.file("ComfyUI/venv/lib/python3.11/site-packages/torch/__init__.py", std::string(5000, 't'));
  sb.file(".cache/pip/http-v2/a/1.body", std::string(5000, 'p'));
  sb.file(".lmstudio/models/org/repo/m.gguf", std::string(2'000'000, 'g'));
  const auto run = test::run_cli(sb, {"scan", "--source", "envs,caches"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("ComfyUI environment"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("pip cache"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("m.gguf"), std::string::npos) << run.out;
}

// LM Studio's session cache goes to the trash as a record of its own; its
// settings and conversations beside it are no record and stay where they are.
TEST(CliTest, TrashingLmStudiosSessionCacheLeavesItsSettingsAndConversations) {
  test::Sandbox sb;
  sb.file(".cache/lm-studio/.session_cache/chat-1.bin", std::string(50'000, 's'));
  const fs::path settings = sb.file(".cache/lm-studio/settings.json", "{\"theme\": \"dark\"}");
  const fs::path chat =
      sb.file(".cache/lm-studio/conversations/1.conversation.json", "{\"messages\": []}");
  const auto listed = test::run_cli(sb, {"scan", "--source", "caches"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("cache-lmstudio-sessions"), std::string::npos) << listed.out;
  const auto trashed = test::run_cli(sb, {"trash", "--yes", "cache-lmstudio-sessions"});
  ASSERT_EQ(trashed.status, 0) << trashed.err;
  EXPECT_FALSE(fs::exists(sb.path(".cache/lm-studio/.session_cache")));
  EXPECT_EQ(read_all(settings), "{\"theme\": \"dark\"}");
  EXPECT_EQ(read_all(chat), "{\"messages\": []}");
}

TEST(CliTest, AsksOnATerminal) {
  const struct {
    const char* subcommand;
    std::optional<std::string> answer;  // nothing: run with --yes
    int status;
    bool acted;
  } cases[] = {
      {"trash", "n", 1, false},         {"trash", "", 1, false},         {"trash", "yes", 0, true},
      {"trash", std::nullopt, 0, true}, {"delete", "no", 1, false},      {"delete", "y", 0, true},
      {"empty", "N", 1, false},         {"empty", "Y", 0, true},         {"move", "x", 1, false},
      {"move", "y", 0, true},           {"move", std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.subcommand) + " answered " + c.answer.value_or("(--yes)"));
    Home h;
    const std::string alpha_id = "custom-alpha-3000000";
    std::string entry;
    const std::string sub = c.subcommand;
    if (sub == "delete" || sub == "empty") {
      const CliRun trashed = run_cli(h.s, {"trash", "--yes", alpha_id});
      std::smatch m;
      ASSERT_TRUE(std::regex_search(trashed.out, m, std::regex("Trash entry: (\\S+)\n")))
          << trashed.out;
      entry = m[1];
    }
    std::vector<std::string> args{sub};
    if (!c.answer) args.push_back("--yes");
    if (sub == "trash") args.push_back(alpha_id);
    if (sub == "delete") args.push_back(entry);
    if (sub == "move") args.insert(args.end(), {"--to", h.dest.string(), alpha_id});

    const CliRun r = run_on_terminal(args, c.answer);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out.find("Proceed? [y/N] ") != std::string::npos, c.answer.has_value()) << r.out;
    const char* plan = sub == "trash" ? "Moving 1 model (2.9M) to the trash:\n  alpha.gguf  2.9M  "
                       : sub == "move"
                           ? "Moving 1 model (2.9M) to "
                           : "Deleting 1 trash entry (2.9M) for good; this cannot be undone:\n";
    if (c.answer) {
      EXPECT_NE(r.out.find(plan), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("Nothing was changed.\n") != std::string::npos, !c.acted) << r.out;

    const bool trash_empty = test::run_cmd("scan_trash").out == "[]";
    if (sub == "trash") {
      EXPECT_EQ(!present(h.alpha), c.acted);
    } else if (sub == "move") {
      EXPECT_EQ(test::is_link(h.alpha), c.acted);
    } else {
      EXPECT_EQ(trash_empty, c.acted);
    }
  }
}

// On a terminal: bold titles unless NO_COLOR is set, progress on standard
// error, and the table cut to the terminal's width.
TEST(CliTest, TerminalOutput) {
  const struct {
    std::optional<std::string> no_color;
    bool colour;
  } cases[] = {{std::nullopt, true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("NO_COLOR=" + c.no_color.value_or("(unset)"));
    Home h;
    h.s.set_env("NO_COLOR", c.no_color);
    const unsigned short width = 120;
    const CliRun r = run_on_terminal({"scan"}, std::nullopt, width);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("\x1b[1mID  ") != std::string::npos, c.colour) << r.out;
    std::string plain = strip_escapes(r.out);
    const auto progress = plain.find("Scanning...");
    ASSERT_NE(progress, std::string::npos) << plain;
    plain.erase(progress, std::string_view("Scanning...").size());
    EXPECT_NE(plain.find("\xe2\x80\xa6"), std::string::npos) << plain;  // a path was cut
    for (const auto& line : lines_of(plain)) {
      std::size_t columns = 0;
      for (const unsigned char ch : line) columns += (ch & 0xc0) != 0x80;
      EXPECT_LE(columns, width) << line;
    }
    // The widest columns give up width first: the paths here, not the ids.
    EXPECT_NE(plain.find("\ncustom-alpha-3000000  "), std::string::npos) << plain;
  }
}

// TERM=dumb: the terminal cannot take a line back, so nothing but plain
// text reaches it: no progress line drawn over, no bold titles.
TEST(CliTest, NoEscapeSequencesOnADumbTerminal) {
  Home h;
  h.s.set_env("TERM", "dumb");
  for (const char* name : {"a", "b"}) {
    const fs::path p = h.s.file(".lmstudio/models/pub/" + std::string(name) + "/m.gguf",
                                test::content_of_size(4096, 'm'));
    fs::resize_file(p, 50'000'000);
  }
  for (const auto& args : {std::vector<std::string>{"scan"},
                           {"duplicates"},
                           {"trash-list"},
                           {"trash", "--dry-run", "custom-alpha-3000000"}}) {
    SCOPED_TRACE(args.front());
    const CliRun r = run_on_terminal(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Scanning..."), std::string::npos) << r.out;
  }
}

// prune over a fake home whose stores waste space: it frees what
// find_store_waste promised, and --json prints the command's own answer.
TEST(CliTest, PruneFreesWhatTheFindPromised) {
  std::vector<std::string> all_ids;
  json direct;
  {
    Sandbox s;
    test::WasteLayout w(s);
    const json found =
        json::parse(test::run_cmd("find_store_waste", R"({"includeLoose":false})").out);
    for (const auto& item : found.at("items")) all_ids.push_back(item.at("id"));
    ASSERT_EQ(all_ids.size(), 5u) << found;
    const json args = {{"itemIds", all_ids}, {"includeLoose", false}};
    direct = json::parse(test::run_cmd("prune_store_waste", args.dump()).out);
  }
  {
    Sandbox s;
    test::WasteLayout w(s);
    auto stores = [&] { return test::allocated_bytes(w.repo) + test::allocated_bytes(w.ollama); };
    const std::uint64_t before = stores();
    const json found =
        json::parse(test::run_cmd("find_store_waste", R"({"includeLoose":false})").out);
    std::uint64_t promised = 0;
    for (const auto& item : found.at("items"))
      promised += item.at("diskBytes").get<std::uint64_t>();

    CliRun r = run_cli(s, {"prune"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("prune asks before acting; standard input is not a terminal"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find(all_ids.front()), std::string::npos) << r.out;  // the list came first
    EXPECT_NE(r.out.find("old revision"), std::string::npos) << r.out;
    EXPECT_EQ(stores(), before);

    r = run_cli(s, {"prune", "--yes", "waste:made-up"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("corvane-cli: waste:made-up: Not found in a fresh scan"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(stores(), before);

    r = run_cli(s, {"prune", "--yes"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& id : all_ids) EXPECT_NE(r.out.find("Pruned " + id + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("Trash entries: "), std::string::npos) << r.out;  // one per store
    EXPECT_NE(r.out.find("Undo with: corvane-cli restore "), std::string::npos) << r.out;
    EXPECT_EQ(before - stores(), promised);

    r = run_cli(s, {"prune", "--yes"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No waste found in the stores.\n");
  }
  {
    Sandbox s;
    test::WasteLayout w(s);
    const CliRun r = run_cli(s, {"prune", "--yes", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    json answer = json::parse(r.out);
    // Entry ids carry the time they were made; everything else is the same.
    EXPECT_EQ(answer.at("entryIds").size(), direct.at("entryIds").size());
    answer.erase("entryIds");
    json expected = direct;
    expected.erase("entryIds");
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(r.out.find("ITEM"), std::string::npos);  // nothing but the answer
  }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// What the fake home holds, outside Corvane's own folder: each name with its
// inode, size, link count and change time. A step that changed nothing on
// disk leaves it as it was.
std::map<std::string, std::tuple<ino_t, off_t, nlink_t, std::int64_t>> disk_of(const Sandbox& s) {
  std::map<std::string, std::tuple<ino_t, off_t, nlink_t, std::int64_t>> out;
  const fs::path own = s.path(".corvane");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(s.home(), ec); !ec && it != decltype(it)();
       it.increment(ec)) {
    if (it->path() == own) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().native()] = {st.st_ino, st.st_size, st.st_nlink,
                                st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  }
  return out;
}

// Every subcommand that changes files prints its plan first: --dry-run
// prints it (as JSON with --json, with what it frees on disk), changes
// nothing and exits 0; without --yes and without a terminal the plan is
// printed, nothing changes and the status is 1.
TEST(CliPlans, DryRunAndUnaskedRunsChangeNothing) {
  Home h;
  test::WasteLayout waste(h.s);
  // One model file held twice by LM Studio, for duplicates --link.
  for (const char* name : {"a", "b"}) {
    const fs::path p = h.s.file(".lmstudio/models/pub/" + std::string(name) + "/m.gguf",
                                test::content_of_size(4096, 'm'));
    fs::resize_file(p, 50'000'000);
  }
  const std::string alpha_id = "custom-alpha-3000000";
  const CliRun trashed = run_cli(h.s, {"trash", "--yes", "custom-gamma-1500000"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(trashed.out, m, std::regex("Trash entry: (\\S+)\n")))
      << trashed.out << trashed.err;
  const std::string entry = m[1];
  const auto before = disk_of(h.s);

  struct Case {
    std::vector<std::string> args;
    std::string plan;    // the plan's text holds this
    const char* action;  // its JSON's "action" (nullptr: the window's own plan)
  };
  const Case cases[] = {
      {{"trash", alpha_id}, "Moving 1 model (2.9M) to the trash:\n  alpha.gguf  2.9M  ", "trash"},
      {{"delete", entry}, "Deleting 1 trash entry (1.5M) for good", "delete"},
      {{"empty"}, "Deleting 1 trash entry (1.5M) for good", "empty"},
      {{"move", "--to", h.dest.native(), alpha_id},
       "Moving 1 model (2.9M) to " + h.dest.native(),
       "move"},
      {{"prune"}, "Pruning 5 items (", "prune"},
      {{"duplicates", "--link"}, "Linking the copies of 1 group (", "link"},
      {{"tidy", "--free", "1K", "--trash"}, "Moving 1 model (", nullptr},
  };
  for (const auto& c : cases) {
    for (const bool dry : {true, false}) {
      for (const bool as_json : {false, true}) {
        std::vector<std::string> args = c.args;
        if (dry) args.push_back("--dry-run");
        if (as_json) args.push_back("--json");
        std::string spelled;
        for (const auto& a : args) spelled += " " + a;
        SCOPED_TRACE("corvane-cli" + spelled);
        const CliRun r = run_cli(h.s, args);
        EXPECT_EQ(r.status, dry ? 0 : 1) << r.out << r.err;
        if (as_json) {
          const json plan = json::parse(r.out, nullptr, false);
          ASSERT_FALSE(plan.is_discarded()) << r.out;
          EXPECT_TRUE(plan.at("freesBytes").is_number_unsigned()) << r.out;
          if (c.action) {
            EXPECT_EQ(plan.value("action", ""), c.action) << r.out;
          } else {
            EXPECT_EQ(plan.at("items").size(), 1u) << r.out;
          }
        } else {
          EXPECT_NE(r.out.find(c.plan), std::string::npos) << r.out;
        }
        EXPECT_EQ(
            r.err.find("asks before acting; standard input is not a terminal") != std::string::npos,
            !dry)
            << r.err;
        EXPECT_EQ(disk_of(h.s), before);
      }
    }
  }
  // What the plans said they free: the model's blocks on disk, and the
  // waste's blocks as find_store_waste counts them.
  const json trash_plan = json::parse(run_cli(h.s, {"trash", "--dry-run", "--json", alpha_id}).out);
  EXPECT_EQ(trash_plan.at("freesBytes"), test::allocated_bytes(h.alpha));
  EXPECT_EQ(trash_plan.at("models")[0].at("id"), alpha_id);
  const json found =
      json::parse(test::run_cmd("find_store_waste", R"({"includeLoose":false})").out);
  std::uint64_t waste_bytes = 0;
  for (const auto& item : found.at("items"))
    waste_bytes += item.at("diskBytes").get<std::uint64_t>();
  const json prune_plan = json::parse(run_cli(h.s, {"prune", "--dry-run", "--json"}).out);
  EXPECT_EQ(prune_plan.at("freesBytes"), waste_bytes);
  EXPECT_EQ(prune_plan.at("items"), found.at("items"));
  // --dry-run wins over --yes.
  EXPECT_EQ(run_cli(h.s, {"trash", "--dry-run", "--yes", alpha_id}).status, 0);
  EXPECT_EQ(disk_of(h.s), before);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The ids of a table's rows, down to the blank line before the totals.
std::vector<std::string> table_ids(const CliRun& r) {
  std::vector<std::string> out;
  const auto lines = lines_of(r.out);
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i)
    out.push_back(cells_of(lines[i]).front());
  return out;
}

// scan's filters, orders, limit and forms, each alone and together: every
// form lists the same models in the same order.
TEST(CliScanOptions, FiltersSortsAndFormsCombine) {
  Home h;
  // A file that is not sparse: the most on disk, the least in size.
  const fs::path delta = h.s.file("models/delta.gguf", test::content_of_size(1'100'000, 'd'));
  test::set_mtime(delta, std::time(nullptr) - 10 * kDay);
  const std::string a = "custom-alpha-3000000", b = kBetaId, g = "custom-gamma-1500000",
                    d = "custom-delta-1100000";
  using Ids = std::vector<std::string>;
  const struct {
    std::vector<std::string> args;
    Ids ids;
  } cases[] = {
      {{}, {a, b, g, d}},
      {{"--min-size", "2M"}, {a}},
      {{"--min-size", "1.5M"}, {a, b}},
      {{"--min-size", "1100000"}, {a, b, g, d}},
      {{"--min-size", "1100001"}, {a, b, g}},
      {{"--min-size", "1K"}, {a, b, g, d}},
      {{"--older-than", "30d"}, {b}},
      {{"--older-than", "2d"}, {a, b, d}},
      {{"--older-than", "12h"}, {a, b, g, d}},
      {{"--older-than", "1y"}, {}},
      {{"--sort", "size:asc"}, {d, g, b, a}},
      {{"--sort", "disk"}, {d, a, b, g}},
      {{"--sort", "name"}, {a, b, d, g}},
      {{"--sort", "name:desc"}, {g, d, b, a}},
      {{"--sort", "age"}, {b, d, a, g}},
      {{"--sort", "age:asc"}, {g, a, d, b}},
      {{"--limit", "2"}, {a, b}},
      {{"--limit", "9"}, {a, b, g, d}},
      {{"--older-than", "2d", "--sort", "name:desc", "--limit", "2"}, {d, b}},
      {{"--source", "custom", "--min-size", "1.2M", "--sort", "age"}, {b, a, g}},
      {{"--source", "ollama"}, {}},
  };
  const std::string full_text = run_cli(h.s, {"scan", "--json"}).out;
  const nlohmann::ordered_json full = nlohmann::ordered_json::parse(full_text);
  for (const auto& c : cases) {
    std::string spelled;
    for (const auto& arg : c.args) spelled += " " + arg;
    SCOPED_TRACE("scan" + spelled);
    auto with = [&](std::vector<std::string> form) {
      std::vector<std::string> args{"scan"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), form.begin(), form.end());
      const CliRun r = run_cli(h.s, args);
      EXPECT_EQ(r.status, 0) << r.err;
      return r;
    };
    const CliRun table = with({});
    if (c.ids.empty()) {
      EXPECT_EQ(table.out, "No models found.\n");
    } else {
      EXPECT_EQ(table_ids(table), c.ids) << table.out;
    }
    EXPECT_EQ(lines_of(with({"-q"}).out), c.ids);
    EXPECT_EQ(lines_of(with({"--ids"}).out), c.ids);

    const auto tsv = lines_of(with({"--tsv"}).out);
    ASSERT_EQ(tsv.size(), c.ids.size() + 1);
    EXPECT_EQ(tsv[0],
              "id\tname\tsource\tsizeBytes\tdiskBytes\treclaimableBytes\tlastModified\tlastUsed\t"
              "path");
    for (std::size_t i = 0; i < c.ids.size(); ++i)
      EXPECT_TRUE(tsv[i + 1].starts_with(c.ids[i] + "\t")) << tsv[i + 1];

    // The JSON: the scan's answer in the same shape, with only these records
    // and a summary that adds up over them.
    const CliRun as_json = with({"--json"});
    if (c.args.empty()) {
      EXPECT_EQ(as_json.out, full_text);
      continue;
    }
    const auto answer = nlohmann::ordered_json::parse(as_json.out);
    std::vector<std::string> keys, full_keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    for (const auto& [key, value] : full.items()) full_keys.push_back(key);
    EXPECT_EQ(keys, full_keys);
    Ids ids;
    std::uint64_t reclaimable = 0, disk = 0;
    for (const auto& m : answer.at("models")) {
      ids.push_back(m.at("id"));
      reclaimable += m.at("reclaimableBytes").get<std::uint64_t>();
      disk += m.at("diskBytes").get<std::uint64_t>();
      // Each record as the whole scan has it.
      for (const auto& f : full.at("models"))
        if (f.at("id") == m.at("id")) {
          EXPECT_EQ(f, m);
        }
    }
    EXPECT_EQ(ids, c.ids);
    const auto& summary = answer.at("summary");
    std::vector<std::string> summary_keys, full_summary_keys;
    for (const auto& [key, value] : summary.items()) summary_keys.push_back(key);
    for (const auto& [key, value] : full.at("summary").items()) full_summary_keys.push_back(key);
    EXPECT_EQ(summary_keys, full_summary_keys);
    EXPECT_EQ(summary.at("totalBytes"), reclaimable);
    EXPECT_EQ(summary.at("totalDiskBytes"), disk);
    EXPECT_EQ(summary.at("customBytes"), reclaimable);  // all of them are custom-folder models
    EXPECT_EQ(summary.at("ollamaBytes"), 0u);
    EXPECT_EQ(answer.at("errors"), full.at("errors"));
  }

  // TSV gives the exact bytes of names and paths, sizes in bytes and times
  // in seconds.
  const auto tsv = lines_of(run_cli(h.s, {"scan", "--tsv", "--older-than", "30d"}).out);
  ASSERT_EQ(tsv.size(), 2u);
  const std::string expected_start = kBetaId + "\tbeta\xff.gguf\tCustom\t2000000\t" +
                                     std::to_string(test::allocated_bytes(h.beta)) + "\t2000000\t";
  EXPECT_TRUE(tsv[1].starts_with(expected_start)) << tsv[1];
  EXPECT_TRUE(tsv[1].ends_with("\t" + h.beta.native())) << tsv[1];
}

// Bad values are usage errors: status 2, a message naming the value, and
// nothing scanned.
TEST(CliScanOptions, BadValuesAreUsageErrors) {
  Home h;
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--min-size", "0"}, "invalid size '0' for --min-size"},
      {{"--min-size", "1X"}, "invalid size '1X' for --min-size"},
      {{"--min-size", "-1G"}, "invalid size '-1G' for --min-size"},
      {{"--older-than", "5"}, "invalid length of time '5' for --older-than"},
      {{"--older-than", "1.5y"}, "invalid length of time '1.5y' for --older-than"},
      {{"--unused-for", "3s"}, "invalid length of time '3s' for --unused-for"},
      {{"--limit", "0"}, "invalid count '0' for --limit"},
      {{"--limit", "-3"}, "invalid count '-3' for --limit"},
      {{"--limit", "ten"}, "invalid count 'ten' for --limit"},
      {{"--sort", "weight"}, "unknown sort key 'weight'"},
      {{"--sort", "size:up"}, "unknown sort direction 'up' in 'size:up'"},
      {{"--sort", "size:"}, "unknown sort direction '' in 'size:'"},
      {{"--json", "-q"}, "--json, --ids and --tsv cannot be combined"},
      {{"--ids", "--tsv"}, "--json, --ids and --tsv cannot be combined"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"scan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun r = run_cli(h.s, args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Try 'corvane-cli scan --help'."), std::string::npos) << r.err;
  }
}

// On a narrow terminal a long id gives up width as NAME and PATH do, so
// that neither is squeezed to nothing.
TEST(CliScanOptions, LongIdsAreShortenedOnATerminal) {
  Home h;
  const std::string long_name(80, 'x');
  h.s.sparse("models/" + long_name + ".gguf", 1'000'000);
  for (const unsigned short width : {80, 120}) {
    SCOPED_TRACE(width);
    const CliRun r = run_on_terminal({"scan"}, std::nullopt, width);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string plain = strip_escapes(r.out);
    // At 80 columns nine columns cannot fit, whatever gives up width.
    if (width >= 120)
      for (const auto& line : lines_of(plain)) {
        std::size_t columns = 0;
        for (const unsigned char ch : line) columns += (ch & 0xc0) != 0x80;
        EXPECT_LE(columns, width) << line;
      }
    // The long model's row: its id cut in the middle, its name at the end.
    std::string row;
    for (const auto& line : lines_of(plain))
      if (cells_of(line).size() > 1 && cells_of(line)[1].starts_with("xxx")) row = line;
    ASSERT_FALSE(row.empty()) << plain;
    const auto cells = cells_of(row);
    EXPECT_NE(cells[0].find("\xe2\x80\xa6"), std::string::npos) << row;
    EXPECT_TRUE(cells[0].ends_with("0000")) << row;
    EXPECT_TRUE(cells[1].ends_with("\xe2\x80\xa6")) << row;
    if (width >= 120) {
      EXPECT_TRUE(cells[0].starts_with("custom-xx")) << row;
      EXPECT_GE(cells[1].size(), 12u) << row;  // NAME keeps a fair share
    }
  }
}

}  // namespace
}  // namespace corvane
