// corvane-cli: Corvane in a terminal. Every subcommand runs commands of the
// same table as the window (through a CommandSession without a desktop) and
// shows their answers for people; see cli_help.cpp for the subcommands.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "core/text.hpp"
#include "core/user_folders.hpp"
#include "reclaim/link_duplicates.hpp"
#include "reclaim/move_external.hpp"
#include "reclaim/trash_log.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "scanners/scanners.hpp"
#include "tools/cli_format.hpp"
#include "tools/cli_help.hpp"
#include "tools/cli_report.hpp"

namespace {

using namespace corvane::cli;
using json = nlohmann::json;

// What the three standard streams are connected to.
struct Streams {
  bool in_tty = false;
  bool out_tty = false;
  bool err_tty = false;
  bool out_color = false;
  bool err_color = false;
  std::optional<std::size_t> out_width;  // only when stdout is a terminal
  std::optional<std::size_t> err_width;

  static Streams detect() {
    Streams s;
    s.in_tty = ::isatty(STDIN_FILENO) == 1;
    s.out_tty = ::isatty(STDOUT_FILENO) == 1;
    s.err_tty = ::isatty(STDERR_FILENO) == 1;
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    s.out_color = use_color(s.out_tty, no_color, term);
    s.err_color = use_color(s.err_tty, no_color, term);
    if (s.out_tty) s.out_width = width_of(STDOUT_FILENO);
    if (s.err_tty) s.err_width = width_of(STDERR_FILENO);
    return s;
  }

 private:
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

std::string bold(std::string_view text, bool color) {
  return color ? "\x1b[1m" + std::string(text) + "\x1b[0m" : std::string(text);
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A usage error: its message, and the subcommand whose help to point to.
struct Usage {
  std::string message;
  const SubcommandSpec* command = nullptr;
};

struct Parsed {
  const SubcommandSpec* command = nullptr;
  std::map<std::string, std::string> values;  // long option name -> value ("" for flags)
  std::vector<std::string> operands;

  bool has(const char* name) const { return values.contains(name); }
  const std::string* value(const char* name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

std::expected<Parsed, Usage> parse(const SubcommandSpec& command, std::vector<std::string> args) {
  Parsed parsed;
  parsed.command = &command;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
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
      return std::nullopt;
    };
    if (arg.starts_with("--")) {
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
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const OptionSpec* option = find_short_option(command, arg[k]);
      if (!option)
        return std::unexpected(Usage{"unknown option -" + std::string(1, arg[k]), &command});
      std::optional<std::string> inline_value;
      if (option->value && k + 1 < arg.size()) inline_value = arg.substr(k + 1);
      if (auto error = take(*option, inline_value, "-" + std::string(1, arg[k])))
        return std::unexpected(*error);
      if (option->value) break;
    }
  }
  const auto count = static_cast<int>(parsed.operands.size());
  if (!parsed.has("help")) {
    if (count < command.min_operands)
      return std::unexpected(
          Usage{std::string(command.name) + " needs " +
                    (command.min_operands == 1 ? "at least one operand" : "more operands"),
                &command});
    if (command.max_operands >= 0 && count > command.max_operands)
      return std::unexpected(
          Usage{"too many operands for " + std::string(command.name) + ": " +
                    escape_bytes(parsed.operands[static_cast<std::size_t>(command.max_operands)]),
                &command});
  }
  return parsed;
}

class InlineRunner final : public corvane::BackgroundRunner {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

// A line on standard error saying what is going on, while it goes on; only
// when standard error is a terminal.
class Progress {
 public:
  Progress(const Streams& streams, std::string_view text) : shown_(streams.err_tty) {
    if (!shown_) return;
    std::fprintf(stderr, "%.*s...", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
  }
  ~Progress() {
    if (!shown_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  bool shown_;
};

// "Hashing 1.2G of 4.0G" on standard error while files are read, only when
// it is a terminal; redrawn when the figure shown changes.
class HashingLine {
 public:
  explicit HashingLine(const Streams& streams) : shown_(streams.err_tty) {
    progress_ = std::make_shared<corvane::WorkToken>();
    if (!shown_) return;
    std::fputs("Scanning...", stderr);
    std::fflush(stderr);
    progress_->listen({[this](std::uint64_t done, std::uint64_t total) {
      std::string text = total == 0 ? std::string("Scanning...")
                                    : "Hashing " + human_size(done) + " of " + human_size(total);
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
  std::shared_ptr<const corvane::WorkToken> progress() const { return progress_; }

 private:
  bool shown_;
  std::string last_;
  std::shared_ptr<corvane::WorkToken> progress_;
};

// A scanned model with the exact bytes of its path.
struct ModelRow {
  json record;
  std::string path;  // raw bytes
};

class Cli {
 public:
  explicit Cli(Streams streams) : streams_(streams), session_(desktop_) {}

  int run(const Parsed& p);

 private:
  struct Reply {
    json value;
    std::string text;  // the answer exactly as the command gave it
  };

  std::expected<Reply, std::string> call(
      const char* name, json args, std::shared_ptr<const corvane::WorkToken> progress = nullptr) {
    InlineRunner runner;
    corvane::Answer answer{false, ""};
    corvane::dispatch(
        name, std::move(args), session_.context(), runner,
        [&](corvane::Answer a) { answer = std::move(a); }, std::move(progress));
    json value = json::parse(answer.json, nullptr, false);
    if (!answer.ok)
      return std::unexpected(value.is_string() ? value.get<std::string>() : answer.json);
    return Reply{std::move(value), std::move(answer.json)};
  }

  int fail(std::string_view message) const {
    std::cerr << bold(kToolName, streams_.err_color) << ": " << escape_bytes(message) << "\n";
    return kExitFailed;
  }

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
    auto lines = layout_table(columns, rows, width);
    for (std::size_t i = 0; i < lines.size(); ++i)
      out << (i == 0 ? bold(lines[i], color) : lines[i]) << "\n";
  }

  // The models of a scan with their exact path bytes, taken from the
  // session's records of that same scan.
  std::vector<ModelRow> model_rows(const json& scan) {
    auto records = session_.context().last_scan->records();
    std::vector<ModelRow> rows;
    const auto& models = scan.at("models");
    for (std::size_t i = 0; i < models.size(); ++i) {
      std::string path = models[i].value("primaryPath", "");
      if (records && i < records->size() && (*records)[i].entry.id == models[i].value("id", ""))
        path = (*records)[i].entry.primary_path;
      rows.push_back({models[i], std::move(path)});
    }
    return rows;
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
    auto seen = corvane::load_kept_scan();
    const auto listed = [&](const std::string& id) {
      return seen && std::ranges::any_of(
                         *seen, [&](const corvane::KnownModel& k) { return k.entry.id == id; });
    };
    Chosen chosen;
    std::vector<std::optional<corvane::FileIdentity>> paths;  // for each operand named by path
    for (const auto& operand : operands) {
      struct stat st;
      if (!listed(operand) && ::lstat(operand.c_str(), &st) == 0) {
        paths.push_back(corvane::FileIdentity(st).file_only());
        chosen.loose = true;  // a path may be a loose file's
      } else {
        paths.emplace_back();
        chosen.loose = chosen.loose || operand.starts_with("loose-");
      }
    }
    std::expected<Reply, std::string> scan = [&] {
      Progress progress(streams_, "Scanning");
      return call("scan_all", {{"includeLoose", chosen.loose}});
    }();
    if (!scan) return std::unexpected(scan.error());
    const auto rows = model_rows(scan->value);
    const auto records = session_.context().last_scan->records();
    if (!records) return std::unexpected(std::string("The scan kept no records"));
    if (!seen) {
      seen = *records;
      (void)corvane::save_kept_scan(*seen);
    }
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
        auto matched = corvane::match_seen(*seen, {operands[i]}, now);
        if (!matched) return std::unexpected(matched.error().message);
        id = matched->front().id;
      }
      if (std::ranges::find(chosen.ids, id) != chosen.ids.end()) continue;
      auto row = std::ranges::find_if(
          rows, [&](const ModelRow& r) { return r.record.value("id", "") == id; });
      if (row == rows.end())
        return std::unexpected("Model was not found in the latest scan: " + id);
      chosen.rows.push_back(*row);
      chosen.ids.push_back(std::move(id));
    }
    return chosen;
  }

  // Whether to go ahead with a destructive step: --yes, or "y" typed at the
  // question on a terminal. The plan is shown above the question.
  std::expected<bool, Usage> confirm(const Parsed& p, const std::vector<std::string>& plan) const {
    if (p.has("yes")) return true;
    if (!streams_.in_tty)
      return std::unexpected(Usage{std::string(p.command->name) +
                                       " asks before acting; standard input is not a terminal, so "
                                       "pass --yes to act without asking",
                                   p.command});
    for (const auto& line : plan) std::cerr << line << "\n";
    std::cerr << "Proceed? [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) std::cerr << "\n";
    for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool yes = answer == "y" || answer == "yes";
    if (!yes) std::cerr << "Nothing was changed.\n";
    return yes;
  }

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

  // The width of a plan's rows, which are indented by two columns.
  std::optional<std::size_t> plan_width() const {
    if (!streams_.err_width) return std::nullopt;
    return std::max<std::size_t>(*streams_.err_width, 4) - 2;
  }

  int scan(const Parsed& p);
  int trash(const Parsed& p);
  int restore(const Parsed& p);
  int remove(const Parsed& p, std::vector<std::string> ids);
  int trash_list(const Parsed& p);
  int report(const Parsed& p);
  int move(const Parsed& p);
  int prune(const Parsed& p);
  int duplicates(const Parsed& p);
  int tidy(const Parsed& p);
  int pin(const Parsed& p, bool pinned);
  int print_bulk(const Reply& reply, std::string_view verb);

  Streams streams_;
  corvane::HeadlessDesktop desktop_;
  corvane::CommandSession session_;
};

int Cli::scan(const Parsed& p) {
  const bool as_json = p.has("json");
  if (as_json && (p.has("source") || p.has("sort")))
    return usage({"--json cannot be combined with --source or --sort", p.command});
  // Several sources may be named at once, separated by commas.
  std::optional<std::vector<std::string>> sources;
  if (const auto* s = p.value("source")) {
    sources.emplace();
    std::string_view rest = *s;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view name = rest.substr(0, comma);
      auto source = parse_source(name);
      if (!source)
        return usage(
            {"unknown source '" + escape_bytes(name) + "'; one of " + source_choices(), p.command});
      sources->push_back(std::move(*source));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (as_json && p.has("unused-for"))
    return usage({"--json cannot be combined with --unused-for", p.command});
  const std::string sort = p.value("sort") ? *p.value("sort") : "size";
  if (sort != "size" && sort != "age" && sort != "name" && sort != "used")
    return usage(
        {"unknown sort key '" + escape_bytes(sort) + "'; one of size, age, name, used", p.command});
  std::optional<std::int64_t> unused_for;
  if (const auto* d = p.value("unused-for")) {
    unused_for = corvane::cli::parse_duration(*d);
    if (!unused_for)
      return usage({"invalid length of time '" + escape_bytes(*d) +
                        "'; a number followed by d, w, m or y, as in 90d, 6m or 1y",
                    p.command});
  }

  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Scanning");
    return call("scan_all", {{"includeLoose", p.has("loose")}});
  }();
  if (!reply) return fail(reply.error());
  // The list shown is the one later ids name.
  if (auto records = session_.context().last_scan->records())
    (void)corvane::save_kept_scan(*records);
  if (as_json) {
    std::cout << reply->text << "\n";
    return kExitOk;
  }

  const std::int64_t now = std::time(nullptr);
  auto rows = model_rows(reply->value);
  if (sources)
    std::erase_if(rows, [&](const ModelRow& r) {
      return std::ranges::find(*sources, r.record.value("source", "")) == sources->end();
    });
  auto used = [](const ModelRow& r) -> std::optional<std::int64_t> {
    auto it = r.record.find("lastUsed");
    if (it == r.record.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  // Only models known to lie unread that long: an unknown last use is no
  // sign of either.
  if (unused_for)
    std::erase_if(rows, [&](const ModelRow& r) {
      const auto t = used(r);
      return !t || *t > now - *unused_for;
    });
  auto used_order = [&](const ModelRow& r) { return used(r).value_or(INT64_MAX); };
  auto size = [](const ModelRow& r) { return r.record.value("sizeBytes", 0ULL); };
  auto name = [](const ModelRow& r) { return corvane::to_lower_full(r.record.value("name", "")); };
  auto age = [](const ModelRow& r) {
    // Unknown times sort last.
    const auto t = r.record.value("lastModified", std::int64_t{0});
    return t > 0 ? t : INT64_MAX;
  };
  std::ranges::stable_sort(rows, [&](const ModelRow& a, const ModelRow& b) {
    if (sort == "age" && age(a) != age(b)) return age(a) < age(b);
    if (sort == "name" && name(a) != name(b)) return name(a) < name(b);
    if (sort == "used" && used_order(a) != used_order(b)) return used_order(a) < used_order(b);
    if (size(a) != size(b)) return size(a) > size(b);
    return name(a) < name(b);
  });

  if (rows.empty()) {
    std::cout << "No models found.\n";
  } else {
    std::vector<std::vector<std::string>> cells;
    for (const auto& r : rows)
      cells.push_back({escape_bytes(r.record.value("id", "")),
                       escape_bytes(r.record.value("name", "")),
                       source_label(r.record.value("source", "")), human_size(size(r)),
                       human_size(r.record.value("reclaimableBytes", 0ULL)),
                       age_text(r.record.value("lastModified", std::int64_t{0}), now),
                       corvane::cli::last_used_text(used(r), now), escape_bytes(r.path)});
    print_table({{"ID"},
                 {"NAME", Align::Left, Cut::End},
                 {"SOURCE"},
                 {"SIZE", Align::Right},
                 {"RECLAIMABLE", Align::Right},
                 {"AGE", Align::Right},
                 {"LAST USED", Align::Right},
                 {"PATH", Align::Left, Cut::Middle}},
                cells, std::cout, streams_.out_color, streams_.out_width);

    std::vector<std::vector<std::string>> totals;
    std::size_t all_count = 0;
    std::uint64_t all_size = 0, all_free = 0;
    for (const auto& s : source_names()) {
      std::size_t count = 0;
      std::uint64_t bytes = 0, free = 0;
      for (const auto& r : rows)
        if (r.record.value("source", "") == s) {
          ++count;
          bytes += size(r);
          free += r.record.value("reclaimableBytes", 0ULL);
        }
      if (count == 0) continue;
      totals.push_back(
          {source_label(s), std::to_string(count), human_size(bytes), human_size(free)});
      all_count += count;
      all_size += bytes;
      all_free += free;
    }
    totals.push_back(
        {"Total", std::to_string(all_count), human_size(all_size), human_size(all_free)});
    std::cout << "\n";
    print_table({{"SOURCE"},
                 {"MODELS", Align::Right},
                 {"SIZE", Align::Right},
                 {"RECLAIMABLE", Align::Right}},
                totals, std::cout, streams_.out_color, streams_.out_width);
  }

  const auto& errors = reply->value.at("errors");
  if (!errors.empty()) {
    std::cout << "\n" << bold("Not everything could be read:", streams_.out_color) << "\n";
    for (const auto& e : errors) std::cout << "  " << escape_bytes(e.get<std::string>()) << "\n";
  }
  return kExitOk;
}

int Cli::trash(const Parsed& p) {
  auto models = resolve(p.operands);
  if (!models) return fail(models.error());
  std::uint64_t bytes = 0;
  for (const auto& m : models->rows) bytes += m.record.value("reclaimableBytes", 0ULL);
  auto go = confirm(p, model_plan("Moving " + plural(models->rows.size(), "model", "models") +
                                      " (" + human_size(bytes) + ") to the trash:",
                                  models->rows));
  if (!go) return usage(go.error());
  if (!*go) return kExitFailed;

  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Moving to the trash");
    return call("move_models_to_trash",
                {{"modelIds", models->ids}, {"includeLoose", models->loose}});
  }();
  if (!reply) return fail(reply.error());
  const auto& r = reply->value;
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
  return fail(error.is_string() ? error.get<std::string>() : "Nothing was moved to the trash");
}

int Cli::print_bulk(const Reply& reply, std::string_view verb) {
  const auto done = reply.value.value("done", std::vector<std::string>{});
  for (const auto& id : done) std::cout << verb << " " << escape_bytes(id) << "\n";
  const auto& failed = reply.value.at("failed");
  for (const auto& f : failed) fail(f.value("entryId", "") + ": " + f.value("error", ""));
  return failed.empty() ? kExitOk : kExitFailed;
}

int Cli::restore(const Parsed& p) {
  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Restoring");
    return call("restore_many_from_trash", {{"entryIds", p.operands}});
  }();
  if (!reply) return fail(reply.error());
  return print_bulk(*reply, "Restored");
}

// Deletes trash entries for good (delete and empty).
int Cli::remove(const Parsed& p, std::vector<std::string> ids) {
  if (!p.has("yes") && streams_.in_tty) {
    auto listed = call("scan_trash", json::object());
    if (!listed) return fail(listed.error());
    std::vector<std::vector<std::string>> cells;
    std::uint64_t bytes = 0;
    for (const auto& id : ids) {
      auto it = std::ranges::find_if(listed->value,
                                     [&](const json& e) { return e.value("id", "") == id; });
      if (it == listed->value.end()) {
        cells.push_back({escape_bytes(id), "(not in the trash)", ""});
        continue;
      }
      bytes += it->value("sizeBytes", 0ULL);
      cells.push_back({escape_bytes(id), escape_bytes(it->value("modelName", "")),
                       human_size(it->value("sizeBytes", 0ULL))});
    }
    std::vector<std::string> plan{"Deleting " + plural(ids.size(), "trash entry", "trash entries") +
                                  " (" + human_size(bytes) + ") for good; this cannot be undone:"};
    auto lines = layout_table({{"ENTRY"}, {"NAME", Align::Left, Cut::End}, {"SIZE", Align::Right}},
                              cells, plan_width());
    for (std::size_t i = 1; i < lines.size(); ++i) plan.push_back("  " + lines[i]);
    auto go = confirm(p, plan);
    if (!go) return usage(go.error());
    if (!*go) return kExitFailed;
  } else if (auto go = confirm(p, {}); !go) {
    return usage(go.error());
  }
  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Deleting");
    return call("delete_many_permanently", {{"entryIds", ids}});
  }();
  if (!reply) return fail(reply.error());
  return print_bulk(*reply, "Deleted");
}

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
        from = paths.empty() ? "" : escape_bytes(paths.front());
        if (paths.size() > 1) from += " (+" + std::to_string(paths.size() - 1) + " more)";
        const std::int64_t at = e.trashed_at;
        const std::string age = age_text(at, now);
        rows.add({escape_bytes(e.id), escape_bytes(e.model_name), source_label(e.source),
                  human_size(e.size_bytes), age + (at > 0 && age != "today" ? " ago" : ""), from});
      });
  if (!listed) return fail(listed.error().message);
  if (rows.size() == 0) {
    std::cout << "The trash holds nothing that Corvane put there.\n";
    return kExitOk;
  }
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
  for (const auto& r : model_rows(reply->value))
    rows.push_back({r.record.value("name", ""), r.record.value("source", ""),
                    r.record.value("sizeBytes", 0ULL), r.record.value("reclaimableBytes", 0ULL),
                    r.record.value("lastModified", std::int64_t{0}), r.path});
  const std::time_t now = std::time(nullptr);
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
    if (auto written = corvane::write_file_atomic(*target, text); !written)
      return fail("Cannot write " + target->native() + ": " + written.error().message);
  } else {
    // Written in full beside the target, then renamed into a free name only.
    const std::string temp = target->native() + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
      return fail("Cannot write " + target->native() + ": " + corvane::os_error_text(errno));
    const bool written = corvane::write_all(fd, text) && ::fsync(fd) == 0;
    const int write_error = errno;
    ::close(fd);
    if (!written) {
      ::unlink(temp.c_str());
      return fail("Cannot write " + target->native() + ": " + corvane::os_error_text(write_error));
    }
    if (const int error = corvane::rename_no_replace(temp, *target)) {
      ::unlink(temp.c_str());
      if (error == EEXIST) return taken();
      return fail("Cannot write " + target->native() + ": " + corvane::os_error_text(error));
    }
  }
  std::cout << "Report written to " << escape_bytes(target->native()) << "\n";
  return kExitOk;
}

int Cli::move(const Parsed& p) {
  const std::string* to = p.value("to");
  if (!to) return usage({"move needs the destination: --to DIR", p.command});
  // The folder named on the command line is the user's own choice, as a
  // folder picked in the window is; it must still be one they can write to.
  auto destination = corvane::canonical_destination(*to);
  if (!destination) return fail(destination.error().message);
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
  auto go =
      confirm(p, model_plan("Moving " + plural(models->rows.size(), "model", "models") + " (" +
                                human_size(bytes) + ") to " + escape_bytes(destination->native()) +
                                (link ? ", leaving links behind:" : ", leaving no links behind:"),
                            models->rows));
  if (!go) return usage(go.error());
  if (!*go) return kExitFailed;

  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Moving");
    return call("move_models_to_external", {{"destDir", destination->native()},
                                            {"modelIds", models->ids},
                                            {"includeLoose", models->loose},
                                            {"createSymlink", link}});
  }();
  if (!reply) return fail(reply.error());
  const auto& r = reply->value;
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
  for (const auto& item : found->value.at("items")) {
    const std::string id = item.value("id", "");
    if (p.operands.empty()) ids.push_back(id);
    if (std::ranges::find(ids, id) != ids.end()) listed.push_back(item);
  }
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
  if (!ids.empty()) {
    std::vector<std::string> plan{"Pruning " + plural(ids.size(), "item", "items") + " (" +
                                  human_size(bytes) + ") into the trash:"};
    if (as_json) {
      auto lines = layout_table(columns, cells, plan_width());
      for (std::size_t i = 1; i < lines.size(); ++i) plan.push_back("  " + lines[i]);
    }
    auto go = confirm(p, plan);
    if (!go) return usage(go.error());
    if (!*go) return kExitFailed;
  }

  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Pruning");
    return call("prune_store_waste", {{"itemIds", ids}, {"includeLoose", false}});
  }();
  if (!reply) return fail(reply.error());
  const auto& r = reply->value;
  const auto& skipped = r.at("skipped");
  if (as_json) {
    std::cout << reply->text << "\n";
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

int Cli::duplicates(const Parsed& p) {
  const bool loose = p.has("loose"), as_json = p.has("json"), link = p.has("link");
  std::expected<Reply, std::string> found = [&] {
    HashingLine line(streams_);
    return call("find_duplicates", {{"includeLoose", loose}}, line.progress());
  }();
  if (!found) return fail(found.error());
  const auto& groups = found->value.at("groups");
  if (as_json && !link) {
    std::cout << found->text << "\n";
    return kExitOk;
  }

  std::vector<std::string> to_link;
  std::uint64_t winnable = 0;
  for (const auto& g : groups)
    if (g.value("reclaimableBytes", 0ULL) > 0) {
      to_link.push_back(g.value("sha256", ""));
      winnable += g.value("reclaimableBytes", 0ULL);
    }
  if (!as_json) {
    if (groups.empty()) std::cout << "No identical model files found.\n";
    for (const auto& g : groups) {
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
        cells.push_back({first ? "keep" : "", source_label(c.value("source", "")),
                         escape_bytes(c.value("modelId", "")), escape_bytes(c.value("path", ""))});
        first = false;
      }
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
  if (to_link.empty()) {
    if (!as_json)
      std::cout << "Nothing to link.\n";
    else
      std::cout << R"({"linked":[],"skipped":[],"freedBytes":0})"
                << "\n";
    return kExitOk;
  }
  auto go = confirm(p, {"Linking the copies of " + plural(to_link.size(), "group", "groups") +
                        " (" + human_size(winnable) + " to win); every copy is read again first."});
  if (!go) return usage(go.error());
  if (!*go) return kExitFailed;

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

// What tidy is told to do: the arguments of plan_budget. The timer's runs
// read them from the data folder, where --save-schedule put them.
struct TidySettings {
  std::uint64_t budget_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::string target;    // "cold" or "trash"
  std::string cold_dir;  // for "cold"
  std::uint64_t older_than_days = 0;
};

constexpr const char* kScheduleName = "tidy_schedule.json";

json to_json(const TidySettings& t) {
  return {{"budgetBytes", t.budget_bytes},
          {"freeBytes", t.free_bytes},
          {"target", t.target},
          {"coldDir", t.cold_dir},
          {"olderThanDays", t.older_than_days}};
}

std::expected<TidySettings, std::string> load_schedule() {
  auto folder = corvane::app_data_folder();
  if (!folder) return std::unexpected(std::string("Cannot find home folder"));
  const auto path = *folder / kScheduleName;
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

int Cli::tidy(const Parsed& p) {
  const bool scheduled = p.has("scheduled");
  TidySettings settings;
  if (scheduled) {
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
    if (!to == !p.has("trash"))
      return usage({to ? "--to and --trash cannot be combined"
                       : "tidy needs where the models go: --to DIR or --trash",
                    p.command});
    settings.target = to ? "cold" : "trash";
    if (to) {
      // Kept as the real folder: the timer runs from another folder.
      auto canonical = corvane::canonical_destination(*to);
      settings.cold_dir = canonical ? canonical->native() : *to;
    }
    if (const auto* d = p.value("unused-for")) {
      const auto seconds = corvane::cli::parse_duration(*d);
      if (!seconds)
        return usage({"invalid length of time '" + escape_bytes(*d) +
                          "'; a number followed by d, w, m or y, as in 90d, 6m or 1y",
                      p.command});
      settings.older_than_days = static_cast<std::uint64_t>(*seconds / 86'400);
    }
  }

  if (p.has("save-schedule")) {
    auto folder = corvane::app_data_folder();
    if (!folder) return fail("Cannot find home folder");
    if (auto made = corvane::create_folders(*folder); !made) return fail(made.error().message);
    const auto path = *folder / kScheduleName;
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
  for (const auto& item : plan.at("items")) {
    ids.push_back(item.value("modelId", ""));
    bytes += item.value("diskBytes", 0ULL);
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
  lines.push_back("Frees " + human_size(plan.value("freesBytes", 0ULL)) +
                  "; the models then take " + human_size(plan.value("afterBytes", 0ULL)) +
                  " on the home folder's disk.");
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
  if (ids.empty()) return kExitOk;

  if (scheduled) {
    // A store read only in part may hide what uses its models: a run nobody
    // watches leaves it for the user to look at.
    std::vector<std::string> paths;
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
    // Without a terminal to ask on, the plan is all there is to it.
    if (!streams_.in_tty) return kExitOk;
    auto go = confirm(p, {});
    if (!go) return usage(go.error());
    if (!*go) return kExitFailed;
  }

  std::expected<Reply, std::string> reply = [&] {
    Progress progress(streams_, "Moving");
    return call("apply_budget_plan", {{"planItems", ids},
                                      {"target", settings.target},
                                      {"coldDir", settings.cold_dir},
                                      {"createSymlink", true}});
  }();
  if (!reply) return fail(reply.error());
  const auto& r = reply->value;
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
  return r.at("skipped").empty() ? kExitOk : kExitFailed;
}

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

int Cli::run(const Parsed& p) {
  const std::string_view name = p.command->name;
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
  if (name == "tidy") return tidy(p);
  if (name == "pin") return pin(p, true);
  if (name == "unpin") return pin(p, false);
  if (name == "empty") {
    auto listed = call("scan_trash", json::object());
    if (!listed) return fail(listed.error());
    std::vector<std::string> ids;
    for (const auto& e : listed->value) ids.push_back(e.value("id", ""));
    if (ids.empty()) {
      std::cout << "The trash holds nothing that Corvane put there.\n";
      return kExitOk;
    }
    return remove(p, ids);
  }
  return usage({"unknown subcommand " + std::string(name), nullptr});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto top_usage = [](const std::string& message) {
    std::cerr << kToolName << ": " << message << "\nTry '" << kToolName << " --help'.\n";
    return kExitUsage;
  };
  if (args.empty()) {
    std::cerr << tool_help();
    return kExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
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
    Cli cli(Streams::detect());
    return cli.run(*parsed);
  } catch (const std::exception& e) {
    // An answer of an unexpected shape; the command itself has already run.
    std::cerr << kToolName << ": " << escape_bytes(e.what()) << "\n";
    return kExitFailed;
  }
}
