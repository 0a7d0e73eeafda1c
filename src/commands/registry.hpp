#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/model.hpp"
#include "core/work.hpp"

namespace corvane {

class Desktop;
class LastScan;
class TrustedMoveDestinations;

// Inputs the shell hands to commands, never read from the request.
struct CommandContext {
  Desktop& desktop;
  TrustedMoveDestinations& trusted;
  // The records of this process's last scan; without one, commands that act
  // on a named model scan afresh each time.
  LastScan* last_scan = nullptr;
  // The request's progress and stop request, handed down through everything
  // the command does that takes a while (its scan included); null when
  // nobody follows the request.
  const WorkToken* work = nullptr;
};

enum class ArgType { Text, Boolean, U64, TextList };
enum class Runs { Inline, Background };

struct ArgSpec {
  const char* key;
  ArgType type;
  // An argument a caller may leave out: it is then false, empty or 0. Only
  // ever added to a command, so that callers from before it keep working.
  bool optional = false;
};

// What a command answers on success, as the page's wrappers type it: the kind
// of value and, for a record or a list of records, the names of the record's
// top-level fields (every field the command can write, also those it writes
// only sometimes).
enum class Shape { Null, String, StringOrNull, StringList, Record, RecordList, RecordOrNull };

struct AnswerSpec {
  Shape shape = Shape::Null;
  std::vector<const char*> fields = {};
};

// Decoded arguments, looked up by the key the command declared.
class Args {
 public:
  using Value = std::variant<std::string, bool, std::uint64_t, std::vector<std::string>>;
  void set(std::string key, Value value) { values_.emplace_back(std::move(key), std::move(value)); }
  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  std::uint64_t u64(std::string_view key) const { return get<std::uint64_t>(key); }
  const std::vector<std::string>& text_list(std::string_view key) const {
    return get<std::vector<std::string>>(key);
  }

 private:
  template <class T>
  const T& get(std::string_view key) const {
    for (const auto& [k, v] : values_)
      if (k == key) return std::get<T>(v);
    throw std::logic_error("argument not declared: " + std::string(key));
  }
  std::vector<std::pair<std::string, Value>> values_;
};

// A command's outcome: its result as JSON, or one error sentence.
using Outcome = Result<ojson>;
using CommandFn = Outcome (*)(const Args&, CommandContext&);

struct Command {
  const char* name;
  Runs runs;
  std::vector<ArgSpec> args;  // in decoding order
  CommandFn run;
  AnswerSpec answer = {};
};

// The one table of commands.
std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// The table as data: every command with its arguments (name and type) and
// its answer (shape and fields), and the error codes a failure carries. The
// page keeps a copy of it (ui/src/commands.json) that its tests hold its
// typed wrappers to, and a test here holds the copy to this.
ojson describe_commands();

// Decodes a request's argument object; fails with the fixed decoding text.
Result<Args> decode_args(const Command& command, const nlohmann::json& args);

// One encoded answer: the result's compact JSON, or the error as a JSON
// string together with the error's code (an errno value or an ErrorCode).
struct Answer {
  bool ok;
  std::string json;
  int code = 0;
};

// A failed answer: the error's sentence as a JSON string, and its code.
Answer failure_answer(const Error& error);

// Decodes, runs and encodes one request on the calling thread.
Answer execute(const Command& command, const nlohmann::json& args, CommandContext& context);

// Where background commands run.
class BackgroundRunner {
 public:
  virtual ~BackgroundRunner() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

// Handles one request: unknown names and inline commands are answered before
// this returns; background commands are handed to the runner, which answers
// later on its thread. `reply` is called exactly once either way. The
// command sees `work` (when given) in its context.
void dispatch(std::string_view name, nlohmann::json args, CommandContext& context,
              BackgroundRunner& runner, std::function<void(Answer)> reply,
              std::shared_ptr<const WorkToken> work = nullptr);

// What a command that changes files is doing while it runs, as a short
// present-participle phrase ("moving models"); null for a command that
// changes no file (a scan, a find), which can be cut off at any time.
const char* changing_files_phrase(std::string_view command);

}  // namespace corvane
