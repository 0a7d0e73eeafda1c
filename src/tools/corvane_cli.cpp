// corvane-cli: Corvane in a terminal. Every subcommand runs commands of the
// same table as the window (through a CommandSession without a desktop) and
// shows their answers for people; see cli_help.cpp for the subcommands.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop.hpp"
#include "commands/last_scan.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "core/app_files.hpp"
#include "core/product.hpp"
#include "core/stores.hpp"
#include "core/text.hpp"
#include "core/user_folders.hpp"
#include "reclaim/link_duplicates.hpp"
#include "reclaim/move_external.hpp"
#include "reclaim/trash_log.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "scanners/scanners.hpp"
#include "tools/cli_format.hpp"
#include "tools/cli_help.hpp"
#include "tools/cli_notify.hpp"
#include "tools/cli_report.hpp"

namespace {

using namespace corvane::cli;
using json = nlohmann::json;
// Key order kept: what corvane-cli writes as JSON reads in a fixed order.
using ojson = nlohmann::ordered_json;

// What the three standard streams are connected to.
struct Streams {
  bool in_tty = false;
  bool out_tty = false;
  bool err_tty = false;
  // Whether to write bold escape codes, as decided by use_color from the stream being a terminal,
  // NO_COLOR and TERM.
  bool out_color = false;
  bool err_color = false;
  // Standard error is a terminal that can move its cursor back over a line
  // (TERM is not "dumb"): progress is shown there, and only there.
  bool err_progress = false;
  std::optional<std::size_t> out_width;  // only when stdout is a terminal
  std::optional<std::size_t> err_width;

  // Reads the three descriptors and the environment once at start. The rest of the program
  // consults these fields instead of checking again, so a terminal resized mid-run keeps the width
  // found here.
  static Streams detect() {
    Streams s;
    s.in_tty = ::isatty(STDIN_FILENO) == 1;
    s.out_tty = ::isatty(STDOUT_FILENO) == 1;
    s.err_tty = ::isatty(STDERR_FILENO) == 1;
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    s.out_color = use_color(s.out_tty, no_color, term);
    s.err_color = use_color(s.err_tty, no_color, term);
    s.err_progress = shows_progress(s.err_tty, term);
    if (s.out_tty) s.out_width = width_of(STDOUT_FILENO);
    if (s.err_tty) s.err_width = width_of(STDERR_FILENO);
    return s;
  }

 private:
  // Tries the kernel's window size first, then a COLUMNS value that is a whole positive number
  // with nothing after it, then 80. A COLUMNS of "120x" or "0" falls through to 80.
  static std::size_t width_of(int fd) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
      char* end = nullptr;
      const long value = std::strtol(columns, &end, 10);
      if (end != columns && *end == '\0' && value > 0) return static_cast<std::size_t>(value);
    }
    return 80;
  }
};

// Wraps the text in the bold and reset sequences when color is on, and returns it unchanged
// otherwise, so callers never test the flag themselves.
std::string bold(std::string_view text, bool color) {
  return color ? "\x1b[1m" + std::string(text) + "\x1b[0m" : std::string(text);
}

// plural(1, "model", "models") gives "1 model" and plural(0, ...) gives "0 models": only exactly
// one takes the singular.
std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A usage error: its message, and the subcommand whose help to point to.
struct Usage {
  std::string message;
  // Null points the user to the tool's top-level help instead of a subcommand's.
  const SubcommandSpec* command = nullptr;
};

// The result of parse for one subcommand: options keyed by long name however they were spelled,
// and operands in the order given.
struct Parsed {
  const SubcommandSpec* command = nullptr;
  std::map<std::string, std::string> values;  // long option name -> value ("" for flags)
  std::map<std::string, std::vector<std::string>> repeated;  // every value given, in order
  std::vector<std::string> operands;

  // A flag is present with an empty value, so has tells a flag that was given from an absent one.
  // value returns null when the option is absent, and otherwise a pointer into the map that is
  // valid while this Parsed lives.
  bool has(const char* name) const { return values.contains(name); }
  const std::string* value(const char* name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

// Walks the arguments once, left to right, so options and operands may be mixed. A later value for
// the same option replaces the earlier one in values, while repeated keeps every one. Operand
// counts are checked only when --help is absent, so "trash --help" works without operands.
std::expected<Parsed, Usage> parse(const SubcommandSpec& command, std::vector<std::string> args) {
  Parsed parsed;
  parsed.command = &command;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and everything after "--" are kept as operands, never parsed as options.
    if (options_done || arg == "-" || !arg.starts_with('-')) {
      parsed.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // Both "--name value" and "--name=value", and "-y" or grouped "-yh".
    auto take = [&](const OptionSpec& option, std::optional<std::string> inline_value,
                    const std::string& spelled) -> std::optional<Usage> {
      // A flag records an empty value and is not added to repeated. Giving it a value, as in
      // --yes=1, is a usage error.
      if (!option.value) {
        if (inline_value) return Usage{"option " + spelled + " takes no value", &command};
        parsed.values[option.long_name] = "";
        return std::nullopt;
      }
      if (inline_value) {
        parsed.values[option.long_name] = *inline_value;
      } else if (i + 1 < args.size()) {
        parsed.values[option.long_name] = args[++i];
      } else {
        return Usage{"option " + spelled + " needs a value (" + option.value + ")", &command};
      }
      // Only value-taking options reach this line, so repeated holds values in command-line order:
      // --home /a --home /b gives {"/a", "/b"}.
      parsed.repeated[option.long_name].push_back(parsed.values[option.long_name]);
      return std::nullopt;
    };
    if (arg.starts_with("--")) {
      // For "--to=/mnt", equals is 4 and the name is substr(2, 2), which is "to". Without '=', the
      // rest of the argument is the name. Only the first '=' splits, so a value may contain more
      // of them.
      const auto equals = arg.find('=');
      const std::string name =
          arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const OptionSpec* option = find_long_option(command, name);
      if (!option) return std::unexpected(Usage{"unknown option --" + name, &command});
      std::optional<std::string> inline_value;
      if (equals != std::string::npos) inline_value = arg.substr(equals + 1);
      if (auto error = take(*option, inline_value, "--" + name)) return std::unexpected(*error);
      continue;
    }
    // Short options are read one letter at a time, so "-yh" is -y and then -h. If a letter x takes
    // a value, "-xfoo" gives it "foo", and "-yx foo" takes the next argument.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const OptionSpec* option = find_short_option(command, arg[k]);
      if (!option)
        return std::unexpected(Usage{"unknown option -" + std::string(1, arg[k]), &command});
      std::optional<std::string> inline_value;
      if (option->value && k + 1 < arg.size()) inline_value = arg.substr(k + 1);
      if (auto error = take(*option, inline_value, "-" + std::string(1, arg[k])))
        return std::unexpected(*error);
      // A value-taking letter has consumed the rest of the argument, so the letter loop stops.
      if (option->value) break;
    }
  }
  // A max_operands below zero means there is no upper limit.
  const auto count = static_cast<int>(parsed.operands.size());
  if (!parsed.has("help")) {
    if (count < command.min_operands)
      return std::unexpected(
          Usage{std::string(command.name) + " needs " +
                    (command.min_operands == 1 ? "at least one operand" : "more operands"),
                &command});
    // Names the first extra operand: with a limit of 1 and the operands a and b, index 1 gives b.
    if (command.max_operands >= 0 && count > command.max_operands)
      return std::unexpected(
          Usage{"too many operands for " + std::string(command.name) + ": " +
                    escape_bytes(parsed.operands[static_cast<std::size_t>(command.max_operands)]),
                &command});
  }
  return parsed;
}

// Runs each task at once on the calling thread, so dispatch has delivered its answer by the time
// call reads it.
class InlineRunner final : public corvane::BackgroundRunner {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

// A line on standard error saying what is going on, while it goes on; only
// when standard error is a terminal that can take it back.
class Progress {
 public:
  // Prints the text with an ellipsis and no newline. The destructor moves the cursor to the line
  // start and erases the line, so it vanishes when the scoped call ends, on an early return or an
  // exception as well.
  Progress(const Streams& streams, std::string_view text) : shown_(streams.err_progress) {
    if (!shown_) return;
    // %.*s prints exactly text.size() bytes, since a string_view need not end in a null.
    std::fprintf(stderr, "%.*s...", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
  }
  ~Progress() {
    if (!shown_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }
  // A copy would erase the line a second time.
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  bool shown_;
};

// "Hashing 1.2G of 4.0G" on standard error while files are read, only when
// it is a terminal that can take it back; redrawn when the figure changes.
class HashingLine {
 public:
  // The token is made even when nothing is shown, so progress() always has a token to hand to the
  // command.
  explicit HashingLine(const Streams& streams) : shown_(streams.err_progress) {
    progress_ = std::make_shared<corvane::WorkToken>();
    if (!shown_) return;
    std::fputs("Scanning...", stderr);
    std::fflush(stderr);
    // The listener captures this, so the object must outlive every report through the token; each
    // caller keeps it alive across the whole call. A total of 0 shows "Scanning..."; otherwise the
    // line shows done and total as sizes.
    progress_->listen({[this](std::uint64_t done, std::uint64_t total) {
      std::string text = total == 0 ? std::string("Scanning...")
                                    : "Hashing " + human_size(done) + " of " + human_size(total);
      // Byte counts change far more often than their rounded text, so a report whose text matches
      // the last one draws nothing.
      if (text == last_) return;
      last_ = text;
      std::fprintf(stderr, "\r\x1b[K%s", text.c_str());
      std::fflush(stderr);
    }});
  }
  ~HashingLine() {
    if (!shown_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }
  HashingLine(const HashingLine&) = delete;
  HashingLine& operator=(const HashingLine&) = delete;
  // The token to pass to call, through which the command reports its progress.
  std::shared_ptr<const corvane::WorkToken> progress() const { return progress_; }

 private:
  bool shown_;
  std::string last_;
  std::shared_ptr<corvane::WorkToken> progress_;
};

// A scanned model with the exact bytes of its path.
struct ModelRow {
  // The model's JSON from the scan answer, as it was received.
  json record;
  std::string path;       // raw bytes
  std::string name;       // raw bytes
  std::size_t index = 0;  // its place in the scan's answer
};

// Holds one command session for the whole run. Every subcommand goes through call, so the commands
// of one run share the session's state, such as the records of the last scan that model_rows and
// resolve read after scan_all.
class Cli {
 public:
  // session_ is built from desktop_, so desktop_ must be declared, and thus constructed, before
  // session_; the member order below keeps that.
  Cli(Streams streams, Notifier notify)
      : streams_(streams), session_(desktop_), notify_(std::move(notify)) {}

  int run(const Parsed& p);

 private:
  struct Reply {
    json value;
    std::string text;  // the answer exactly as the command gave it
  };

  // Dispatches one command on this thread and captures its answer. On failure the error is the
  // answer's JSON string when it is one, else its raw text. On success both the parsed value and
  // the exact text are kept, so --json output can echo the text byte for byte.
  std::expected<Reply, std::string> call(
      const char* name, json args, std::shared_ptr<const corvane::WorkToken> progress = nullptr) {
    InlineRunner runner;
    corvane::Answer answer{false, ""};
    corvane::dispatch(
        name, std::move(args), session_.context(), runner,
        [&](corvane::Answer a) { answer = std::move(a); }, std::move(progress));
    // With exceptions turned off, malformed text gives a discarded value instead of throwing.
    json value = json::parse(answer.json, nullptr, false);
    if (!answer.ok)
      return std::unexpected(value.is_string() ? value.get<std::string>() : answer.json);
    return Reply{std::move(value), std::move(answer.json)};
  }

  // Writes the tool name and the message, with non-printable bytes escaped, to standard error and
  // returns the failure status, so callers can write return fail(...). Callers reporting several
  // failures call it and ignore the result.
  int fail(std::string_view message) const {
    std::cerr << bold(kToolName, streams_.err_color) << ": " << escape_bytes(message) << "\n";
    return kExitFailed;
  }

  // Returns the usage status, which is distinct from kExitFailed, and points to the subcommand's
  // help when one is known.
  static int usage(const Usage& u) {
    std::cerr << kToolName << ": " << u.message << "\n";
    if (u.command)
      std::cerr << "Try '" << kToolName << " " << u.command->name << " --help'.\n";
    else
      std::cerr << "Try '" << kToolName << " --help'.\n";
    return kExitUsage;
  }

  void print_table(const std::vector<Column>& columns,
                   const std::vector<std::vector<std::string>>& rows, std::ostream& out, bool color,
                   std::optional<std::size_t> width) const {
    // layout_table returns the header as its first line; only that line is made bold.
    auto lines = layout_table(columns, rows, width);
    for (std::size_t i = 0; i < lines.size(); ++i)
      out << (i == 0 ? bold(lines[i], color) : lines[i]) << "\n";
  }

  // The models of a scan with their exact path bytes, taken from the
  // session's records of that same scan.
  std::vector<ModelRow> model_rows(const json& scan) {
    // records may be null or belong to another scan. A record is used only when it sits at the
    // same index and has the same id; otherwise the answer's own path and name stand.
    auto records = session_.context().last_scan->records();
    std::vector<ModelRow> rows;
    const auto& models = scan.at("models");
    for (std::size_t i = 0; i < models.size(); ++i) {
      std::string path = models[i].value("primaryPath", "");
      std::string name = models[i].value("name", "");
      if (records && i < records->size() && (*records)[i].entry.id == models[i].value("id", "")) {
        path = (*records)[i].entry.primary_path;
        // The raw name is recovered only after the path has been replaced by the record's exact
        // bytes.
        name = raw_name((*records)[i].entry.name, path);
      }
      rows.push_back({models[i], std::move(path), std::move(name), i});
    }
    return rows;
  }

  // A record's name holds text, with U+FFFD for each byte that was not
  // UTF-8; a name taken from the end of its path (a file's or a folder's
  // name, "org/model") gets those bytes back from the path, so that NAME
  // escapes them as PATH does.
  static std::string raw_name(const std::string& name, const std::string& path) {
    // A name with no replacement character is taken as it is.
    if (name.find("\xef\xbf\xbd") == std::string::npos) return name;
    // Tries ever longer tails of the path, one component more each step: for /m/org/model it tests
    // model, then org/model, and stops when the next slash is the leading one at index 0. The
    // first tail whose decoded text equals the name wins.
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      const std::string_view tail = std::string_view(path).substr(slash + 1);
      if (corvane::path_text(tail) == name) return std::string(tail);
    }
    return name;
  }

  // Models named on the command line, as this run's scan has them.
  struct Chosen {
    std::vector<ModelRow> rows;
    std::vector<std::string> ids;  // their ids in this run's scan: what the commands take
    bool loose = false;            // the scan took in loose files
  };

  // The models the operands name, in their order, each once. An operand is
  // an id as the last listing showed it (kept in the data folder by scan; with
  // none kept, this run's scan is kept as the list), or else any path of a
  // model. Fails with the commands' own texts, and for an id whose model is
  // no longer the one listed.
  std::expected<Chosen, std::string> resolve(const std::vector<std::string>& operands) {
    // The list kept by the last scan subcommand. Ids are matched against it, so that an id keeps
    // meaning the model that listing showed.
    auto seen = corvane::load_kept_scan();
    // An operand that is a listed id is never taken as a path, even when a file of that name
    // exists in the current folder.
    const auto listed = [&](const std::string& id) {
      return seen && std::ranges::any_of(
                         *seen, [&](const corvane::KnownModel& k) { return k.entry.id == id; });
    };
    Chosen chosen;
    std::vector<std::optional<corvane::FileIdentity>> paths;  // for each operand named by path
    for (const auto& operand : operands) {
      struct stat st;
      // Anything that is not a listed id but exists on disk counts as a path. lstat makes a
      // symlink count as the link itself, and its identity, taken before the scan, is compared
      // with the scan's records below.
      if (!listed(operand) && ::lstat(operand.c_str(), &st) == 0) {
        paths.push_back(corvane::FileIdentity(st).file_only());
        chosen.loose = true;  // a path may be a loose file's
      } else {
        paths.emplace_back();
        // An id with the loose- prefix also asks the scan for loose files; any other operand
        // leaves the flag as it was.
        chosen.loose = chosen.loose || operand.starts_with("loose-");
      }
    }
    // The Progress line lives only inside the lambda, so it is erased as soon as the scan returns
    // and before any error is printed.
    std::expected<Reply, std::string> scan = [&] {
      Progress progress(streams_, "Scanning");
      return call("scan_all", {{"includeLoose", chosen.loose}});
    }();
    if (!scan) return std::unexpected(scan.error());
    const auto rows = model_rows(scan->value);
    // Read right after the scan, from the same session, so these records belong to the scan just
    // run.
    const auto records = session_.context().last_scan->records();
    if (!records) return std::unexpected(std::string("The scan kept no records"));
    // With no kept list, this scan becomes the list and is saved. A failed save is ignored: the
    // ids still resolve against it in memory for this run.
    if (!seen) {
      seen = *records;
      (void)corvane::save_kept_scan(*seen);
    }
    // The current entries, for match_seen to compare the listed models with what is on disk now.
    std::vector<corvane::ModelEntry> now;
    now.reserve(records->size());
    for (const auto& r : *records) now.push_back(r.entry);

    for (std::size_t i = 0; i < operands.size(); ++i) {
      std::string id;
      if (paths[i]) {
        // The model holding that file or folder; the one whose main path it is first.
        for (const auto& r : *records)
          for (std::size_t k = 0; k < r.identities.size(); ++k)
            if (r.identities[k] == paths[i] &&
                (id.empty() || r.entry.all_paths[k] == r.entry.primary_path))
              id = r.entry.id;
        if (id.empty())
          return std::unexpected("Model was not found in the latest scan: " + operands[i]);
      } else {
        // match_seen gets one operand at a time, so its error names that operand; the first
        // match's id is used.
        auto matched = corvane::match_seen(*seen, {operands[i]}, now);
        if (!matched) return std::unexpected(matched.error().message);
        id = matched->front().id;
      }
      // An operand naming a model already chosen, by id or by another of its paths, is dropped, so
      // each model keeps the place where it was first named.
      if (std::ranges::find(chosen.ids, id) != chosen.ids.end()) continue;
      auto row = std::ranges::find_if(
          rows, [&](const ModelRow& r) { return r.record.value("id", "") == id; });
      // An id that matched the kept list but whose model this scan does not list fails here.
      if (row == rows.end())
        return std::unexpected("Model was not found in the latest scan: " + id);
      chosen.rows.push_back(*row);
      chosen.ids.push_back(std::move(id));
    }
    return chosen;
  }

  // A destructive step's plan: the lines a person reads (the heading first)
  // and its JSON form for --json: what would be done and what it frees on disk.
  struct Plan {
    std::vector<std::string> lines;
    ojson value;
  };

  // Prints a plan where its subcommand's answer goes: as JSON with --json.
  static void print_plan(const Parsed& p, const Plan& plan) {
    if (p.has("json")) {
      // Compact JSON on one line. The replace handler substitutes invalid UTF-8 instead of
      // throwing, since paths may hold any bytes.
      std::cout << plan.value.dump(-1, ' ', false, ojson::error_handler_t::replace) << "\n";
      return;
    }
    for (const auto& line : plan.lines) std::cout << line << "\n";
  }

  // What becomes of a destructive step before it acts: nothing to stop it
  // (--yes, or "y" typed at the question on a terminal, with the plan shown
  // above it), or the exit status it stops with. --dry-run prints the plan
  // and stops with 0; without a terminal to ask on, the plan is printed and
  // the step stops with 1, since what was asked for was not done.
  std::optional<int> settle(const Parsed& p, const Plan& plan) const {
    // --dry-run wins over --yes, so the two together only print the plan. --yes acts without
    // printing anything first. The plan goes to standard output only when nobody is asked; when
    // someone is asked, ask prints it to standard error.
    if (p.has("dry-run")) {
      print_plan(p, plan);
      return kExitOk;
    }
    if (p.has("yes")) return std::nullopt;
    if (!streams_.in_tty) {
      print_plan(p, plan);
      return not_asked(p);
    }
    // A refusal is a failure, since what was asked for was not done.
    if (ask(plan.lines)) return std::nullopt;
    return kExitFailed;
  }

  // Without a terminal to ask on, a destructive step without --yes stops.
  static int not_asked(const Parsed& p) {
    std::cerr << kToolName << ": " << p.command->name
              << " asks before acting; standard input is not a terminal, so pass --yes to act "
                 "without asking (or --dry-run to only see the plan)\n";
    return kExitFailed;
  }

  // The plan on standard error, then "Proceed? [y/N]": whether "y" or "yes"
  // was typed.
  static bool ask(const std::vector<std::string>& lines) {
    for (const auto& line : lines) std::cerr << line << "\n";
    std::cerr << "Proceed? [y/N] " << std::flush;
    std::string answer;
    // At end of input a newline is written so the next shell prompt starts on its own line; the
    // empty answer then counts as no.
    if (!std::getline(std::cin, answer)) std::cerr << "\n";
    // Lowercased byte by byte, so Y and YES are accepted too. Spaces are not trimmed, so " y"
    // counts as no.
    for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (answer == "y" || answer == "yes") return true;
    std::cerr << "Nothing was changed.\n";
    return false;
  }

  // The JSON of models a plan takes: their records' figures and paths.
  static ojson models_json(const std::vector<ModelRow>& rows) {
    // A figure missing from a record defaults to 0 and missing paths to an empty array. The paths
    // are converted to ordered JSON to match the rest of the plan.
    ojson items = ojson::array();
    for (const auto& r : rows)
      items.push_back(ojson{{"id", r.record.value("id", "")},
                            {"name", r.record.value("name", "")},
                            {"source", r.record.value("source", "")},
                            {"sizeBytes", r.record.value("sizeBytes", 0ULL)},
                            {"reclaimableBytes", r.record.value("reclaimableBytes", 0ULL)},
                            {"diskBytes", r.record.value("diskBytes", 0ULL)},
                            {"paths", ojson(r.record.value("allPaths", json::array()))}});
    return items;
  }

  // Builds the heading plus an indented NAME, SIZE and PATH table. Index 0, the table's own header
  // line, is dropped so the rows follow the heading directly.
  std::vector<std::string> model_plan(const std::string& heading,
                                      const std::vector<ModelRow>& rows) const {
    std::vector<std::string> plan{heading};
    std::vector<std::vector<std::string>> cells;
    for (const auto& r : rows)
      cells.push_back({escape_bytes(r.record.value("name", "")),
                       human_size(r.record.value("sizeBytes", 0ULL)), escape_bytes(r.path)});
    auto lines = layout_table({{"NAME", Align::Left, Cut::End},
                               {"SIZE", Align::Right},
                               {"PATH", Align::Left, Cut::Middle}},
                              cells, plan_width());
    for (std::size_t i = 1; i < lines.size(); ++i) plan.push_back("  " + lines[i]);
    return plan;
  }

  // The width of a plan's rows, which are indented by two columns: that of
  // standard error, above the question, or of standard output, where a plan
  // not asked about goes.
  std::optional<std::size_t> plan_width() const {
    const auto width = plan_on_output_ ? streams_.out_width : streams_.err_width;
    if (!width) return std::nullopt;
    // Two columns go to the indent. A width below 4 is raised to 4 first so the subtraction cannot
    // wrap: 3 gives 2, and 100 gives 98.
    return std::max<std::size_t>(*width, 4) - 2;
  }

  int scan(const Parsed& p);
  int trash(const Parsed& p);
  int restore(const Parsed& p);
  int remove(const Parsed& p, std::vector<std::string> ids,
             std::optional<std::vector<corvane::TrashEntry>> listed = std::nullopt);
  int trash_list(const Parsed& p);
  int report(const Parsed& p);
  int move(const Parsed& p);
  int prune(const Parsed& p);
  int duplicates(const Parsed& p);
  int verify(const Parsed& p);
  int tidy(const Parsed& p);
  int pin(const Parsed& p, bool pinned);
  int metrics(const Parsed& p);
  int print_bulk(const Reply& reply, std::string_view verb);

  Streams streams_;
  bool plan_on_output_ = false;  // a plan is printed, not asked about
  corvane::HeadlessDesktop desktop_;
  corvane::CommandSession session_;
  // Tells the desktop what a scheduled tidy did.
  Notifier notify_;
};

// What scan is asked to show: its filters, order and form.
struct ScanQuery {
  // Several stores may be named at once, separated by commas.
  std::optional<std::vector<std::string>> sources;
  std::optional<std::int64_t> unused_for;  // seconds
  std::optional<std::int64_t> older_than;  // seconds
  std::optional<std::uint64_t> min_size;   // bytes
  std::optional<std::size_t> limit;
  // The default-constructed order applies when --sort is absent; select_rows always sorts by it.
  SortOrder order;
  bool sorted = false;  // --sort was given
  // Json prints the answer, Ids one id a line, Tsv tab-separated fields under a header line, and
  // Table the tables meant for people.
  enum class Form { Table, Json, Ids, Tsv } form = Form::Table;

  // Whether the answer is the scan's own, as the window receives it.
  bool whole() const {
    // Only then can the scan's answer text be printed unchanged; any filter, limit or sort means
    // rebuilding it.
    return !sources && !unused_for && !older_than && !min_size && !limit && !sorted;
  }
};

// Turns the parsed options into a query, failing with a usage error at the first bad value. The
// checks run in a fixed order, so with several mistakes only the first is reported.
std::expected<ScanQuery, Usage> scan_query(const Parsed& p) {
  ScanQuery q;
  const auto bad = [&](std::string message) {
    return std::unexpected(Usage{std::move(message), p.command});
  };
  // Counts the form flags given; with none, the form stays Table.
  int forms = 0;
  for (const auto& [flag, form] :
       {std::pair{"json", ScanQuery::Form::Json}, std::pair{"ids", ScanQuery::Form::Ids},
        std::pair{"tsv", ScanQuery::Form::Tsv}})
    if (p.has(flag)) {
      q.form = form;
      ++forms;
    }
  if (forms > 1) return bad("--json, --ids and --tsv cannot be combined");
  // Each piece between commas goes through parse_source, including the empty piece that "a,"
  // leaves. The first piece it rejects ends the parse.
  if (const auto* s = p.value("source")) {
    q.sources.emplace();
    std::string_view rest = *s;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view name = rest.substr(0, comma);
      auto source = parse_source(name);
      if (!source)
        return bad("unknown source '" + escape_bytes(name) + "'; one of " + source_choices());
      q.sources->push_back(std::move(*source));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (const auto* s = p.value("sort")) {
    auto order = parse_sort(*s);
    if (!order) return bad(order.error());
    q.order = *order;
    q.sorted = true;
  }
  // Gives an empty optional when the option is absent, a usage error when it is present but does
  // not parse, and the seconds otherwise.
  const auto duration =
      [&](const char* option) -> std::expected<std::optional<std::int64_t>, Usage> {
    const auto* d = p.value(option);
    if (!d) return std::nullopt;
    auto seconds = corvane::cli::parse_duration(*d);
    if (!seconds)
      return bad("invalid length of time '" + escape_bytes(*d) + "' for --" + option +
                 "; a number followed by h, d, w, m or y, as in 12h, 90d, 6m or 1y");
    return seconds;
  };
  auto unused = duration("unused-for");
  if (!unused) return std::unexpected(unused.error());
  q.unused_for = *unused;
  auto older = duration("older-than");
  if (!older) return std::unexpected(older.error());
  q.older_than = *older;
  if (const auto* s = p.value("min-size")) {
    q.min_size = corvane::cli::parse_size(*s);
    if (!q.min_size)
      return bad("invalid size '" + escape_bytes(*s) +
                 "' for --min-size; a number above 0, perhaps followed by K, M, G or T (powers "
                 "of 1024), as in 1.5G, 500M or 200K");
  }
  if (const auto* s = p.value("limit")) {
    q.limit = corvane::cli::parse_count(*s);
    if (!q.limit)
      return bad("invalid count '" + escape_bytes(*s) + "' for --limit; a whole number above 0");
  }
  return q;
}

// The figures of a scan record that scan filters and sorts by.
std::uint64_t size_of(const ModelRow& r) {
  return r.record.value("sizeBytes", 0ULL);
}
std::uint64_t disk_of(const ModelRow& r) {
  return r.record.value("diskBytes", 0ULL);
}
std::uint64_t reclaimable_of(const ModelRow& r) {
  return r.record.value("reclaimableBytes", 0ULL);
}
// A lastModified that is missing, 0 or below counts as unknown.
std::optional<std::int64_t> modified_of(const ModelRow& r) {
  const auto t = r.record.value("lastModified", std::int64_t{0});
  return t > 0 ? std::optional(t) : std::nullopt;
}
// lastUsed counts only when it is an integer, so a null or missing value is unknown. lastModified
// instead uses 0 for unknown.
std::optional<std::int64_t> used_of(const ModelRow& r) {
  auto it = r.record.find("lastUsed");
  if (it == r.record.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Keeps the rows the query asks for, in its order, at most its limit.
void select_rows(std::vector<ModelRow>& rows, const ScanQuery& q, std::int64_t now) {
  // The filters run in the order source, unused, older and minimum size, then come sorting and the
  // limit, so the limit counts only rows that passed every filter.
  if (q.sources)
    std::erase_if(rows, [&](const ModelRow& r) {
      return std::ranges::find(*q.sources, r.record.value("source", "")) == q.sources->end();
    });
  // Only models known to lie unread (or unchanged) that long: an unknown
  // time is no sign of either.
  const auto older = [&](std::optional<std::int64_t> t, std::int64_t span) {
    // With now = 1000 and span = 100, a time of 900 counts as old enough and 901 does not; the
    // boundary itself counts.
    return t && *t <= now - span;
  };
  if (q.unused_for)
    std::erase_if(rows, [&](const ModelRow& r) { return !older(used_of(r), *q.unused_for); });
  if (q.older_than)
    std::erase_if(rows, [&](const ModelRow& r) { return !older(modified_of(r), *q.older_than); });
  // --min-size is inclusive: a model of exactly that size is kept.
  if (q.min_size) std::erase_if(rows, [&](const ModelRow& r) { return size_of(r) < *q.min_size; });
  const auto name = [](const ModelRow& r) {
    // Names are compared after full lowercasing, so case alone never decides the order.
    return corvane::to_lower_full(r.record.value("name", ""));
  };
  // An unknown time sorts last whichever way the rest go.
  const auto by_time = [&](std::optional<std::int64_t> a, std::optional<std::int64_t> b,
                           bool oldest_first) -> std::optional<bool> {
    if (a.has_value() != b.has_value()) return a.has_value();
    // When both times are unknown or equal, nullopt lets the shared tiebreak below decide.
    if (!a || *a == *b) return std::nullopt;
    // Age and Used pass descending as oldest_first, so a descending order puts the smallest
    // timestamp, the oldest, first.
    return oldest_first ? *a < *b : *a > *b;
  };
  const SortOrder order = q.order;
  const bool desc = order.descending;
  std::ranges::stable_sort(rows, [&](const ModelRow& a, const ModelRow& b) {
    switch (order.key) {
      case SortKey::Size:
        if (size_of(a) != size_of(b))
          return desc ? size_of(a) > size_of(b) : size_of(a) < size_of(b);
        break;
      case SortKey::Disk:
        if (disk_of(a) != disk_of(b))
          return desc ? disk_of(a) > disk_of(b) : disk_of(a) < disk_of(b);
        break;
      case SortKey::Age:
        if (auto less = by_time(modified_of(a), modified_of(b), desc)) return *less;
        break;
      case SortKey::Used:
        if (auto less = by_time(used_of(a), used_of(b), desc)) return *less;
        break;
      case SortKey::Name: {
        const auto na = name(a), nb = name(b);
        if (na != nb) return desc ? na > nb : na < nb;
        break;
      }
    }
    // A tie on the chosen key falls back to the larger size first, then to the lowercase name
    // ascending, whichever direction was asked. stable_sort keeps the scan's order among full
    // ties.
    if (size_of(a) != size_of(b)) return size_of(a) > size_of(b);
    return name(a) < name(b);
  });
  // The limit applies after sorting, so it keeps the first rows of the chosen order.
  if (q.limit && rows.size() > *q.limit) rows.resize(*q.limit);
}

// The scan's answer with only these records, in their order, and its
// summary counted over them as the scan counts it: each store's
// reclaimable bytes, their total, and the total on disk.
std::string filtered_answer(const std::string& answer_text, const std::vector<ModelRow>& rows) {
  // Reparses the answer as ordered JSON to keep its key order. Each kept model is moved out of the
  // original array by its index, which is why rows carry one.
  ojson answer = ojson::parse(answer_text);
  ojson& models = answer["models"];
  ojson kept = ojson::array();
  for (const auto& r : rows) kept.push_back(std::move(models.at(r.index)));
  ojson& summary = answer["summary"];
  // Every summary key is recomputed over the kept models. totalDiskBytes sums diskBytes,
  // totalBytes sums every reclaimableBytes, and a store's own key sums reclaimableBytes over that
  // store's models. Any other key becomes 0.
  for (auto& [key, value] : summary.items()) {
    std::uint64_t sum = 0;
    for (const auto& m : kept) {
      if (key == "totalDiskBytes") {
        sum += m.value("diskBytes", 0ULL);
        continue;
      }
      const auto store = std::ranges::find_if(corvane::kStores, [&](const corvane::StoreInfo& s) {
        return s.id == m.value("source", "");
      });
      if (key == "totalBytes" || (store != corvane::kStores.end() && store->summary_key == key))
        sum += m.value("reclaimableBytes", 0ULL);
    }
    value = sum;
  }
  models = std::move(kept);
  return answer.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// A field of --tsv: the exact bytes, with backslash, tab and line breaks
// written as \\, \t, \n and \r so that each record stays on its line.
std::string tsv_field(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Every other byte passes through unchanged, including other control characters and bytes that
  // are not UTF-8.
  for (const char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Runs one scan and saves its records as the kept list. It then either echoes the answer
// unchanged, when JSON is asked for with no filter, or filters, sorts and prints it in the chosen
// form.
int Cli::scan(const Parsed& p) {
  auto query = scan_query(p);
  if (!query) return usage(query.error());
  const ScanQuery& q = *query;

  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Scanning");
    return call("scan_all", {{"includeLoose", p.has("loose")}});
  }();
  if (!reply) return fail(reply.error());
  // The list shown is the one later ids name.
  if (auto records = session_.context().last_scan->records())
    (void)corvane::save_kept_scan(*records);
  // An unfiltered --json prints the command's own text, byte for byte as call received it.
  if (q.form == ScanQuery::Form::Json && q.whole()) {
    std::cout << reply->text << "\n";
    return kExitOk;
  }

  // One now for every row, so all ages in a listing are measured from the same instant.
  const std::int64_t now = std::time(nullptr);
  auto rows = model_rows(reply->value);
  select_rows(rows, q, now);

  switch (q.form) {
    case ScanQuery::Form::Json:
      std::cout << filtered_answer(reply->text, rows) << "\n";
      return kExitOk;
    case ScanQuery::Form::Ids:
      // As trash and move take them; escaped only where a line break or
      // another control character would break the one-a-line form.
      for (const auto& r : rows) {
        const std::string id = r.record.value("id", "");
        // An id holding any byte below space, or DEL, is escaped; any other id, non-ASCII
        // included, is printed as it is.
        const bool plain = std::ranges::none_of(
            id, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
        std::cout << (plain ? id : escape_bytes(id)) << "\n";
      }
      return kExitOk;
    case ScanQuery::Form::Tsv: {
      // The header names the fields in the order each line below prints them. Source and the
      // numbers need no escaping, and a time field is empty when the time is unknown.
      std::cout << "id\tname\tsource\tsizeBytes\tdiskBytes\treclaimableBytes\tlastModified\t"
                   "lastUsed\tpath\n";
      const auto time = [](std::optional<std::int64_t> t) {
        return t ? std::to_string(*t) : std::string();
      };
      for (const auto& r : rows)
        std::cout << tsv_field(r.record.value("id", "")) << '\t' << tsv_field(r.name) << '\t'
                  << r.record.value("source", "") << '\t' << size_of(r) << '\t' << disk_of(r)
                  << '\t' << reclaimable_of(r) << '\t' << time(modified_of(r)) << '\t'
                  << time(used_of(r)) << '\t' << tsv_field(r.path) << '\n';
      return kExitOk;
    }
    case ScanQuery::Form::Table: break;
  }

  if (rows.empty()) {
    std::cout << "No models found.\n";
  } else {
    std::vector<std::vector<std::string>> cells;
    for (const auto& r : rows)
      cells.push_back({escape_bytes(r.record.value("id", "")), escape_bytes(r.name),
                       source_label(r.record.value("source", "")), human_size(size_of(r)),
                       human_size(disk_of(r)), human_size(reclaimable_of(r)),
                       age_text(modified_of(r).value_or(0), now),
                       corvane::cli::last_used_text(used_of(r), now), escape_bytes(r.path)});
    // A long id gives up width as a long name or path does.
    print_table({{"ID", Align::Left, Cut::Middle},
                 {"NAME", Align::Left, Cut::End},
                 {"SOURCE"},
                 {"SIZE", Align::Right},
                 {"ON DISK", Align::Right},
                 {"RECLAIMABLE", Align::Right},
                 {"AGE", Align::Right},
                 {"LAST USED", Align::Right},
                 {"PATH", Align::Left, Cut::Middle}},
                cells, std::cout, streams_.out_color, streams_.out_width);

    // The totals table sums the filtered rows only, per source in source_names() order, then adds
    // a Total row; a source with no rows is left out.
    std::vector<std::vector<std::string>> totals;
    std::size_t all_count = 0;
    std::uint64_t all_size = 0, all_disk = 0, all_free = 0;
    for (const auto& s : source_names()) {
      std::size_t count = 0;
      std::uint64_t bytes = 0, disk = 0, free = 0;
      for (const auto& r : rows)
        if (r.record.value("source", "") == s) {
          ++count;
          bytes += size_of(r);
          disk += disk_of(r);
          free += reclaimable_of(r);
        }
      if (count == 0) continue;
      totals.push_back({source_label(s), std::to_string(count), human_size(bytes), human_size(disk),
                        human_size(free)});
      all_count += count;
      all_size += bytes;
      all_disk += disk;
      all_free += free;
    }
    totals.push_back({"Total", std::to_string(all_count), human_size(all_size),
                      human_size(all_disk), human_size(all_free)});
    std::cout << "\n";
    print_table({{"SOURCE"},
                 {"MODELS", Align::Right},
                 {"SIZE", Align::Right},
                 {"ON DISK", Align::Right},
                 {"RECLAIMABLE", Align::Right}},
                totals, std::cout, streams_.out_color, streams_.out_width);
  }

  // Only the table form reaches this point, since the other forms return above without listing the
  // scan's errors.
  const auto& errors = reply->value.at("errors");
  if (!errors.empty()) {
    std::cout << "\n" << bold("Not everything could be read:", streams_.out_color) << "\n";
    for (const auto& e : errors) std::cout << "  " << escape_bytes(e.get<std::string>()) << "\n";
  }
  return kExitOk;
}

// Resolves the operands, settles the plan and, once approved, asks move_models_to_trash for the
// chosen ids. The trash entry ids it prints are the ones restore takes.
int Cli::trash(const Parsed& p) {
  auto models = resolve(p.operands);
  if (!models) return fail(models.error());
  std::uint64_t bytes = 0;
  for (const auto& m : models->rows) bytes += m.record.value("reclaimableBytes", 0ULL);
  std::uint64_t disk = 0;
  for (const auto& m : models->rows) disk += m.record.value("diskBytes", 0ULL);
  // The heading counts reclaimable bytes while freesBytes counts disk bytes, so the two figures
  // can differ.
  const Plan plan{
      model_plan("Moving " + plural(models->rows.size(), "model", "models") + " (" +
                     human_size(bytes) + ") to the trash:",
                 models->rows),
      {{"action", "trash"}, {"models", models_json(models->rows)}, {"freesBytes", disk}}};
  if (auto stop = settle(p, plan)) return *stop;

  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Moving to the trash");
    return call("move_models_to_trash",
                {{"modelIds", models->ids}, {"includeLoose", models->loose}});
  }();
  if (!reply) return fail(reply.error());
  const auto& r = reply->value;
  if (p.has("json")) {
    std::cout << reply->text << "\n";
    // --json prints the command's own text, while the exit status still follows its success field.
    return r.value("success", false) ? kExitOk : kExitFailed;
  }
  // Moved models are listed even when success is false, so a partial move shows what went before
  // the error.
  const auto entries = r.value("entryIds", std::vector<std::string>{});
  const auto paths = r.value("deletedPaths", std::vector<std::string>{});
  if (!entries.empty()) {
    std::cout << "Moved " << plural(entries.size(), "model", "models") << " ("
              << plural(paths.size(), "path", "paths") << ") to the trash.\n";
    std::string list;
    for (const auto& e : entries) list += " " + escape_bytes(e);
    std::cout << "Trash " << (entries.size() == 1 ? "entry:" : "entries:") << list << "\n";
    std::cout << "Undo with: " << kToolName << " restore" << list << "\n";
  }
  if (r.value("success", false)) return kExitOk;
  const auto& error = r.at("error");
  // An error field that is not a string gets a generic message instead.
  return fail(error.is_string() ? error.get<std::string>() : "Nothing was moved to the trash");
}

// Prints one line with the verb for each done id and one error line for each failed item. A single
// failure makes the exit status a failure, even when other items succeeded.
int Cli::print_bulk(const Reply& reply, std::string_view verb) {
  const auto done = reply.value.value("done", std::vector<std::string>{});
  for (const auto& id : done) std::cout << verb << " " << escape_bytes(id) << "\n";
  const auto& failed = reply.value.at("failed");
  for (const auto& f : failed) fail(f.value("entryId", "") + ": " + f.value("error", ""));
  return failed.empty() ? kExitOk : kExitFailed;
}

// The operands go straight to the command as entry ids; nothing is resolved or asked before
// restoring.
int Cli::restore(const Parsed& p) {
  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Restoring");
    return call("restore_many_from_trash", {{"entryIds", p.operands}});
  }();
  if (!reply) return fail(reply.error());
  return print_bulk(*reply, "Restored");
}

// Deletes trash entries for good (delete and empty). `listed` is what the
// trash holds, when already listed.
int Cli::remove(const Parsed& p, std::vector<std::string> ids,
                std::optional<std::vector<corvane::TrashEntry>> listed) {
  // Without --yes, or with --dry-run, a plan is built and settled. With --yes alone the trash is
  // not listed and the ids go straight to the command.
  if (!p.has("yes") || p.has("dry-run")) {
    if (!listed) {
      auto entries = corvane::trash_entries_in_trash();
      if (!entries) return fail(entries.error().message);
      listed = std::move(*entries);
    }
    std::vector<std::vector<std::string>> cells;
    std::uint64_t bytes = 0, disk = 0;
    ojson items = ojson::array(), missing = ojson::array();
    for (const auto& id : ids) {
      auto it =
          std::ranges::find_if(*listed, [&](const corvane::TrashEntry& e) { return e.id == id; });
      // An id the trash does not hold still counts in the heading, shows in the table and goes to
      // the command, which answers for it.
      if (it == listed->end()) {
        cells.push_back({escape_bytes(id), "(not in the trash)", ""});
        missing.push_back(id);
        continue;
      }
      bytes += it->size_bytes;
      // Entries written before their disk use was kept count their size.
      disk += it->disk_bytes.value_or(it->size_bytes);
      ojson paths = ojson::array();
      // The original paths become text for the JSON form; the table shows the escaped id and name.
      for (const auto& path : it->original_paths) paths.push_back(corvane::path_text(path));
      items.push_back({{"id", it->id},
                       {"modelName", it->model_name},
                       {"source", it->source},
                       {"sizeBytes", it->size_bytes},
                       {"diskBytes", it->disk_bytes ? ojson(*it->disk_bytes) : ojson(nullptr)},
                       {"originalPaths", std::move(paths)}});
      cells.push_back({escape_bytes(id), escape_bytes(it->model_name), human_size(it->size_bytes)});
    }
    Plan plan{{"Deleting " + plural(ids.size(), "trash entry", "trash entries") + " (" +
               human_size(bytes) + ") for good; this cannot be undone:"},
              {{"action", p.command->name},
               {"entries", std::move(items)},
               {"notInTrash", std::move(missing)},
               {"freesBytes", disk}}};
    auto lines = layout_table({{"ENTRY"}, {"NAME", Align::Left, Cut::End}, {"SIZE", Align::Right}},
                              cells, plan_width());
    for (std::size_t i = 1; i < lines.size(); ++i) plan.lines.push_back("  " + lines[i]);
    if (auto stop = settle(p, plan)) return *stop;
  }
  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Deleting");
    return call("delete_many_permanently", {{"entryIds", ids}});
  }();
  if (!reply) return fail(reply.error());
  if (p.has("json")) {
    std::cout << reply->text << "\n";
    // Under --json the exit status follows whether any entry failed, as print_bulk decides it
    // otherwise.
    return reply->value.at("failed").empty() ? kExitOk : kExitFailed;
  }
  return print_bulk(*reply, "Deleted");
}

// --json returns the command's answer. Otherwise the table is filled row by row from the trash
// itself and written through write_table.
int Cli::trash_list(const Parsed& p) {
  if (p.has("json")) {
    auto reply = call("scan_trash", json::object());
    if (!reply) return fail(reply.error());
    std::cout << reply->text << "\n";
    return kExitOk;
  }
  // The entries straight from the trash, not through the window's JSON, one
  // at a time: a trash of a hundred thousand entries lists in little more
  // memory than its table's text. The original places are the trash items'
  // own, with their exact bytes.
  const std::int64_t now = std::time(nullptr);
  const std::vector<Column> columns{{"ENTRY"},
                                    {"NAME", Align::Left, Cut::End},
                                    {"SOURCE"},
                                    {"SIZE", Align::Right},
                                    {"TRASHED", Align::Right},
                                    {"FROM", Align::Left, Cut::Middle}};
  corvane::cli::TableRows rows(columns.size());
  std::string from;
  auto listed =
      corvane::each_entry_in_trash([&](corvane::TrashEntry& e, std::vector<std::string>& paths) {
        // from is reused across entries. It shows the first original path, with a count of the
        // rest: three paths give the first plus " (+2 more)".
        from = paths.empty() ? "" : escape_bytes(paths.front());
        if (paths.size() > 1) from += " (+" + std::to_string(paths.size() - 1) + " more)";
        const std::int64_t at = e.trashed_at;
        const std::string age = age_text(at, now);
        // " ago" is added only to a known time whose text is not "today"; a trashed_at of 0 or
        // below keeps age_text's text alone.
        rows.add({escape_bytes(e.id), escape_bytes(e.model_name), source_label(e.source),
                  human_size(e.size_bytes), age + (at > 0 && age != "today" ? " ago" : ""), from});
      });
  if (!listed) return fail(listed.error().message);
  if (rows.size() == 0) {
    std::cout << "The trash holds nothing that Corvane put there.\n";
    return kExitOk;
  }
  // Only the first line written, the header, is bold.
  bool title = true;
  corvane::cli::write_table(columns, rows, streams_.out_width, [&](std::string_view line) {
    if (title)
      std::cout << bold(line, streams_.out_color) << "\n";
    else
      std::cout << line << "\n";
    title = false;
  });
  return kExitOk;
}

// Writes the Markdown report to standard output, or to a file given as the operand. Without
// --force the file must not exist. That is checked once before scanning, so no scan is wasted, and
// again at the rename, since the file may appear during the scan.
int Cli::report(const Parsed& p) {
  const std::optional<std::filesystem::path> target =
      p.operands.empty() ? std::nullopt : std::optional<std::filesystem::path>(p.operands.front());
  const bool force = p.has("force");
  auto exists = [](const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  };
  auto taken = [&] {
    return fail(escape_bytes(target->native()) + " already exists; use --force to replace it");
  };
  if (target && !force && exists(*target)) return taken();

  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Scanning");
    return call("scan_all", {{"includeLoose", p.has("loose")}});
  }();
  if (!reply) return fail(reply.error());
  std::vector<ReportRow> rows;
  // model_rows gives the exact path bytes. The name comes from the record's text, not from the
  // recovered raw name.
  for (const auto& r : model_rows(reply->value))
    rows.push_back({r.record.value("name", ""), r.record.value("source", ""),
                    r.record.value("sizeBytes", 0ULL), r.record.value("reclaimableBytes", 0ULL),
                    r.record.value("lastModified", std::int64_t{0}), r.path});
  const std::time_t now = std::time(nullptr);
  // The date stays empty if the local time cannot be found, and the report then shows an empty
  // date.
  char date[32] = "";
  struct tm local {};
  if (::localtime_r(&now, &local)) std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  const std::string text = markdown_report(
      std::move(rows), reply->value.value("errors", std::vector<std::string>{}), date, now);
  if (!target) {
    std::cout << text;
    return kExitOk;
  }

  if (force) {
    // --force writes through write_file_atomic and does not check whether the target exists.
    if (auto written = corvane::write_file_atomic(*target, text); !written)
      return fail("Cannot write " + target->native() + ": " + written.error().message);
  } else {
    // Written in full beside the target, then renamed into a free name only.
    const std::string temp = target->native() + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
      return fail("Cannot write " + target->native() + ": " + corvane::os_error_text(errno));
    // errno is saved right after the write and fsync, before close can change it.
    const bool written = corvane::write_all(fd, text) && ::fsync(fd) == 0;
    const int write_error = errno;
    ::close(fd);
    if (!written) {
      ::unlink(temp.c_str());
      return fail("Cannot write " + target->native() + ": " + corvane::os_error_text(write_error));
    }
    // rename_no_replace gives 0 on success or an errno value. EEXIST means the target appeared
    // after the first check and is reported as the same taken message. The temporary file is
    // removed on any failure.
    if (const int error = corvane::rename_no_replace(temp, *target)) {
      ::unlink(temp.c_str());
      if (error == EEXIST) return taken();
      return fail("Cannot write " + target->native() + ": " + corvane::os_error_text(error));
    }
  }
  std::cout << "Report written to " << escape_bytes(target->native()) << "\n";
  return kExitOk;
}

// Checks and trusts the destination before resolving any model, so a bad --to fails without a
// scan. The plan's heading counts reclaimable bytes. freesBytes sums the disk bytes of models
// whose main path lies on another device than the destination.
int Cli::move(const Parsed& p) {
  const std::string* to = p.value("to");
  if (!to) return usage({"move needs the destination: --to DIR", p.command});
  // The folder named on the command line is the user's own choice, as a
  // folder picked in the window is; it must still be one they can write to.
  auto destination = corvane::canonical_destination(*to);
  if (!destination) return fail(destination.error().message);
  // Write and search permission are both needed to create entries in the folder.
  if (::access(destination->c_str(), W_OK | X_OK) != 0)
    return fail("Destination folder is not writable: " + corvane::path_text(*to) + ": " +
                corvane::os_error_text(errno));
  if (auto trusted = session_.context().trusted.add(*destination); !trusted)
    return fail(trusted.error().message);

  auto models = resolve(p.operands);
  if (!models) return fail(models.error());
  const bool link = !p.has("no-link");
  std::uint64_t bytes = 0;
  for (const auto& m : models->rows) bytes += m.record.value("reclaimableBytes", 0ULL);
  // A move frees the models' disk only when the destination is on another.
  std::uint64_t frees = 0;
  struct stat to_status;
  // If the destination cannot be stat'ed, freesBytes is 0.
  const bool to_known = ::stat(destination->c_str(), &to_status) == 0;
  for (const auto& m : models->rows) {
    struct stat st;
    // Only each model's main path decides, by device number; a model whose path cannot be stat'ed
    // frees nothing in the plan.
    if (to_known && ::lstat(m.path.c_str(), &st) == 0 && st.st_dev != to_status.st_dev)
      frees += m.record.value("diskBytes", 0ULL);
  }
  const Plan plan{model_plan("Moving " + plural(models->rows.size(), "model", "models") + " (" +
                                 human_size(bytes) + ") to " + escape_bytes(destination->native()) +
                                 (link ? ", leaving links behind:" : ", leaving no links behind:"),
                             models->rows),
                  {{"action", "move"},
                   {"destination", corvane::path_text(destination->native())},
                   {"createSymlink", link},
                   {"models", models_json(models->rows)},
                   {"freesBytes", frees}}};
  if (auto stop = settle(p, plan)) return *stop;

  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Moving");
    return call("move_models_to_external", {{"destDir", destination->native()},
                                            {"modelIds", models->ids},
                                            {"includeLoose", models->loose},
                                            {"createSymlink", link}});
  }();
  if (!reply) return fail(reply.error());
  const auto& r = reply->value;
  if (p.has("json")) {
    std::cout << reply->text << "\n";
    return r.value("success", false) ? kExitOk : kExitFailed;
  }
  const auto moved = r.value("movedTo", std::vector<std::string>{});
  const auto links = r.value("symlinksCreated", std::vector<std::string>{});
  for (const auto& path : moved) std::cout << "Moved to " << escape_bytes(path) << "\n";
  for (const auto& path : links) std::cout << "Link left at " << escape_bytes(path) << "\n";
  // Only what left the models' disk counts: a move within one disk frees nothing.
  if (const auto freed = r.value("freedBytes", 0ULL); freed > 0)
    std::cout << "Freed " << human_size(freed) << " where the models were.\n";
  if (r.value("success", false)) return kExitOk;
  const auto& error = r.at("error");
  return fail(error.is_string() ? error.get<std::string>() : "Nothing was moved");
}

// The kind of a waste item as the list shows it.
std::string waste_kind_label(const std::string& kind) {
  if (kind == "detachedRevision") return "old revision";
  if (kind == "incompleteDownload") return "unfinished download";
  if (kind == "partialPull") return "partial pull";
  if (kind == "orphanBlob") return "unused blob";
  return kind;
}

// Lists the stores' waste, then prunes all of it or only the named items. Without --json the table
// goes to standard output before settling. With --json the table is added to the plan's lines
// instead, so the question on standard error shows it.
int Cli::prune(const Parsed& p) {
  const bool as_json = p.has("json");
  std::expected<Reply, std::string> found = [&] {
    Progress progress(streams_, "Looking for waste");
    return call("find_store_waste", {{"includeLoose", false}});
  }();
  if (!found) return fail(found.error());
  // Without ITEM, everything found; else the items named, found or not (the
  // command answers for those it does not know).
  std::vector<std::string> ids = p.operands;
  std::vector<json> listed;
  ojson plan_items = ojson::array();
  const ojson found_items =
      ojson::parse(found->text, nullptr, false).value("items", ojson::array());
  for (const auto& item : found_items) {
    const std::string id = item.value("id", "");
    // Without operands every found id is appended, so ids ends up holding all found items. With
    // operands, ids stays as given and only the matching found items are listed.
    if (p.operands.empty()) ids.push_back(id);
    if (std::ranges::find(ids, id) != ids.end()) {
      listed.push_back(json(item));
      plan_items.push_back(item);
    }
  }
  // Empty only when nothing was named and nothing was found. --json goes on to print a plan or an
  // answer.
  if (ids.empty() && !as_json) {
    std::cout << "No waste found in the stores.\n";
    return kExitOk;
  }

  std::uint64_t bytes = 0;
  std::vector<std::vector<std::string>> cells;
  for (const auto& item : listed) {
    bytes += item.value("diskBytes", 0ULL);
    const auto paths = item.value("paths", std::vector<std::string>{});
    std::string where = paths.empty() ? "" : escape_bytes(paths.front());
    if (paths.size() > 1) where += " (+" + std::to_string(paths.size() - 1) + " more)";
    cells.push_back({escape_bytes(item.value("id", "")), waste_kind_label(item.value("kind", "")),
                     human_size(item.value("diskBytes", 0ULL)), where});
  }
  const std::vector<Column> columns = {{"ITEM", Align::Left, Cut::Middle},
                                       {"KIND"},
                                       {"SIZE", Align::Right},
                                       {"PATH", Align::Left, Cut::Middle}};
  if (!as_json && !cells.empty())
    print_table(columns, cells, std::cout, streams_.out_color, streams_.out_width);
  // Items named but not found: the command answers for them when it runs.
  ojson unknown = ojson::array();
  for (const auto& id : ids)
    if (std::ranges::none_of(listed, [&](const json& item) { return item.value("id", "") == id; }))
      unknown.push_back(id);
  // The list above is the plan as text; with --json, the question shows it.
  Plan plan{{"Pruning " + plural(ids.size(), "item", "items") + " (" + human_size(bytes) +
             ") into the trash" + (as_json ? ":" : ".")},
            {{"action", "prune"},
             {"items", std::move(plan_items)},
             {"notFound", std::move(unknown)},
             {"freesBytes", bytes}}};
  if (as_json) {
    auto lines = layout_table(columns, cells, plan_width());
    for (std::size_t i = 1; i < lines.size(); ++i) plan.lines.push_back("  " + lines[i]);
  }
  // With --json and nothing found, settle is skipped and the command runs with an empty list, so
  // its answer is still printed.
  if (!ids.empty() || p.has("dry-run"))
    if (auto stop = settle(p, plan)) return *stop;

  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Pruning");
    return call("prune_store_waste", {{"itemIds", ids}, {"includeLoose", false}});
  }();
  if (!reply) return fail(reply.error());
  const auto& r = reply->value;
  const auto& skipped = r.at("skipped");
  if (as_json) {
    std::cout << reply->text << "\n";
    // Any skipped item makes the exit status a failure.
    return skipped.empty() ? kExitOk : kExitFailed;
  }
  const auto pruned = r.value("pruned", std::vector<std::string>{});
  for (const auto& id : pruned) std::cout << "Pruned " << escape_bytes(id) << "\n";
  for (const auto& s : skipped) fail(s.value("id", "") + ": " + s.value("reason", ""));
  const auto entries = r.value("entryIds", std::vector<std::string>{});
  if (!entries.empty()) {
    std::cout << "Freed " << human_size(r.value("freedBytes", 0ULL)) << " in the stores.\n";
    std::string list;
    for (const auto& e : entries) list += " " + escape_bytes(e);
    std::cout << "Trash " << (entries.size() == 1 ? "entry:" : "entries:") << list << "\n";
    std::cout << "Undo with: " << kToolName << " restore" << list << "\n";
  }
  return skipped.empty() ? kExitOk : kExitFailed;
}

// Finds groups of identical files, showing a hashing line while files are read, and lists them.
// With --link, the groups that have bytes to win are linked once the plan is settled. A copy
// skipped for lying on another file system is not counted as a failure.
int Cli::duplicates(const Parsed& p) {
  const bool loose = p.has("loose"), as_json = p.has("json"), link = p.has("link");
  std::expected<Reply, std::string> found = [&] {
    HashingLine line(streams_);
    return call("find_duplicates", {{"includeLoose", loose}}, line.progress());
  }();
  if (!found) return fail(found.error());
  const auto& groups = found->value.at("groups");
  // --json without --link prints the answer and ends. With --link, the JSON is the plan or the
  // linking answer.
  if (as_json && !link) {
    std::cout << found->text << "\n";
    return kExitOk;
  }

  std::vector<std::string> to_link;
  std::uint64_t winnable = 0;
  // Only groups with reclaimable bytes go to the link command, named by their sha256.
  for (const auto& g : groups)
    if (g.value("reclaimableBytes", 0ULL) > 0) {
      to_link.push_back(g.value("sha256", ""));
      winnable += g.value("reclaimableBytes", 0ULL);
    }
  if (!as_json) {
    if (groups.empty()) std::cout << "No identical model files found.\n";
    for (const auto& g : groups) {
      // A group is headed by the first 12 characters of its digest; substr takes fewer if the
      // digest is shorter.
      std::string head = g.value("sha256", "").substr(0, 12) + "  " +
                         human_size(g.value("sizeBytes", 0ULL)) + " each, " +
                         plural(g.at("copies").size(), "copy", "copies");
      if (g.value("alreadyLinked", false))
        head += ", already linked";
      else
        head += ", " + human_size(g.value("reclaimableBytes", 0ULL)) + " to win";
      if (!g.value("sameFileSystem", true)) head += ", on several file systems";
      std::cout << bold(head, streams_.out_color) << "\n";
      std::vector<std::vector<std::string>> cells;
      bool first = true;
      for (const auto& c : g.at("copies")) {
        // The first copy in each group is marked keep; the others leave that column blank.
        cells.push_back({first ? "keep" : "", source_label(c.value("source", "")),
                         escape_bytes(c.value("modelId", "")), escape_bytes(c.value("path", ""))});
        first = false;
      }
      // The rows are indented by two, so the width is reduced as plan_width does it.
      auto lines = layout_table(
          {{""}, {"SOURCE"}, {"MODEL", Align::Left, Cut::End}, {"PATH", Align::Left, Cut::Middle}},
          cells,
          streams_.out_width
              ? std::optional<std::size_t>(std::max<std::size_t>(*streams_.out_width, 4) - 2)
              : std::nullopt);
      for (std::size_t i = 1; i < lines.size(); ++i) std::cout << "  " << lines[i] << "\n";
    }
    if (!groups.empty())
      std::cout << "Linking the copies would free " << human_size(winnable) << ".\n";
  }
  if (!link) return kExitOk;
  // The plan: the groups above with something to win.
  ojson plan_groups = ojson::array();
  // The plan's groups are reparsed as ordered JSON so their keys keep the answer's order.
  for (const auto& g : ojson::parse(found->text, nullptr, false).value("groups", ojson::array()))
    if (g.value("reclaimableBytes", 0ULL) > 0) plan_groups.push_back(g);
  const Plan plan{
      {"Linking the copies of " + plural(to_link.size(), "group", "groups") + " (" +
       human_size(winnable) + " to win); every copy is compared with the kept one first."},
      {{"action", "link"}, {"groups", std::move(plan_groups)}, {"freesBytes", winnable}}};
  // Nothing to link ends in success: with --dry-run and --json a plan is printed, and with --json
  // alone an empty answer in the link command's shape.
  if (to_link.empty()) {
    if (!as_json)
      std::cout << "Nothing to link.\n";
    else if (p.has("dry-run"))
      print_plan(p, plan);
    else
      std::cout << R"({"linked":[],"skipped":[],"freedBytes":0})"
                << "\n";
    return kExitOk;
  }
  if (auto stop = settle(p, plan)) return *stop;

  std::expected<Reply, std::string> reply = [&] {
    HashingLine line(streams_);
    return call("link_duplicates", {{"sha256s", to_link}, {"includeLoose", loose}},
                line.progress());
  }();
  if (!reply) return fail(reply.error());
  const auto& r = reply->value;
  // Copies on another file system are left alone by design, not a failure.
  bool failed = false;
  for (const auto& s : r.at("skipped"))
    failed = failed || s.value("reason", "") != corvane::kOtherFileSystemText;
  if (as_json) {
    std::cout << reply->text << "\n";
    return failed ? kExitFailed : kExitOk;
  }
  for (const auto& path : r.at("linked"))
    std::cout << "Linked " << escape_bytes(path.get<std::string>()) << "\n";
  for (const auto& s : r.at("skipped")) {
    const std::string text = s.value("path", "") + ": " + s.value("reason", "");
    if (s.value("reason", "") == corvane::kOtherFileSystemText)
      std::cout << "Left alone " << escape_bytes(text) << "\n";
    else
      fail(text);
  }
  std::cout << "Freed " << human_size(r.value("freedBytes", 0ULL)) << ".\n";
  return failed ? kExitFailed : kExitOk;
}

// The operands go straight to the command as model ids, without resolve. Any damaged file makes
// the exit status a failure.
int Cli::verify(const Parsed& p) {
  std::expected<Reply, std::string> reply = [&] {
    HashingLine line(streams_);
    return call("verify_models", {{"modelIds", p.operands}, {"includeLoose", p.has("loose")}},
                line.progress());
  }();
  if (!reply) return fail(reply.error());
  const auto& r = reply->value;
  const auto& damaged = r.at("damaged");
  if (p.has("json")) {
    std::cout << reply->text << "\n";
    return damaged.empty() ? kExitOk : kExitFailed;
  }
  for (const auto& d : damaged)
    std::cout << bold("DAMAGED", streams_.out_color) << "  " << escape_bytes(d.value("modelId", ""))
              << "  " << escape_bytes(d.value("path", "")) << ": " << d.value("reason", "") << "\n";
  // checked is a count of files, and bytesRead is shown as a size.
  std::cout << "Checked " << plural(r.value("checked", 0ULL), "file", "files") << ", read "
            << human_size(r.value("bytesRead", 0ULL)) << "; "
            << (damaged.empty() ? std::string("none damaged")
                                : std::to_string(damaged.size()) + " damaged")
            << ".\n";
  return damaged.empty() ? kExitOk : kExitFailed;
}

// What tidy is told to do: the arguments of plan_budget. The timer's runs
// read them from the data folder, where --save-schedule put them.
struct TidySettings {
  // Exactly one of budget_bytes and free_bytes is non-zero; load_schedule refuses a schedule where
  // both or neither are.
  std::uint64_t budget_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::string target;    // "cold" or "trash"
  std::string cold_dir;  // for "cold"
  // 0 when --unused-for is not given.
  std::uint64_t older_than_days = 0;
};

// The saved schedule's file name inside the app data folder.
constexpr const char* kScheduleName = "tidy_schedule.json";

// These keys are the ones load_schedule reads back and the ones plan_budget is given, so the same
// object serves both.
json to_json(const TidySettings& t) {
  return {{"budgetBytes", t.budget_bytes},
          {"freeBytes", t.free_bytes},
          {"target", t.target},
          {"coldDir", t.cold_dir},
          {"olderThanDays", t.older_than_days}};
}

// Reads what --save-schedule wrote. A missing file gets a message saying how to save one, and any
// other read error names the path. The value must be an object with all five keys of the right
// types, exactly one of budget and free non-zero, and a target of cold or trash; otherwise the
// whole schedule is refused.
std::expected<TidySettings, std::string> load_schedule() {
  auto folder = corvane::app_data_folder();
  if (!folder) return std::unexpected(std::string("Cannot find home folder"));
  const auto path = *folder / kScheduleName;
  // The read is capped at 64 KiB.
  auto text = corvane::read_small_file(AT_FDCWD, path, {.max_bytes = 64 * 1024});
  if (!text) {
    if (text.error().code == ENOENT)
      return std::unexpected("No tidy schedule is saved; save one with " + std::string(kToolName) +
                             " tidy --budget SIZE --to DIR --save-schedule");
    return std::unexpected("Cannot read " + corvane::path_text(path) + ": " + text.error().message);
  }
  const json value = json::parse(*text, nullptr, false);
  TidySettings t;
  const auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = value.find(key);
    // Numbers must be unsigned integers, so a negative or fractional value makes the key count as
    // missing.
    if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto unreadable = [&] {
    return std::unexpected("The tidy schedule " + corvane::path_text(path) +
                           " cannot be read as one; save it again with --save-schedule");
  };
  if (!value.is_object()) return unreadable();
  const auto budget = number("budgetBytes");
  const auto free = number("freeBytes");
  const auto days = number("olderThanDays");
  const auto target = text_of("target");
  const auto cold = text_of("coldDir");
  if (!budget || !free || !days || !target || !cold) return unreadable();
  // Read through value_or: g++ 12 at -O3 takes a checked optional for unset.
  t.budget_bytes = budget.value_or(0);
  t.free_bytes = free.value_or(0);
  t.target = target.value_or("");
  t.cold_dir = cold.value_or("");
  t.older_than_days = days.value_or(0);
  // (budget == 0) == (free == 0) is true when both are zero or both are non-zero.
  if ((t.budget_bytes == 0) == (t.free_bytes == 0) || (t.target != "cold" && t.target != "trash"))
    return unreadable();
  return t;
}

// The scan's errors about the places holding these records: a store that
// could not be read in full may hold users of its models the scan missed,
// or tags sharing their layers.
std::vector<std::string> errors_touching(const std::vector<std::string>& errors,
                                         const std::vector<std::string>& record_paths) {
  const auto places = corvane::places_looked(false);
  std::vector<std::string> out;
  for (const auto& error : errors) {
    bool touches = false;
    for (const auto& path : record_paths) {
      // The place holding the record: the deepest one its path lies in.
      std::string holder;
      for (const auto& place : places) {
        const std::string p = place.native();
        // Matches the place itself or anything below it. The added slash keeps /data/models2 from
        // counting as inside /data/models.
        if ((path == p || path.starts_with(p + "/")) && p.size() > holder.size()) holder = p;
      }
      // A record in no known place: any error may be about it.
      if (holder.empty() || error.find(corvane::path_text(holder)) != std::string::npos)
        touches = true;
    }
    if (touches) out.push_back(error);
  }
  return out;
}

// The settings come from the saved schedule under --scheduled, or from the options otherwise, and
// --save-schedule only writes them. Then comes a scan, a plan from plan_budget, the plan printed
// and, unless it is empty or --dry-run is given, the plan applied. A scheduled run never asks; it
// stops when the scan's errors touch the planned models, and it notifies the desktop.
int Cli::tidy(const Parsed& p) {
  const bool scheduled = p.has("scheduled");
  TidySettings settings;
  if (scheduled) {
    // --scheduled rejects every option a schedule would set, so the run follows what was saved.
    for (const char* other : {"budget", "free", "to", "trash", "unused-for", "save-schedule"})
      if (p.has(other))
        return usage({"--scheduled takes the saved options; it cannot be combined with --" +
                          std::string(other),
                      p.command});
    auto saved = load_schedule();
    if (!saved) return fail(saved.error());
    settings = *saved;
  } else {
    const auto* budget = p.value("budget");
    const auto* free = p.value("free");
    // !budget == !free holds when both or neither are given, and either case is a usage error.
    if (!budget == !free)
      return usage({budget ? "--budget and --free cannot be combined"
                           : "tidy needs --budget SIZE or --free SIZE",
                    p.command});
    const std::string& spelled = budget ? *budget : *free;
    const auto size = corvane::cli::parse_size(spelled);
    if (!size)
      return usage({"invalid size '" + escape_bytes(spelled) +
                        "'; a number above 0 followed by K, M, G or T, as in 200G",
                    p.command});
    (budget ? settings.budget_bytes : settings.free_bytes) = *size;
    const auto* to = p.value("to");
    // The same both-or-neither test as for --budget and --free.
    if (!to == !p.has("trash"))
      return usage({to ? "--to and --trash cannot be combined"
                       : "tidy needs where the models go: --to DIR or --trash",
                    p.command});
    settings.target = to ? "cold" : "trash";
    if (to) {
      // Kept as the real folder: the timer runs from another folder.
      auto canonical = corvane::canonical_destination(*to);
      // If the folder cannot be made canonical, the text as given is kept.
      settings.cold_dir = canonical ? canonical->native() : *to;
    }
    if (const auto* d = p.value("unused-for")) {
      const auto seconds = corvane::cli::parse_duration(*d);
      if (!seconds)
        return usage({"invalid length of time '" + escape_bytes(*d) +
                          "'; a number followed by d, w, m or y, as in 90d, 6m or 1y",
                      p.command});
      // Counted in whole days, rounded up: 12h asks for at least a day, not for none.
      settings.older_than_days = static_cast<std::uint64_t>((*seconds + 86'399) / 86'400);
    }
  }

  if (p.has("save-schedule")) {
    if (p.has("dry-run"))
      return usage({"--dry-run cannot be combined with --save-schedule", p.command});
    auto folder = corvane::app_data_folder();
    if (!folder) return fail("Cannot find home folder");
    if (auto made = corvane::create_folders(*folder); !made) return fail(made.error().message);
    const auto path = *folder / kScheduleName;
    // Written with two-space indentation, in the same keys to_json gives.
    if (auto written = corvane::write_file_atomic(path, to_json(settings).dump(2)); !written)
      return fail("Cannot write " + corvane::path_text(path) + ": " + written.error().message);
    std::cout << "Saved for corvane-tidy.timer in " << escape_bytes(path.native())
              << ". Turn the weekly run on with: systemctl --user enable --now "
                 "corvane-tidy.timer\n";
    return kExitOk;
  }

  std::expected<Reply, std::string> scan = [&] {
    Progress progress(streams_, "Scanning");
    return call("scan_all", {{"includeLoose", false}});
  }();
  if (!scan) return fail(scan.error());
  if (settings.target == "cold") {
    // The folder named on the command line (or saved from it) is the user's
    // own choice, as a folder picked in the window is.
    if (auto destination = corvane::canonical_destination(settings.cold_dir))
      (void)session_.context().trusted.add(*destination);
  }
  // plan_budget gets the saved keys plus includeLoose false, so loose files never enter a tidy.
  json plan_args = to_json(settings);
  plan_args["includeLoose"] = false;
  std::expected<Reply, std::string> planned = call("plan_budget", plan_args);
  if (!planned) return fail(planned.error());
  const json& plan = planned->value;
  const bool as_json = p.has("json");
  std::vector<std::string> ids;
  std::uint64_t bytes = 0;
  std::vector<std::vector<std::string>> cells;
  const std::int64_t now = std::time(nullptr);
  // ids keep the plan's order, and bytes sums each item's disk bytes for the heading.
  for (const auto& item : plan.at("items")) {
    ids.push_back(item.value("modelId", ""));
    bytes += item.value("diskBytes", 0ULL);
    // A lastUsed that is not an integer shows as unknown.
    const auto& used = item.at("lastUsed");
    cells.push_back(
        {escape_bytes(item.value("modelId", "")), escape_bytes(item.value("name", "")),
         human_size(item.value("diskBytes", 0ULL)),
         corvane::cli::last_used_text(
             used.is_number_integer() ? std::optional(used.get<std::int64_t>()) : std::nullopt,
             now)});
  }
  const std::string where = settings.target == "cold"
                                ? "to " + escape_bytes(settings.cold_dir) + ", leaving links behind"
                                : "to the trash";
  std::vector<std::string> lines{"Moving " + plural(ids.size(), "model", "models") + " (" +
                                 human_size(bytes) + ") " + where + ":"};
  auto table = layout_table({{"ID"},
                             {"NAME", Align::Left, Cut::End},
                             {"SIZE", Align::Right},
                             {"LAST USED", Align::Right}},
                            cells, plan_width());
  for (std::size_t i = 1; i < table.size(); ++i) lines.push_back("  " + table[i]);
  // The last plan line shows the plan's own freesBytes and afterBytes, not the sum above.
  lines.push_back("Frees " + human_size(plan.value("freesBytes", 0ULL)) +
                  "; the models then take " + human_size(plan.value("afterBytes", 0ULL)) +
                  " on the home folder's disk.");
  // --json prints the plan's answer here; if the plan is then applied, the apply answer follows,
  // so two JSON documents are printed.
  if (as_json)
    std::cout << planned->text << "\n";
  else if (ids.empty())
    std::cout << "Nothing to do: the models take " << human_size(plan.value("afterBytes", 0ULL))
              << " on the home folder's disk.\n";
  else
    for (const auto& line : lines) std::cout << line << "\n";
  if (!as_json)
    for (const auto& s : plan.at("skipped"))
      std::cout << "Left alone " << escape_bytes(s.value("modelId", "")) << ": "
                << escape_bytes(s.value("reason", "")) << "\n";
  // An empty plan or --dry-run ends here in success.
  if (ids.empty() || p.has("dry-run")) return kExitOk;

  if (scheduled) {
    // A store read only in part may hide what uses its models: a run nobody
    // watches leaves it for the user to look at.
    std::vector<std::string> paths;
    // Gathers every path of every planned model for errors_touching.
    if (auto records = session_.context().last_scan->records())
      for (const auto& r : *records)
        if (std::ranges::find(ids, r.entry.id) != ids.end())
          paths.insert(paths.end(), r.entry.all_paths.begin(), r.entry.all_paths.end());
    const auto errors =
        errors_touching(scan->value.value("errors", std::vector<std::string>{}), paths);
    if (!errors.empty()) {
      std::cerr << kToolName
                << ": nothing was applied: the scan could not read everything in the stores "
                   "these models are in:\n";
      for (const auto& e : errors) std::cerr << "  " << escape_bytes(e) << "\n";
      return kExitFailed;
    }
  } else if (!p.has("yes")) {
    // Without a terminal to ask on, the plan printed is all there is to it.
    if (!streams_.in_tty) return not_asked(p);
    // The plan is already on standard output, so the question prints no lines of its own.
    if (!ask({})) return kExitFailed;
  }

  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Moving");
    // createSymlink is always true for tidy, matching the "leaving links behind" in the plan.
    return call("apply_budget_plan", {{"planItems", ids},
                                      {"target", settings.target},
                                      {"coldDir", settings.cold_dir},
                                      {"createSymlink", true}});
  }();
  if (!reply) return fail(reply.error());
  const auto& r = reply->value;
  // A run nobody watches says what it did on the desktop, once.
  if (scheduled) notify_after_tidy(r, settings.target == "cold", settings.cold_dir, notify_);
  if (as_json) {
    std::cout << reply->text << "\n";
  } else {
    for (const auto& id : r.at("done"))
      std::cout << (settings.target == "cold" ? "Moved " : "Trashed ")
                << escape_bytes(id.get<std::string>()) << "\n";
    for (const auto& s : r.at("skipped"))
      fail(s.value("modelId", "") + ": " + s.value("reason", ""));
    std::cout << "Freed " << human_size(r.value("freedBytes", 0ULL))
              << " on the home folder's disk.\n";
    if (!r.at("done").empty() && settings.target == "trash")
      std::cout << "Undo with: " << kToolName << " trash-list, then " << kToolName
                << " restore ID\n";
  }
  // Any skipped model makes the run fail, under --json as well.
  return r.at("skipped").empty() ? kExitOk : kExitFailed;
}

// Resolves the operands to this scan's ids and sets their pinned state in one command. For unpin,
// an operand already in the preferences' pin list is passed as given, so a pin whose model is gone
// can still be removed; the rest are resolved as for pin.
int Cli::pin(const Parsed& p, bool pinned) {
  std::vector<std::string> ids;
  std::vector<std::string> to_resolve;
  if (!pinned) {
    // A pin whose model no scan finds any more is removed as given.
    const auto prefs = call("get_preferences", json::object());
    if (!prefs) return fail(prefs.error());
    const auto pins = prefs->value.value("pinnedModels", std::vector<std::string>{});
    for (const auto& operand : p.operands)
      (std::ranges::find(pins, operand) != pins.end() ? ids : to_resolve).push_back(operand);
  } else {
    to_resolve = p.operands;
  }
  if (!to_resolve.empty()) {
    auto models = resolve(to_resolve);
    if (!models) return fail(models.error());
    ids.insert(ids.end(), models->ids.begin(), models->ids.end());
  }
  auto reply = call("pin_models", {{"modelIds", ids}, {"pinned", pinned}});
  if (!reply) return fail(reply.error());
  for (const auto& id : reply->value.at("done"))
    std::cout << (pinned ? "Pinned " : "Unpinned ") << escape_bytes(id.get<std::string>()) << "\n";
  for (const auto& f : reply->value.at("failed"))
    fail(f.value("modelId", "") + ": " + f.value("error", ""));
  return reply->value.at("failed").empty() ? kExitOk : kExitFailed;
}

// The gauge families of metrics, in the order printed.
struct Family {
  // name is the family name printed; help is its HELP text.
  const char* name;
  const char* help;
};
// This order is the output order, and samples of a family not listed here are never printed.
constexpr Family kFamilies[] = {
    {"corvane_models", "Models found, per store."},
    {"corvane_store_disk_bytes",
     "Bytes the models of each store take on disk (allocated blocks, as du counts them)."},
    {"corvane_reclaimable_bytes",
     "Bytes that removing the models of each store would free, each file counted once."},
    {"corvane_store_waste_bytes",
     "Bytes on disk wasted inside each store (old revisions, unfinished downloads and pulls, "
     "unused blobs), as prune would free them."},
    {"corvane_duplicate_bytes",
     "Bytes on disk that linking the identical model files held by several tools would free."},
    {"corvane_scan_errors", "Places the scan could not read in full; the figures may be short."},
};

// A label value in the text exposition format.
std::string label_value(std::string_view text) {
  // Escapes backslash, double quote and newline, as label values require, so a quote inside a user
  // name cannot end the label early; other bytes pass through.
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"')
      out += {'\\', c};
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Who owns a home folder, as the user label names them.
std::string owner_of(const std::string& home) {
  // The account name for the folder's owner id. If the folder cannot be stat'ed or the id has no
  // account, the folder's last component is used instead.
  struct stat st;
  if (::stat(home.c_str(), &st) == 0)
    if (const passwd* pw = ::getpwuid(st.st_uid)) return pw->pw_name;
  return std::filesystem::path(home).filename().native();
}

// Prints gauges in the text exposition format. Without --home it scans, finds waste and duplicates
// in this process and counts them per store. With --home it runs itself once for each home and
// adds user and home labels to the child's samples. Samples are grouped by family and printed in
// kFamilies order, with HELP and TYPE once each.
int Cli::metrics(const Parsed& p) {
  const bool loose = p.has("loose");
  std::map<std::string, std::vector<std::string>> samples;  // family -> lines
  bool failed = false;
  // Every --home value in order, since repeated keeps each one.
  const auto homes =
      p.repeated.contains("home") ? p.repeated.at("home") : std::vector<std::string>{};
  if (homes.empty()) {
    std::expected<Reply, std::string> scan = call("scan_all", {{"includeLoose", loose}});
    if (!scan) return fail(scan.error());
    std::expected<Reply, std::string> waste = call("find_store_waste", {{"includeLoose", false}});
    if (!waste) return fail(waste.error());
    std::expected<Reply, std::string> duplicates =
        call("find_duplicates", {{"includeLoose", loose}});
    if (!duplicates) return fail(duplicates.error());

    // Counters indexed like kStores; a model whose source is not a known store counts in no store.
    std::array<std::uint64_t, corvane::kStoreCount> models{}, disk{}, wasted{};
    std::map<std::string, std::string> source_of;  // model id -> its record's source
    const auto index_of = [](const std::string& source) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < corvane::kStoreCount; ++i)
        if (corvane::kStores[i].id == source) return i;
      return std::nullopt;
    };
    for (const auto& m : scan->value.at("models")) {
      const std::string source = m.value("source", "");
      source_of[m.value("id", "")] = source;
      if (auto i = index_of(source)) {
        ++models[*i];
        disk[*i] += m.value("diskBytes", 0ULL);
      }
    }
    for (const auto& item : waste->value.at("items")) {
      // The store of the model it belongs to; else the one its kind lives in.
      std::optional<std::size_t> i;
      if (auto it = source_of.find(item.value("modelId", "")); it != source_of.end())
        i = index_of(it->second);
      const std::string kind = item.value("kind", "");
      if (!i)
        i = index_of(kind == "partialPull" || kind == "orphanBlob" ? "Ollama" : "HuggingFace");
      if (i) wasted[*i] += item.value("diskBytes", 0ULL);
    }
    std::uint64_t duplicate = 0;
    for (const auto& g : duplicates->value.at("groups"))
      duplicate += g.value("reclaimableBytes", 0ULL);
    // Reclaimable bytes come from the scan's summary under each store's own key rather than being
    // summed here.
    const auto& summary = scan->value.at("summary");
    for (std::size_t i = 0; i < corvane::kStoreCount; ++i) {
      const auto& store = corvane::kStores[i];
      // Every store gets a sample, zeros included, so each store's series is printed on every run.
      const std::string label = "{store=\"" + std::string(store.cli_name) + "\"} ";
      samples["corvane_models"].push_back("corvane_models" + label + std::to_string(models[i]));
      samples["corvane_store_disk_bytes"].push_back("corvane_store_disk_bytes" + label +
                                                    std::to_string(disk[i]));
      samples["corvane_reclaimable_bytes"].push_back(
          "corvane_reclaimable_bytes" + label +
          std::to_string(summary.value(std::string(store.summary_key), 0ULL)));
      samples["corvane_store_waste_bytes"].push_back("corvane_store_waste_bytes" + label +
                                                     std::to_string(wasted[i]));
    }
    // The duplicate and scan-error gauges carry no store label.
    samples["corvane_duplicate_bytes"].push_back("corvane_duplicate_bytes " +
                                                 std::to_string(duplicate));
    samples["corvane_scan_errors"].push_back("corvane_scan_errors " +
                                             std::to_string(scan->value.at("errors").size()));
  } else {
    // Each home in a process of its own, as its owner (when run as root),
    // so that what Corvane keeps there (the last list, the hash cache) stays
    // theirs: this same program without --home, whose samples gain a user.
    for (const auto& home : homes) {
      struct stat st;
      // A home that is missing or is not a folder is reported and skipped; the others still run,
      // and the exit status becomes a failure.
      if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fail("Cannot read home folder " + home + ": " + corvane::os_error_text(errno));
        failed = true;
        continue;
      }
      int out[2];
      // Both ends are close-on-exec, but the child's dup2 copy on standard output is not, so after
      // exec the child's output still reaches the pipe.
      if (::pipe2(out, O_CLOEXEC) != 0)
        return fail("Cannot start: " + corvane::os_error_text(errno));
      const pid_t pid = ::fork();
      if (pid < 0) return fail("Cannot start: " + corvane::os_error_text(errno));
      // In the child, output goes to the pipe first. When running as root for a home owned by
      // another user, it sets that user's groups, then the group id, then the user id, since after
      // setuid there is no right left to change groups.
      if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        if (::geteuid() == 0 && st.st_uid != 0) {
          const passwd* pw = ::getpwuid(st.st_uid);
          // An owner id with no account gets no supplementary groups.
          if ((pw ? ::initgroups(pw->pw_name, st.st_gid) : ::setgroups(0, nullptr)) != 0 ||
              ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0) {
            std::fprintf(stderr, "%s: cannot become the owner of %s\n", kToolName, home.c_str());
            ::_exit(kExitFailed);
          }
        }
        ::setenv("HOME", home.c_str(), 1);
        // The caller's own places say nothing of another user's.
        for (const char* name :
             {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
              "OLLAMA_MODELS", "HF_HOME", "HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE"})
          ::unsetenv(name);
        // Runs this same binary again through /proc/self/exe with only metrics, and perhaps
        // --loose, so the child takes the branch without --home; it exits with 127 if exec fails.
        if (loose)
          ::execl("/proc/self/exe", kToolName, "metrics", "--loose", static_cast<char*>(nullptr));
        else
          ::execl("/proc/self/exe", kToolName, "metrics", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(out[1]);
      // Reads to end of file before waiting, so a child writing more than the pipe holds is never
      // left blocked while the parent waits.
      std::string text;
      char buffer[8192];
      for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(out[0]);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // A child killed by a signal or exiting non-zero counts as failed, and its output is
      // dropped.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("The metrics of " + home + " could not be made");
        failed = true;
        continue;
      }
      // The folder as well: two homes of one owner stay two series.
      const std::string user = "user=\"" + label_value(owner_of(home)) + "\",home=\"" +
                               label_value(corvane::path_text(home)) + "\"";
      // Goes through the child's output line by line. Comments and blank lines are dropped, since
      // this process prints its own HELP and TYPE lines; the family is the text up to the first
      // brace or space.
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.starts_with('#')) continue;
        const std::size_t brace = line.find('{'), space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string family = line.substr(0, std::min(brace, space));
        // For corvane_models{store="x"} 3 the labels go in after the brace, giving
        // {user=..,home=..,store="x"}. For corvane_scan_errors 0 a whole label set goes in before
        // the space.
        if (brace != std::string::npos && brace < space)
          line.insert(brace + 1, user + ",");
        else
          line.insert(space, "{" + user + "}");
        samples[family].push_back(std::move(line));
      }
    }
  }
  // A family with no samples, as when every home failed, prints nothing, not even its HELP.
  for (const auto& family : kFamilies) {
    auto it = samples.find(family.name);
    if (it == samples.end()) continue;
    std::cout << "# HELP " << family.name << " " << family.help << "\n# TYPE " << family.name
              << " gauge\n";
    for (const auto& line : it->second) std::cout << line << "\n";
  }
  return failed ? kExitFailed : kExitOk;
}

// Picks the subcommand by name. plan_on_output_ is set first because plan_width reads it: a plan
// is printed instead of asked about under --dry-run, or without --yes when standard input is not a
// terminal.
int Cli::run(const Parsed& p) {
  const std::string_view name = p.command->name;
  plan_on_output_ = p.has("dry-run") || (!p.has("yes") && !streams_.in_tty);
  if (name == "scan") return scan(p);
  if (name == "trash") return trash(p);
  if (name == "restore") return restore(p);
  if (name == "delete") return remove(p, p.operands);
  if (name == "trash-list") return trash_list(p);
  // An unreadable log kept aside at the user's word; the next action starts a new one.
  auto new_log = [&](const char* command, std::string_view log, std::string_view action) {
    auto reply = call(command, json::object());
    if (!reply) return fail(reply.error());
    std::cout << "The " << log << " was kept as " << reply->value.value("keptAs", "")
              << "; the next " << action << " starts a new one.\n";
    return kExitOk;
  };
  if (name == "new-restore-log") return new_log("set_aside_trash_log", "restore log", "trash");
  if (name == "new-move-log") return new_log("set_aside_move_log", "move log", "move");
  if (name == "report") return report(p);
  if (name == "move") return move(p);
  if (name == "prune") return prune(p);
  if (name == "duplicates") return duplicates(p);
  if (name == "verify") return verify(p);
  if (name == "tidy") return tidy(p);
  if (name == "metrics") return metrics(p);
  if (name == "pin") return pin(p, true);
  if (name == "unpin") return pin(p, false);
  // empty lists the trash itself and hands every entry id to remove, passing the listing on so the
  // trash is not read twice. For an empty trash, --json prints an empty plan with --dry-run and an
  // empty delete answer otherwise.
  if (name == "empty") {
    auto listed = corvane::trash_entries_in_trash();
    if (!listed) return fail(listed.error().message);
    std::vector<std::string> ids;
    for (const auto& e : *listed) ids.push_back(e.id);
    if (ids.empty()) {
      if (p.has("json"))
        std::cout << (p.has("dry-run")
                          ? R"({"action":"empty","entries":[],"notInTrash":[],"freesBytes":0})"
                          : R"({"done":[],"failed":[]})")
                  << "\n";
      else
        std::cout << "The trash holds nothing that Corvane put there.\n";
      return kExitOk;
    }
    return remove(p, ids, std::move(*listed));
  }
  // Reached only for a name that find_subcommand knows but this dispatch does not.
  return usage({"unknown subcommand " + std::string(name), nullptr});
}

}  // namespace

// Handles top-level help and the version before any subcommand, then parses the subcommand's
// options. Usage errors exit with kExitUsage. --help after a subcommand prints its help even when
// operands are missing, as parse allows.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto top_usage = [](const std::string& message) {
    std::cerr << kToolName << ": " << message << "\nTry '" << kToolName << " --help'.\n";
    return kExitUsage;
  };
  // With no arguments, the overall help goes to standard error and the exit is a usage error.
  if (args.empty()) {
    std::cerr << tool_help();
    return kExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    // "help NAME" prints that subcommand's help, and any further arguments are ignored.
    if (args[0] == "help" && args.size() > 1) {
      const SubcommandSpec* command = find_subcommand(args[1]);
      if (!command) return top_usage("unknown subcommand '" + escape_bytes(args[1]) + "'");
      std::cout << subcommand_help(*command);
      return kExitOk;
    }
    std::cout << tool_help();
    return kExitOk;
  }
  if (args[0] == "--version") {
    std::cout << kToolName << " " << corvane::product::kVersion << "\n";
    return kExitOk;
  }
  const SubcommandSpec* command = find_subcommand(args[0]);
  if (!command) {
    if (args[0].starts_with('-')) return top_usage("unknown option " + escape_bytes(args[0]));
    return top_usage("unknown subcommand '" + escape_bytes(args[0]) + "'");
  }
  auto parsed = parse(*command, std::vector<std::string>(args.begin() + 1, args.end()));
  if (!parsed) {
    std::cerr << kToolName << ": " << parsed.error().message << "\nTry '" << kToolName << " "
              << command->name << " --help'.\n";
    return kExitUsage;
  }
  if (parsed->has("help")) {
    std::cout << subcommand_help(*command);
    return kExitOk;
  }
  try {
    // The notification helper comes with the window's package, installed
    // beside this program's own prefix.
    std::error_code unknown;
    // The program's own path, used to find the helper beside it. If it cannot be read there is no
    // notifier, and notify_after_tidy then does nothing.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", unknown);
    Cli cli(Streams::detect(), unknown ? Notifier() : helper_notifier(notify_helper_beside(self)));
    return cli.run(*parsed);
  } catch (const std::exception& e) {
    // An answer of an unexpected shape; the command itself has already run.
    std::cerr << kToolName << ": " << escape_bytes(e.what()) << "\n";
    return kExitFailed;
  }
}
