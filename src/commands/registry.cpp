/*
 * Holds the one table of commands: for each command, its name, whether it runs inline or in the
 * background, its typed arguments, the function that runs it and the shape of its success answer.
 * dispatch looks a request's name up with find_command, then runs execute on the calling thread or
 * hands it to the BackgroundRunner. execute decodes the JSON arguments against the command's
 * ArgSpecs, calls the command and encodes the Outcome or Error as an Answer. describe_commands
 * turns the same table and the error code names into JSON, and changing_files_phrase picks out the
 * commands that change files.
 */
#include "commands/registry.hpp"

#include <exception>
#include <memory>

#include "commands/commands.hpp"

namespace corvane {

namespace {

using enum ArgType;
using enum Runs;
using enum Shape;

// The field names only reach describe_commands; nothing here checks a command's real output
// against them.
AnswerSpec record(std::vector<const char*> fields) {
  return {Record, std::move(fields)};
}
AnswerSpec records(std::vector<const char*> fields) {
  return {RecordList, std::move(fields)};
}

// Answers several commands share.
const AnswerSpec kMoveAnswer = record({"success", "movedTo", "symlinksCreated", "freedBytes",
                                       "error", "failureStates", "errorCode", "cancelled"});
const AnswerSpec kBulkAnswer = record({"done", "failed"});
// Used as the fields of get_disk_usage's record answer.
const std::vector<const char*> kSummaryFields = {
    "ollamaBytes",   "lmStudioBytes",    "huggingFaceBytes",  "looseBytes",     "whisperBytes",
    "comfyUiBytes",  "codingCacheBytes", "customBytes",       "totalBytes",     "totalDiskBytes",
    "llamaCppBytes", "hfDatasetsBytes",  "torchHubBytes",     "sdWebUiBytes",   "invokeAiBytes",
    "gpt4AllBytes",  "janBytes",         "textGenWebUiBytes", "pythonEnvBytes", "toolCacheBytes",
    "sandboxedBytes"};

// A function-local static, so it is built once, on the first call, with initialisation the
// language makes thread-safe. It is never changed afterwards, so the pointers find_command returns
// and the span command_table returns stay valid for the rest of the program. Lookups scan it in
// order, so if two entries shared a name, the later one could never be found.
const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      {"scan_all",
       Background,
       {{"includeLoose", Boolean}, {"columns", Boolean, true}},
       cmd_scan_all,
       record({"models", "summary", "errors", "placesLooked", "modelColumns"})},
      {"scan_trash",
       Background,
       {},
       cmd_scan_trash,
       records({"id", "modelName", "originalPaths", "trashedPaths", "trashedAt", "sizeBytes",
                "source", "trashedItems"})},
      {"save_report", Background, {{"content", Text}}, cmd_save_report, {String}},
      {"pick_folder", Background, {}, cmd_pick_folder, {StringOrNull}},
      {"check_update",
       Background,
       {},
       cmd_check_update,
       record({"version", "notes", "download_url"})},
      {"move_to_trash",
       Background,
       {{"modelId", Text},
        {"modelName", Text},
        {"source", Text},
        {"sizeBytes", U64},
        {"allPaths", TextList}},
       cmd_move_to_trash,
       record({"success", "deletedPaths", "error", "freedBytes", "volumes", "brokenLinks"})},
      {"open_external", Inline, {{"url", Text}}, cmd_open_external, {Null}},
      {"platform_name", Inline, {}, cmd_platform_name, {String}},
      {"get_disk_usage", Background, {}, cmd_get_disk_usage, record(kSummaryFields)},
      {"add_custom_path", Inline, {{"path", Text}}, cmd_add_custom_path, {Null}},
      {"reveal_in_finder", Inline, {{"path", Text}}, cmd_reveal_in_finder, {Null}},
      {"get_custom_paths", Inline, {}, cmd_get_custom_paths, {StringList}},
      {"move_to_external",
       Background,
       {{"destDir", Text},
        {"modelId", Text},
        {"includeLoose", Boolean},
        {"createSymlink", Boolean}},
       cmd_move_to_external,
       kMoveAnswer},
      {"restore_from_trash", Background, {{"entryId", Text}}, cmd_restore_from_trash, {Null}},
      {"delete_permanently", Background, {{"entryId", Text}}, cmd_delete_permanently, {Null}},
      {"remove_custom_path", Inline, {{"path", Text}}, cmd_remove_custom_path, {Null}},
      {"move_models_to_external",
       Background,
       {{"destDir", Text},
        {"modelIds", TextList},
        {"includeLoose", Boolean},
        {"createSymlink", Boolean}},
       cmd_move_models_to_external,
       kMoveAnswer},
      {"pick_move_destination_folder",
       Background,
       {},
       cmd_pick_move_destination_folder,
       {StringOrNull}},
      {"move_models_to_trash",
       Background,
       {{"modelIds", TextList}, {"includeLoose", Boolean}},
       cmd_move_models_to_trash,
       record({"success", "deletedPaths", "error", "entryIds", "freedBytes", "volumes",
               "brokenLinks"})},
      {"restore_many_from_trash",
       Background,
       {{"entryIds", TextList}},
       cmd_restore_many_from_trash,
       kBulkAnswer},
      {"delete_many_permanently",
       Background,
       {{"entryIds", TextList}},
       cmd_delete_many_permanently,
       kBulkAnswer},
      {"export_report",
       Background,
       {{"content", Text}},
       cmd_export_report,
       record({"path", "inDesktop", "desktopError"})},
      {"get_preferences",
       Inline,
       {},
       cmd_get_preferences,
       record({"includeLoose", "lastMoveDestination", "unusedMonths", "pinnedModels"})},
      {"set_preferences",
       Inline,
       {{"includeLoose", Boolean}},
       cmd_set_preferences,
       record({"includeLoose", "lastMoveDestination", "unusedMonths", "pinnedModels"})},
      {"find_store_waste",
       Background,
       {{"includeLoose", Boolean}},
       cmd_find_store_waste,
       record({"items"})},
      {"prune_store_waste",
       Background,
       {{"itemIds", TextList}, {"includeLoose", Boolean}},
       cmd_prune_store_waste,
       record({"pruned", "skipped", "freedBytes", "entryIds"})},
      {"get_move_log",
       Background,
       {},
       cmd_get_move_log,
       records({"id", "modelId", "modelName", "source", "sizeBytes", "movedAt", "paths"})},
      {"move_back",
       Background,
       {{"entryId", Text}},
       cmd_move_back,
       record({"success", "error", "restoredPaths"})},
      {"move_models_apart",
       Background,
       {{"destDir", Text},
        {"modelIds", TextList},
        {"includeLoose", Boolean},
        {"createSymlink", Boolean}},
       cmd_move_models_apart,
       kMoveAnswer},
      {"find_duplicates",
       Background,
       {{"includeLoose", Boolean}},
       cmd_find_duplicates,
       record({"groups", "misnamed"})},
      {"link_duplicates",
       Background,
       {{"sha256s", TextList}, {"includeLoose", Boolean}},
       cmd_link_duplicates,
       record({"linked", "skipped", "freedBytes", "cancelled", "linkedGroups"})},
      {"set_aside_trash_log", Background, {}, cmd_set_aside_trash_log, record({"keptAs"})},
      {"get_stores", Inline, {}, cmd_get_stores, record({"stores"})},
      {"set_aside_move_log", Background, {}, cmd_set_aside_move_log, record({"keptAs"})},
      {"get_last_scan",
       Background,
       {{"columns", Boolean, true}},
       cmd_get_last_scan,
       {RecordOrNull,
        {"models", "summary", "errors", "placesLooked", "scannedAt", "modelColumns"}}},
      {"get_freed_total",
       Background,
       {},
       cmd_get_freed_total,
       record({"freedBytes", "trashedBytes", "movedBytes"})},
      {"forget_move_destination", Inline, {}, cmd_forget_move_destination, {Null}},
      {"set_unused_months",
       Inline,
       {{"months", U64}},
       cmd_set_unused_months,
       record({"includeLoose", "lastMoveDestination", "unusedMonths", "pinnedModels"})},
      {"pin_models",
       Inline,
       {{"modelIds", TextList}, {"pinned", Boolean}},
       cmd_pin_models,
       record({"done", "failed"})},
      {"plan_budget",
       Background,
       {{"budgetBytes", U64},
        {"freeBytes", U64},
        {"target", Text},
        {"coldDir", Text},
        {"includeLoose", Boolean},
        {"olderThanDays", U64}},
       cmd_plan_budget,
       record({"items", "freesBytes", "afterBytes", "skipped"})},
      {"apply_budget_plan",
       Background,
       {{"planItems", TextList}, {"target", Text}, {"coldDir", Text}, {"createSymlink", Boolean}},
       cmd_apply_budget_plan,
       record({"done", "skipped", "freedBytes"})},
      {"verify_models",
       Background,
       {{"modelIds", TextList, true}, {"includeLoose", Boolean}},
       cmd_verify_models,
       record({"checked", "bytesRead", "damaged"})},
  };
  return commands;
}

// Types and shapes as the page's TypeScript spells them.
const char* type_name(ArgType type) {
  // Every ArgType has a case; "unknown" is reached only by a value outside the enumerators.
  switch (type) {
    case Text: return "string";
    case Boolean: return "boolean";
    case U64: return "number";
    case TextList: return "string[]";
  }
  return "unknown";
}

const char* shape_name(Shape shape) {
  switch (shape) {
    case Null: return "null";
    case String: return "string";
    case StringOrNull: return "string | null";
    case StringList: return "string[]";
    case Record: return "record";
    case RecordList: return "record[]";
    case RecordOrNull: return "record | null";
  }
  return "unknown";
}

// Our own error codes by the names the page gives them.
constexpr std::pair<const char*, int> kErrorCodeNames[] = {
    {"failed", kFailed},       {"invalidInput", kInvalidInput}, {"notFound", kNotFound},
    {"corrupt", kCorrupt},     {"refused", kRefused},           {"busy", kBusy},
    {"nameClash", kNameClash},
};

// U64 reads "u64" with no article, to match the "expected u64" wording that decode_one uses for
// negative integers.
const char* expected_name(ArgType type) {
  switch (type) {
    case Text: return "a string";
    case Boolean: return "a boolean";
    case U64: return "u64";
    case TextList: return "a sequence";
  }
  return "a value";
}

// How a JSON value reads in a mismatch message, e.g. `string "true"`.
std::string describe(const nlohmann::json& value) {
  // A string is dumped with its quotes, so "true" sent for a boolean reads as string "true".
  // Arrays and objects are named but never dumped, which keeps messages short.
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// Example: the number 5 sent for a Text argument gives "invalid type: integer `5`, expected a
// string".
std::string mismatch(const nlohmann::json& value, ArgType type) {
  return "invalid type: " + describe(value) + ", expected " + expected_name(type);
}

// What an optional argument the caller left out is.
Args::Value absent_value(ArgType type) {
  // Each alternative must match the getter the command will call; for example Boolean must give
  // bool so that args.boolean works, or std::get would throw.
  switch (type) {
    case Text: return std::string();
    case Boolean: return false;
    case U64: return std::uint64_t{0};
    case TextList: return std::vector<std::string>();
  }
  return false;
}

// Returns the Args::Value alternative for the declared type, or a kInvalidInput error; nothing is
// converted between JSON kinds.
Result<Args::Value> decode_one(const nlohmann::json& value, ArgType type) {
  switch (type) {
    case Text:
      if (value.is_string()) return value.get<std::string>();
      break;
    case Boolean:
      if (value.is_boolean()) return value.get<bool>();
      break;
    case U64:
      // Read the stored kind, never a converting get: a negative number would
      // silently wrap and a fraction would be cut.
      if (value.is_number_unsigned()) return value.get<std::uint64_t>();
      // A value stored as a signed integer but not negative is still accepted, as it can be when
      // the JSON was built from an int rather than parsed.
      if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
      // Example: -3 gives "invalid value: integer `-3`, expected u64". A float such as 2.5 falls
      // through to the type mismatch instead: "invalid type: floating point `2.5`, expected u64".
      if (value.is_number_integer())
        return std::unexpected(
            Error{kInvalidInput, "invalid value: " + describe(value) + ", expected u64"});
      break;
    case TextList:
      if (value.is_array()) {
        std::vector<std::string> list;
        list.reserve(value.size());
        for (const auto& item : value) {
          // One bad element fails the whole list, and the message names only that element: ["a",
          // 1] gives "invalid type: integer `1`, expected a string".
          if (!item.is_string()) return std::unexpected(Error{kInvalidInput, mismatch(item, Text)});
          list.push_back(item.get<std::string>());
        }
        return list;
      }
      break;
  }
  return std::unexpected(Error{kInvalidInput, mismatch(value, type)});
}

struct Phrase {
  const char* command;
  const char* doing;
};

// Names must match the table's names exactly. A file-changing command left out here gets null from
// changing_files_phrase, so a close would not wait for it.
constexpr Phrase kChangingFiles[] = {
    {"move_to_trash", "moving files to the trash"},
    {"move_models_to_trash", "moving files to the trash"},
    {"restore_from_trash", "restoring files from the trash"},
    {"restore_many_from_trash", "restoring files from the trash"},
    {"delete_permanently", "deleting files for good"},
    {"delete_many_permanently", "deleting files for good"},
    {"move_to_external", "moving models"},
    {"move_models_to_external", "moving models"},
    {"move_models_apart", "moving models"},
    {"move_back", "moving models back"},
    {"link_duplicates", "linking duplicates"},
    {"prune_store_waste", "removing unused store files"},
    {"apply_budget_plan", "moving models"},
};

}  // namespace

// Commands come out in table order. An argument's optional flag appears only when it is true, and
// fields appear only for the three record shapes. errorCodes maps each name in kErrorCodeNames to
// its integer.
ojson describe_commands() {
  ojson commands = ojson::array();
  for (const auto& c : table()) {
    ojson args = ojson::array();
    for (const auto& a : c.args) {
      ojson arg = {{"name", a.key}, {"type", type_name(a.type)}};
      if (a.optional) arg["optional"] = true;
      args.push_back(std::move(arg));
    }
    ojson answer = {{"shape", shape_name(c.answer.shape)}};
    if (c.answer.shape == Record || c.answer.shape == RecordList || c.answer.shape == RecordOrNull)
      answer["fields"] = c.answer.fields;
    commands.push_back(
        {{"name", c.name}, {"args", std::move(args)}, {"answer", std::move(answer)}});
  }
  ojson codes = ojson::object();
  for (const auto& [name, code] : kErrorCodeNames) codes[name] = code;
  return {{"commands", std::move(commands)}, {"errorCodes", std::move(codes)}};
}

// Linear scan; the first match wins.
const char* changing_files_phrase(std::string_view command) {
  for (const auto& p : kChangingFiles)
    if (command == p.command) return p.doing;
  return nullptr;
}

std::span<const Command> command_table() {
  return table();
}

// Returns null for an unknown name, which dispatch answers with kNotFound. A pointer it returns
// points into the static table, so a background task may hold it safely.
const Command* find_command(std::string_view name) {
  for (const auto& c : table())
    if (name == c.name) return &c;
  return nullptr;
}

// Walks the declared ArgSpecs in order and returns at the first failure; keys the command did not
// declare are ignored. If args is not an object, even optional arguments count as missing, though
// a command with no arguments still decodes to an empty Args.
Result<Args> decode_args(const Command& command, const nlohmann::json& args) {
  Args decoded;
  for (const auto& spec : command.args) {
    // Example: "invalid args `path` for command `add_custom_path`: ".
    const std::string prefix =
        std::string("invalid args `") + spec.key + "` for command `" + command.name + "`: ";
    auto it = args.is_object() ? args.find(spec.key) : args.end();
    // A left-out optional argument still gets a value, so the command's getter finds its key. An
    // explicit null is present, not left out, so it is decoded and fails the type check.
    if (spec.optional && args.is_object() && it == args.end()) {
      decoded.set(spec.key, absent_value(spec.type));
      continue;
    }
    // Example message: "invalid args `path` for command `add_custom_path`: command add_custom_path
    // missing required key path".
    if (!args.is_object() || it == args.end())
      return std::unexpected(Error{
          kInvalidInput, prefix + "command " + command.name + " missing required key " + spec.key});
    auto value = decode_one(*it, spec.type);
    if (!value) return std::unexpected(value.error().prefixed(prefix));
    decoded.set(spec.key, std::move(*value));
  }
  return decoded;
}

Answer failure_answer(const Error& error) {
  // The message is dumped as a JSON string literal, quotes included, so the json field always
  // parses as JSON on both success and failure.
  return Answer{false, dump_compact(ojson(error.message)), error.code};
}

// A decoding failure never reaches command.run. Success carries the compact dump of the Outcome
// with code 0.
Answer execute(const Command& command, const nlohmann::json& args, CommandContext& context) {
  auto decoded = decode_args(command, args);
  if (!decoded) return failure_answer(decoded.error());
  // Covers the command alone: decode_args runs before the try. Among what it catches is the
  // logic_error an Args getter throws for a key the command never declared, which becomes a
  // kFailed answer.
  try {
    Outcome outcome = command.run(*decoded, context);
    if (!outcome) return failure_answer(outcome.error());
    return Answer{true, dump_compact(*outcome)};
  } catch (const std::exception& e) {
    // Commands report failures as values; this only keeps one answer per
    // request should something unforeseen escape.
    return failure_answer(
        Error{kFailed, std::string("Command ") + command.name + " failed: " + e.what()});
  }
}

void dispatch(std::string_view name, nlohmann::json args, CommandContext& context,
              BackgroundRunner& runner, std::function<void(Answer)> reply,
              std::shared_ptr<const WorkToken> work) {
  const Command* command = find_command(name);
  if (!command) {
    reply(failure_answer(Error{kNotFound, "Command " + std::string(name) + " not found"}));
    return;
  }
  // The copy keeps one request's token out of the shared context. The caller's shared_ptr work
  // keeps the token alive while execute runs in this frame.
  if (command->runs == Runs::Inline) {
    CommandContext own = context;
    own.work = work.get();
    reply(execute(*command, args, own));
    return;
  }
  // The command pointer points into the static table; args, reply and the token's shared_ptr are
  // moved in, so the token lives as long as the task does. context is captured by reference, so
  // whatever owns it must outlive every task spawned here.
  runner.spawn([command, args = std::move(args), &context, reply = std::move(reply),
                work = std::move(work)] {
    // Each request its own copy, so that requests running side by side keep
    // their own progress.
    CommandContext own = context;
    own.work = work.get();
    reply(execute(*command, args, own));
  });
}

}  // namespace corvane
