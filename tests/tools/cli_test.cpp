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
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/stores.hpp"
#include "support/access_time.hpp"
#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"
#include "support/waste_layout.hpp"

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
      {{"scan", "--source", "envs,nowhere"}, 2, {}, {"unknown source 'nowhere'"}},
      {{"scan", "--json", "--sort", "age"},
       2,
       {},
       {"--json cannot be combined with --source or --sort"}},
      {{"scan", "--bogus"}, 2, {}, {"unknown option --bogus"}},
      {{"scan", "--sort"}, 2, {}, {"option --sort needs a value (KEY)"}},
      {{"scan", "--json=yes"}, 2, {}, {"option --json takes no value"}},
      {{"trash"}, 2, {}, {"trash needs at least one operand"}},
      {{"restore"}, 2, {}, {"restore needs at least one operand"}},
      {{"trash-list", "extra"}, 2, {}, {"too many operands for trash-list: extra"}},
      {{"move", alpha_id}, 2, {}, {"move needs the destination: --to DIR"}},
      {{"trash", alpha_id},
       2,
       {},
       {"trash asks before acting; standard input is not a terminal, so pass --yes"},
       [](const Home& h, const CliRun&) { EXPECT_TRUE(present(h.alpha)); }},
      {{"empty"},
       0,
       {"The trash holds nothing that Corvane put there.\n"}},  // nothing to ask about

      // Help and version.
      {{"--version"}, 0, {"corvane-cli 0.3.0\n"}},
      {{"--help"}, 0, {"Usage: corvane-cli SUBCOMMAND", "  trash-list  ", "Exit status:"}},
      {{"help", "move"}, 0, {"Usage: corvane-cli move --to DIR [--no-link] [--yes] ID...\n"}},
      {{"scan", "--help"}, 0, {"Usage: corvane-cli scan [--loose]", "--sort KEY"}},
      {{"trash", "-h"},
       0,
       {"Usage: corvane-cli trash [--yes] ID...", "Proceed? [y/N]", "-y, --yes"}},
      {{"restore", "--help"}, 0, {"Usage: corvane-cli restore ENTRY..."}},
      {{"delete", "--help"}, 0, {"Usage: corvane-cli delete [--yes] ENTRY..."}},
      {{"trash-list", "--help"}, 0, {"Usage: corvane-cli trash-list [--json]"}},
      {{"empty", "--help"}, 0, {"Usage: corvane-cli empty [--yes]"}},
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
         EXPECT_EQ(cells_of(lines[0]), (Cells{"ID", "NAME", "SOURCE", "SIZE", "RECLAIMABLE", "AGE",
                                              "LAST USED", "PATH"}));
         // Each file was last read when it was written.
         EXPECT_EQ(cells_of(lines[1]), (Cells{alpha_id, "alpha.gguf", "Custom", "2.9M", "2.9M",
                                              "3d", "3 days ago", h.alpha.string()}));
         EXPECT_EQ(cells_of(lines[2]), (Cells{kBetaId, "beta" + kReplacement + ".gguf", "Custom",
                                              "2.0M", "2.0M", "5w", "5 weeks ago", beta_shown}));
         EXPECT_EQ(cells_of(lines[3]), (Cells{gamma_id, "gamma.gguf", "Custom", "1.5M", "1.5M",
                                              "1d", "1 day ago", h.gamma.string()}));
         EXPECT_EQ(lines[4], "");
         EXPECT_EQ(cells_of(lines[5]), (Cells{"SOURCE", "MODELS", "SIZE", "RECLAIMABLE"}));
         EXPECT_EQ(cells_of(lines[6]), (Cells{"Custom", "3", "6.2M", "6.2M"}));
         EXPECT_EQ(cells_of(lines[7]), (Cells{"Total", "3", "6.2M", "6.2M"}));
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
  EXPECT_EQ(cells_of(lines_of(by_use.out)[1])[6], "13 months ago");
  EXPECT_EQ(cells_of(lines_of(by_use.out)[2])[6], "3 months ago");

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
  for (const char* bad : {"90", "d", "1.5y", "90 d", "12h", "y1"}) {
    const CliRun r = run_cli(h.s, {"scan", "--unused-for", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("invalid length of time '" + std::string(bad) + "'"), std::string::npos)
        << r.err;
  }
  const CliRun json_too = run_cli(h.s, {"scan", "--json", "--unused-for", "1y"});
  EXPECT_EQ(json_too.status, 2);
  EXPECT_NE(json_too.err.find("--json cannot be combined with --unused-for"), std::string::npos);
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
    const unsigned short width = 90;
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
    EXPECT_NE(plain.find("custom-alpha-3000000"), std::string::npos);  // ids are never cut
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
    EXPECT_EQ(r.status, 2) << r.out << r.err;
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
