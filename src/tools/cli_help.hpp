#pragma once

// The subcommands of corvane-cli with their options and help texts. The
// option parser, --help, the man page and the bash completion are all made
// from this one table, so they cannot disagree.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

inline constexpr const char* kToolName = "corvane-cli";

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What the shell offers when completing an option's value or an operand.
enum class Complete { Nothing, Sources, SortKeys, Folders, Files };

struct OptionSpec {
  char short_name;        // 0 when there is none
  const char* long_name;  // without the leading "--"
  const char* value;      // the value's name in help texts; nullptr for a flag
  const char* text;
  Complete complete = Complete::Nothing;
};

struct SubcommandSpec {
  const char* name;
  const char* synopsis;  // what follows "corvane-cli NAME"
  const char* summary;   // one line, no final full stop
  // Paragraphs separated by an empty line.
  const char* description;
  std::vector<OptionSpec> options;
  // The smallest and largest number of operands (-1: no limit).
  int min_operands;
  int max_operands;
  Complete operands = Complete::Nothing;
  // Asks "Proceed? [y/N]" on a terminal; takes --yes.
  bool destructive = false;
};

std::span<const SubcommandSpec> subcommands();
const SubcommandSpec* find_subcommand(std::string_view name);
const OptionSpec* find_long_option(const SubcommandSpec& command, std::string_view name);
const OptionSpec* find_short_option(const SubcommandSpec& command, char name);

// The texts --help prints, wrapped to 80 columns.
std::string tool_help();
std::string subcommand_help(const SubcommandSpec& command);

// The manual page (roff, man(7) macros) and the bash completion script.
std::string man_page(std::string_view version);
std::string bash_completion();

}  // namespace corvane::cli
