#include "commands/registry.hpp"

#include <exception>
#include <memory>

#include "commands/commands.hpp"

namespace corvane {

namespace {

using enum ArgType;
using enum Runs;

const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      {"scan_all", Background, {{"includeLoose", Boolean}}, cmd_scan_all},
      {"scan_trash", Background, {}, cmd_scan_trash},
      {"save_report", Background, {{"content", Text}}, cmd_save_report},
      {"pick_folder", Background, {}, cmd_pick_folder},
      {"check_update", Background, {}, cmd_check_update},
      {"move_to_trash",
       Background,
       {{"modelId", Text},
        {"modelName", Text},
        {"source", Text},
        {"sizeBytes", U64},
        {"allPaths", TextList}},
       cmd_move_to_trash},
      {"open_external", Inline, {{"url", Text}}, cmd_open_external},
      {"platform_name", Inline, {}, cmd_platform_name},
      {"get_disk_usage", Background, {}, cmd_get_disk_usage},
      {"add_custom_path", Inline, {{"path", Text}}, cmd_add_custom_path},
      {"reveal_in_finder", Inline, {{"path", Text}}, cmd_reveal_in_finder},
      {"get_custom_paths", Inline, {}, cmd_get_custom_paths},
      {"move_to_external",
       Background,
       {{"destDir", Text},
        {"modelId", Text},
        {"includeLoose", Boolean},
        {"createSymlink", Boolean}},
       cmd_move_to_external},
      {"restore_from_trash", Background, {{"entryId", Text}}, cmd_restore_from_trash},
      {"delete_permanently", Background, {{"entryId", Text}}, cmd_delete_permanently},
      {"remove_custom_path", Inline, {{"path", Text}}, cmd_remove_custom_path},
      {"move_models_to_external",
       Background,
       {{"destDir", Text},
        {"modelIds", TextList},
        {"includeLoose", Boolean},
        {"createSymlink", Boolean}},
       cmd_move_models_to_external},
      {"pick_move_destination_folder", Background, {}, cmd_pick_move_destination_folder},
      {"move_models_to_trash",
       Background,
       {{"modelIds", TextList}, {"includeLoose", Boolean}},
       cmd_move_models_to_trash},
      {"restore_many_from_trash",
       Background,
       {{"entryIds", TextList}},
       cmd_restore_many_from_trash},
      {"delete_many_permanently",
       Background,
       {{"entryIds", TextList}},
       cmd_delete_many_permanently},
      {"export_report", Background, {{"content", Text}}, cmd_export_report},
      {"get_preferences", Inline, {}, cmd_get_preferences},
      {"set_preferences", Inline, {{"includeLoose", Boolean}}, cmd_set_preferences},
      {"find_store_waste", Background, {{"includeLoose", Boolean}}, cmd_find_store_waste},
      {"prune_store_waste",
       Background,
       {{"itemIds", TextList}, {"includeLoose", Boolean}},
       cmd_prune_store_waste},
      {"get_move_log", Background, {}, cmd_get_move_log},
      {"move_back", Background, {{"entryId", Text}}, cmd_move_back},
      {"move_models_apart",
       Background,
       {{"destDir", Text},
        {"modelIds", TextList},
        {"includeLoose", Boolean},
        {"createSymlink", Boolean}},
       cmd_move_models_apart},
      {"find_duplicates", Background, {{"includeLoose", Boolean}}, cmd_find_duplicates},
      {"link_duplicates",
       Background,
       {{"sha256s", TextList}, {"includeLoose", Boolean}},
       cmd_link_duplicates},
      {"set_aside_trash_log", Background, {}, cmd_set_aside_trash_log},
  };
  return commands;
}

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

std::string mismatch(const nlohmann::json& value, ArgType type) {
  return "invalid type: " + describe(value) + ", expected " + expected_name(type);
}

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
      if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
      if (value.is_number_integer())
        return std::unexpected(
            Error{kInvalidInput, "invalid value: " + describe(value) + ", expected u64"});
      break;
    case TextList:
      if (value.is_array()) {
        std::vector<std::string> list;
        list.reserve(value.size());
        for (const auto& item : value) {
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
};

}  // namespace

const char* changing_files_phrase(std::string_view command) {
  for (const auto& p : kChangingFiles)
    if (command == p.command) return p.doing;
  return nullptr;
}

std::span<const Command> command_table() {
  return table();
}

const Command* find_command(std::string_view name) {
  for (const auto& c : table())
    if (name == c.name) return &c;
  return nullptr;
}

Result<Args> decode_args(const Command& command, const nlohmann::json& args) {
  Args decoded;
  for (const auto& spec : command.args) {
    const std::string prefix =
        std::string("invalid args `") + spec.key + "` for command `" + command.name + "`: ";
    auto it = args.is_object() ? args.find(spec.key) : args.end();
    if (!args.is_object() || it == args.end())
      return std::unexpected(Error{
          kInvalidInput, prefix + "command " + command.name + " missing required key " + spec.key});
    auto value = decode_one(*it, spec.type);
    if (!value) return std::unexpected(value.error().prefixed(prefix));
    decoded.set(spec.key, std::move(*value));
  }
  return decoded;
}

Answer execute(const Command& command, const nlohmann::json& args, CommandContext& context) {
  auto error = [](const std::string& text) { return Answer{false, dump_compact(ojson(text))}; };
  auto decoded = decode_args(command, args);
  if (!decoded) return error(decoded.error().message);
  try {
    Outcome outcome = command.run(*decoded, context);
    if (!outcome) return error(outcome.error().message);
    return Answer{true, dump_compact(*outcome)};
  } catch (const std::exception& e) {
    // Commands report failures as values; this only keeps one answer per
    // request should something unforeseen escape.
    return error(std::string("Command ") + command.name + " failed: " + e.what());
  }
}

void dispatch(std::string_view name, nlohmann::json args, CommandContext& context,
              BackgroundRunner& runner, std::function<void(Answer)> reply,
              std::shared_ptr<const WorkToken> work) {
  const Command* command = find_command(name);
  if (!command) {
    reply(Answer{false, dump_compact(ojson("Command " + std::string(name) + " not found"))});
    return;
  }
  if (command->runs == Runs::Inline) {
    CommandContext own = context;
    own.work = work.get();
    reply(execute(*command, args, own));
    return;
  }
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
