/*
 * Holds the one table of subcommands (name, synopsis, summary, description, options, operand
 * counts) and turns it into four outputs: the top-level --help text, each subcommand's --help, a
 * roff man page and a bash completion script. table() builds the vector once, on its first call,
 * in function-local statics. Every public function here reads that same vector, so lookup, help
 * and completion list the same commands in the same order. wrap fills paragraphs to kHelpWidth
 * columns for terminal help. roff and roff_paragraphs escape text for man(7). completion_words
 * turns a Complete value into the bash statement that fills COMPREPLY.
 */
#include "tools/cli_help.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "core/stores.hpp"
#include "tools/cli_format.hpp"

namespace corvane::cli {

namespace {

// Column limit that wrap receives for every --help text; the man page leaves line filling to the
// formatter and never uses it.
constexpr std::size_t kHelpWidth = 80;

// The pieces joined in order.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// Shared option specs, copied by value into the options vector of every command that lists them.
// Editing one changes parsing, help, man page and completion for all of those commands at once.
const OptionSpec kHelp{'h', "help", nullptr, "Show this help and exit."};
// The short name 'y' lets -y stand for --yes, and find_short_option finds it under 'y'.
const OptionSpec kYes{'y', "yes", nullptr,
                      "Act without asking. Needed when standard input is not a terminal."};
const OptionSpec kDryRun{0, "dry-run", nullptr,
                         "Print the plan (what would be done and what it frees on disk) and "
                         "change nothing; exits 0."};
// Used by trash, delete, empty and move; scan, trash-list, prune, duplicates, verify and tidy
// define their own --json text.
const OptionSpec kPlanJson{0, "json", nullptr,
                           "Print the plan (with --dry-run, or when not asked) or the answer as "
                           "JSON."};
const OptionSpec kLoose{0, "loose", nullptr,
                        "Also look for loose model files in your own folders (Downloads, "
                        "Documents, Desktop and the like). Slower."};

// Appears only in the man page's NAME line, after the tool name and " - ".
constexpr const char* kToolSummary = "find AI models on disk and win back the space";

// Paragraphs are separated by "\n\n", the separator that both wrap and roff_paragraphs split on. A
// single "\n" inside a paragraph is plain whitespace to wrap, and roff passes it through as a line
// break.
constexpr const char* kToolDescription =
    "corvane-cli finds the AI models and AI-tool caches on this computer (Ollama, LM Studio, "
    "the Hugging Face hub cache, ComfyUI, Whisper, coding-assistant caches, folders you added "
    "in Corvane, and with --loose model files anywhere in your own folders) and wins the space "
    "back: to the desktop trash with one-step restore, or to another folder or drive with links "
    "left behind. It runs the same commands as the Corvane window and needs no display.\n\n"
    "Models are named by the id that scan prints; trash entries by the id that trash-list "
    "prints. A path that is not valid UTF-8 is printed with each such byte as \\xNN (and a "
    "backslash as \\\\); the model's id still acts on the file's exact name.";

// Appended after the description of each command whose destructive flag is set, in subcommand_help
// and in the man page, so that every command taking --yes explains the same asking rules.
constexpr const char* kAsksText =
    "Asks \"Proceed? [y/N]\" before acting when standard input is a terminal, with the plan "
    "above the question. Otherwise it acts only with --yes: without it the plan is printed, "
    "nothing changes and the exit status is 1. With --dry-run the plan is printed, nothing "
    "changes and the exit status is 0; with --json as well, the plan is JSON whose freesBytes "
    "is what it would free on disk.";

// The three codes match kExitOk, kExitFailed and kExitUsage in the header. tool_help prints this
// text indented by 2, and the man page prints it under EXIT STATUS.
constexpr const char* kExitText =
    "0 when everything asked for was done, 1 when a command failed or a question was answered "
    "with anything but yes, 2 on a usage error.";

// Both statics are built on the first call, and C++11 makes that initialization thread-safe. Later
// calls return the same vector, so pointers and spans into it stay valid for the rest of the
// program.
const std::vector<SubcommandSpec>& table() {
  // Built before commands because the --source option stores kSourceText.c_str(). That pointer
  // stays valid only because this string is static and never modified afterwards.
  static const std::string kSourceText =
      "Only models from source S, or from each of several separated by commas (envs,caches): " +
      source_choices() + ".";
  // Each entry gives, in order: name, synopsis, summary, description, options, min and max
  // operands (-1 means no limit), how operands complete and whether the command is destructive.
  // Entries that stop early take Complete::Nothing and destructive = false from the default member
  // initializers. For example, report accepts 0 or 1 operand and completes it as a file. The order
  // here is the order used in the subcommand list, the man page and the completion case branches.
  static const std::vector<SubcommandSpec> commands = {
      {"scan",
       "[--loose] [--source S] [--min-size SIZE] [--older-than DURATION] [--unused-for DURATION] "
       "[--sort KEY[:asc|:desc]] [--limit N] [--json | -q | --tsv]",
       "List the models found and the space they take",
       "Scans every known store and prints one row per model: its id (what trash and move "
       "take), name, source, size, the space its files take on disk (ON DISK: less than SIZE "
       "for sparse files, as du counts it), the bytes that removing it would free "
       "(RECLAIMABLE), its age, when it was last used and its path. Totals per source follow, "
       "then the texts of anything the scan could not read. The list is kept in ~/.corvane: "
       "an id that trash or move take later names the model this list showed under it, or "
       "nothing.\n\n"
       "The filters, the order and --limit apply to every form of the list, the totals and "
       "--json's summary included. Sizes are read in powers of 1024, as they are printed: "
       "1.5G is 1.5 x 2^30 bytes, 500M, 200K, or a plain number of bytes. Durations are a "
       "number followed by h (hours), d (days), w (weeks), m (months of 30 days) or y (years "
       "of 365 days), as in 12h, 90d, 6m or 1y.\n\n"
       "On a terminal, long ids, names and paths are shortened with an ellipsis to fit its "
       "width; piped output keeps them whole.\n\n"
       "LAST USED is when the model's files were last read, as the file system recorded it; "
       "\"unknown\" where nothing tells, as on a volume mounted noatime. With the usual "
       "relatime mount option it is right to within a day.",
       {kLoose,
        {0, "source", "S", kSourceText.c_str(), Complete::Sources},
        {0, "min-size", "SIZE",
         "Only the models of at least SIZE (their SIZE column), as in 1.5G."},
        {0, "older-than", "DURATION",
         "Only the models not modified for at least DURATION, as in 90d; models whose "
         "modification time is unknown are not listed."},
        {0, "unused-for", "DURATION",
         "Only the models not read for at least DURATION, as in 6m. Models whose last use is "
         "unknown are not listed.",
         Complete::Nothing},
        {0, "sort", "KEY[:asc|:desc]",
         "Order the rows by size, disk (space on disk), age, name or used (how long ago last "
         "used). Without a direction: size, disk, age and used descending (biggest, oldest, "
         "longest unused first), name ascending. Unknown times come last either way. Default: "
         "size.",
         Complete::SortKeys},
        {0, "limit", "N", "Show only the first N models (after the filters and the order)."},
        {0, "json", nullptr,
         "Print the scan result as JSON, as the window receives it; with filters, order or "
         "limit, only those records, in that order, with the summary counted over them."},
        {'q', "ids", nullptr, "Print only the ids, one a line, as trash and move take them."},
        {0, "tsv", nullptr,
         "Print tab-separated values under a header line: id, name, source, sizeBytes, "
         "diskBytes, reclaimableBytes, lastModified and lastUsed (seconds since 1970, empty when "
         "unknown) and path, names and paths with their exact bytes (a backslash, tab or line "
         "break written as \\\\, \\t, \\n or \\r)."},
        kHelp},
       0,
       0},
      {"trash",
       "[--yes] [--dry-run] [--json] ID...",
       "Move models to the desktop trash",
       "Moves every file and folder of each model named by its id to the desktop trash, as one "
       "trash entry per model that restore puts back in one step. The paths come from a fresh "
       "scan, never from the command line. Prints the ids of the trash entries made.\n\n"
       "An id names the model that the last scan listed under it; a model that is no longer "
       "that one (its file replaced, or gone with another now under its id) is refused until "
       "you scan again. Any path of a model names it too.",
       {kYes, kDryRun, kPlanJson, kHelp},
       1,
       -1,
       Complete::Nothing,
       true},
      {"restore",
       "ENTRY...",
       "Put trashed models back where they were",
       "Puts each trash entry's files and folders back where they came from. Nothing that is "
       "there again is overwritten: that entry fails and stays in the trash.",
       {kHelp},
       1,
       -1},
      {"delete",
       "[--yes] [--dry-run] [--json] ENTRY...",
       "Delete trashed models for good",
       "Deletes each trash entry's files and folders from the trash. This cannot be undone.",
       {kYes, kDryRun, kPlanJson, kHelp},
       1,
       -1,
       Complete::Nothing,
       true},
      {"trash-list",
       "[--json]",
       "List the models Corvane put in the trash",
       "Shows each trash entry whose files are still in the desktop trash: its id (what restore "
       "and delete take), the model's name, source, size, when it was trashed and where it came "
       "from.",
       {{0, "json", nullptr, "Print the entries as JSON, exactly as the window receives them."},
        kHelp},
       0,
       0},
      {"empty",
       "[--yes] [--dry-run] [--json]",
       "Delete every model Corvane put in the trash",
       "Deletes for good every entry that trash-list shows. What other programs put in the trash "
       "is left alone.",
       {kYes, kDryRun, kPlanJson, kHelp},
       0,
       0,
       Complete::Nothing,
       true},
      {"new-restore-log",
       "",
       "Keep an unreadable restore log aside and start a new one",
       "When the restore log cannot be read, Corvane lists nothing and changes nothing in the "
       "trash. This keeps the log aside under a new name, so that it can still be looked at, and "
       "lets the next trash start a new log. The entries of the old log are no longer listed; "
       "their files stay in the desktop trash.",
       {kHelp},
       0,
       0},
      {"new-move-log",
       "",
       "Keep an unreadable move log aside and start a new one",
       "When the move log cannot be read, Corvane moves nothing, since a move it could not log "
       "could not be undone. This keeps the log aside under a new name, so that it can still be "
       "looked at, and lets the next move start a new log. The moves of the old log can no "
       "longer be undone from the window; the links they left stay in place.",
       {kHelp},
       0,
       0},
      {"report",
       "[--loose] [--force] [FILE]",
       "Write a Markdown report of the models found",
       "Scans and writes a Markdown report: the storage per source and a table of every model "
       "with its name, source, size, age and path. Without FILE the report goes to standard "
       "output. The file is written in full beside FILE and then renamed into place; an existing "
       "FILE is never replaced without --force.",
       {kLoose, {0, "force", nullptr, "Replace FILE when it exists."}, kHelp},
       0,
       1,
       Complete::Files},
      {"move",
       "--to DIR [--no-link] [--yes] [--dry-run] [--json] ID...",
       "Move models to another folder or drive",
       "Moves the files and folders of each model named by its id into DIR, which must be an "
       "existing folder you can write to, and leaves a symbolic link at each old place so that "
       "the tools using the model still find it. Every path is checked before the first one "
       "moves, and nothing is removed from its old place before its copy is complete. Models "
       "are named as trash names them: by the id the last scan listed, or by a path.",
       {{0, "to", "DIR", "The destination folder.", Complete::Folders},
        {0, "no-link", nullptr, "Leave no links at the old places."},
        kYes,
        kDryRun,
        kPlanJson,
        kHelp},
       1,
       -1,
       Complete::Nothing,
       true},
      {"prune",
       "[--yes] [--dry-run] [--json] [ITEM...]",
       "Win back the space wasted inside the stores",
       "Lists the space the stores waste inside themselves, with its size: Hugging Face hub "
       "revisions that no branch, tag or pull request points at any more (with the blobs only "
       "they use), downloads that never finished, Ollama pulls that never finished and Ollama "
       "blobs that no model uses. Then moves it to the desktop trash, one trash entry per "
       "repository that restore puts back in one step. Without ITEM everything listed goes; "
       "ITEM names one item by the id the list shows. Nothing is taken from Ollama while any of "
       "its manifests cannot be read.",
       {kYes,
        kDryRun,
        {0, "json", nullptr,
         "Print the plan or the answer as JSON, the answer exactly as the window receives it."},
        kHelp},
       0,
       -1,
       Complete::Nothing,
       true},
      {"duplicates",
       "[--loose] [--link] [--yes] [--dry-run] [--json]",
       "Find the same model file held by several tools, and link the copies",
       "Lists the large files (50 MB or more) that several tools hold with exactly the same "
       "content, such as one GGUF pulled by Ollama, downloaded again by LM Studio and kept in the "
       "Hugging Face hub cache: each group's SHA-256, its copies with their sources and paths (the "
       "copy that would be kept first), and the space that linking them would free. Files are "
       "compared by size first and only files of equal size are read; hashes are kept in a cache, "
       "so a second run reads only what changed.\n\n"
       "With --link, every copy but one in each group is replaced by a link to the kept copy: a "
       "reflink (a clone sharing its blocks) where the file system makes them, else a hard link. "
       "Only copies on the kept copy's file system are linked; the others are listed and left "
       "alone. Every copy is compared byte for byte with the kept copy just before it is "
       "replaced (by the kernel, where it shares blocks), and each one "
       "changes in a single step, so a copy is always either the old file or the link.",
       {kLoose,
        {0, "link", nullptr, "Replace the copies by links to one of them."},
        kYes,
        kDryRun,
        {0, "json", nullptr,
         "Print the answer (or with --link the plan, when not acting) as JSON, answers exactly as "
         "the window receives them."},
        kHelp},
       0,
       0,
       Complete::Nothing,
       true},
      {"verify",
       "[--loose] [--json] [MODEL...]",
       "Check that model files are whole, without trusting their names",
       "Checks the files of every model found, or of the models named by the id the last scan "
       "listed: Ollama blobs and Hugging Face hub blobs against the hash their name claims (a "
       "SHA-256, or the git blob id of files kept in git), GGUF files by their header and "
       "whether the tensor data it promises fits in the file, safetensors files by their header "
       "and the end of their last tensor, and any model file by not being empty. Only blobs are "
       "read whole; a file checked before and unchanged since is not read again. Each damaged "
       "file is printed with its model and the reason; the exit status is 1 when one is found.",
       {kLoose,
        {0, "json", nullptr, "Print the answer as JSON, exactly as the window receives it."},
        kHelp},
       0,
       -1},
      {"tidy",
       "(--budget SIZE | --free SIZE) (--to DIR | --trash) [--unused-for DURATION] [--yes] "
       "[--dry-run] [--json] [--save-schedule | --scheduled]",
       "Keep the models on the home disk under a budget",
       "Plans which models leave the disk of your home folder so that the stores take no more "
       "than SIZE there (--budget), or so that SIZE is freed (--free), and prints the plan: the "
       "models used least recently go first (a model whose last use is unknown counts as the "
       "oldest), then the largest. Pinned models, models that something else uses (a link, a "
       "workflow, another tool's setting) and models already moved are never picked. With --to "
       "they move to DIR, which must be on another drive, leaving links behind that move-log "
       "entries can undo; with --trash they go to the desktop trash, from where restore puts "
       "them back. Every model is checked again just before it goes: one that changed since "
       "the plan stays. SIZE is a number with K, M, G or T, as in 200G.\n\n"
       "The plan is printed first; --dry-run stops there, and so does a run without a terminal "
       "and without --yes (with exit status 1).\n\n"
       "With --save-schedule the options are saved instead, for the corvane-tidy.timer user "
       "timer (weekly, off until enabled with systemctl --user enable --now "
       "corvane-tidy.timer), which runs tidy --scheduled. A scheduled run applies nothing when "
       "the scan had errors in the stores it would touch, and says why. One that moved or "
       "trashed anything sends one desktop notification when the window's package is "
       "installed and a session bus exists.",
       {{0, "budget", "SIZE", "What the stores may take on the home folder's disk."},
        {0, "free", "SIZE", "How much to free on the home folder's disk."},
        {0, "to", "DIR", "Move the models to DIR on another drive, leaving links.",
         Complete::Folders},
        {0, "trash", nullptr, "Move the models to the desktop trash."},
        {0, "unused-for", "DURATION",
         "Only models not used for DURATION (as in 90d, 6m or 1y) or of unknown last use."},
        kYes,
        kDryRun,
        {0, "json", nullptr, "Print the plan (and the outcome) as JSON, as the window gets them."},
        {0, "save-schedule", nullptr, "Save these options for the weekly timer and exit."},
        {0, "scheduled", nullptr,
         "Run with the saved options, without asking; what the timer runs."},
        kHelp},
       0,
       0,
       Complete::Nothing,
       true},
      {"pin",
       "MODEL...",
       "Keep models where they are whatever the budget",
       "Pins each model named by the id the last scan listed, or by a path: tidy and the window's "
       "budget never pick it. Pins are kept with Corvane's preferences.",
       {kHelp},
       1,
       -1,
       Complete::Nothing},
      {"unpin",
       "MODEL...",
       "Let tidy pick models again",
       "Removes the pins of the models named by id or path. A pinned id that no scan finds any "
       "more is unpinned as given.",
       {kHelp},
       1,
       -1,
       Complete::Nothing},
      {"metrics",
       "[--loose] [--home DIR]...",
       "Print the scan as Prometheus metrics",
       "Scans, looks for waste in the stores and for identical model files, and prints the "
       "figures in the Prometheus text exposition format, one gauge family each: models, bytes "
       "on disk and reclaimable bytes per store (label store), store waste per store, duplicate "
       "bytes and the number of places the scan could not read. node_exporter's textfile "
       "collector reads it from a file: corvane-cli metrics > "
       "/var/lib/prometheus/node-exporter/corvane.prom.tmp, then rename it to corvane.prom.\n\n"
       "With --home, each folder named is scanned as its own home, by its owner when run as "
       "root (so that Corvane's files there stay theirs), and every figure gains a user label. "
       "The first run hashes the files that have a twin of the same size; later runs read only "
       "what changed.",
       {kLoose,
        {0, "home", "DIR",
         "Scan the home folder DIR instead of your own, labelled with its owner; repeat for "
         "several.",
         Complete::Folders},
        kHelp},
       0,
       0},
  };
  // Returns a reference to the static vector, never a copy, so find_subcommand and
  // find_long_option can hand out pointers into it.
  return commands;
}

// Splits text into words and fills lines of at most `width` columns, each
// starting with `indent` spaces; paragraphs stay apart by an empty line.
std::string wrap(std::string_view text, std::size_t indent, std::size_t width) {
  // Output is the paragraphs in order, each one filled line by line, with a newline after every
  // line.
  std::string out;
  std::size_t start = 0;
  bool first_paragraph = true;
  // The loop runs while start <= size, so empty text still makes one pass (which produces
  // nothing). After the last paragraph, start = size + 2 ends the loop. Text that ends in "\n\n"
  // yields an empty last paragraph, and that adds only one blank line.
  while (start <= text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    // Each paragraph after the first is preceded by "\n". Because the previous paragraph already
    // ends in "\n", this gives exactly one empty line between paragraphs.
    if (!first_paragraph) out += "\n";
    first_paragraph = false;
    // istringstream needs an owning string, so the paragraph is copied. Extracting with >> splits
    // on any whitespace, which merges single line breaks and runs of spaces.
    std::istringstream words{std::string(text.substr(start, end - start))};
    std::string word, line;
    while (words >> word) {
      // A word joins the current line only if indent + line + one space + word stays within width.
      // For example, with indent 2, width 80 and a 70-character line, a 6-character word fits (79)
      // but an 8-character word (81) flushes the line. A single word wider than the limit still
      // gets a line of its own and goes past the width.
      if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
        out += std::string(indent, ' ') + line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    // Flushes the paragraph's last, partly filled line; an all-whitespace paragraph adds nothing
    // here.
    if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
    start = end + 2;
  }
  return out;
}

std::string option_label(const OptionSpec& option) {
  // Without a short name, four spaces take the place of "-x, " so that every "--" starts in the
  // same column. For example, "-q, --ids" and "    --json" line up, and a value gives "
  // --min-size SIZE".
  std::string label = option.short_name ? std::string("-") + option.short_name + ", " : "    ";
  label += std::string("--") + option.long_name;
  if (option.value) label += std::string(" ") + option.value;
  return label;
}

// Text for roff: backslashes and minus signs escaped, no line starting with
// a control character.
std::string roff(std::string_view text) {
  // The first pass turns each backslash into \e and each '-' into \- so groff prints a literal
  // backslash and a minus sign. Escaping happens before guarding, so the \& added below is not
  // escaped again.
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  std::string guarded;
  std::size_t line_start = 0;
  // The loop goes up to i == size so that a final line without a trailing newline is handled too.
  // A line starting with '.' or '\'' gets a \& prefix so it is not read as a request; for example
  // ".foo-bar" becomes "\&.foo\-bar".
  for (std::size_t i = 0; i <= out.size(); ++i) {
    if (i == out.size() || out[i] == '\n') {
      std::string_view line(out.data() + line_start, i - line_start);
      if (line.starts_with('.') || line.starts_with('\'')) guarded += "\\&";
      guarded += line;
      if (i < out.size()) guarded += '\n';
      line_start = i + 1;
    }
  }
  return guarded;
}

std::string roff_paragraphs(std::string_view text) {
  // Splits on "\n\n" exactly as wrap does and starts each piece with .PP, so the man page breaks
  // paragraphs where --help does. Each paragraph is escaped by roff and ends with a newline.
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    out += cat(".PP\n", roff(text.substr(start, end - start)), "\n");
    start = end + 2;
  }
  return out;
}

// Returns one bash statement that fills COMPREPLY, for use inside the case branches that
// bash_completion writes. Candidate words come from $cur in the generated function.
std::string completion_words(Complete complete) {
  switch (complete) {
    case Complete::Sources: {
      std::string words;
      // The source choices are the cli_name of each kStores entry, joined by single spaces and
      // offered through compgen -W.
      for (const StoreInfo& s : kStores) {
        if (!words.empty()) words += ' ';
        words += s.cli_name;
      }
      return cat("mapfile -t COMPREPLY < <(compgen -W \"", words, "\" -- \"$cur\")");
    }
    case Complete::SortKeys: {
      std::string words;
      for (const auto& key : sort_key_names()) words += (words.empty() ? "" : " ") + key;
      return cat("mapfile -t COMPREPLY < <(compgen -W \"", words, "\" -- \"$cur\")");
    }
    // compopt -o filenames makes bash treat the matches as paths (for example, appending a slash
    // to folders); its error output is discarded.
    case Complete::Folders:
      return "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")";
    case Complete::Files:
      return "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")";
    case Complete::Nothing: break;
  }
  // Complete::Nothing breaks out to here and offers nothing, so the shell inserts no words.
  return "COMPREPLY=()";
}

}  // namespace

// A span over the static vector; it stays valid for as long as the program runs.
std::span<const SubcommandSpec> subcommands() {
  return table();
}

// Linear search for an exact name match. It returns a pointer into the static table, or nullptr
// for a name that is not a subcommand.
const SubcommandSpec* find_subcommand(std::string_view name) {
  for (const auto& c : table())
    if (name == c.name) return &c;
  return nullptr;
}

// name is matched against long_name, which is stored without its leading "--", so the caller
// passes the bare name.
const OptionSpec* find_long_option(const SubcommandSpec& command, std::string_view name) {
  for (const auto& o : command.options)
    if (name == o.long_name) return &o;
  return nullptr;
}

const OptionSpec* find_short_option(const SubcommandSpec& command, char name) {
  // The short_name != 0 check keeps a 0 argument from matching the many options that have no short
  // form.
  for (const auto& o : command.options)
    if (o.short_name != 0 && o.short_name == name) return &o;
  return nullptr;
}

// The layout is: two usage lines, the description wrapped at column 0, the subcommand list, a
// pointer to per-subcommand help and the exit codes indented by 2.
std::string tool_help() {
  std::string out =
      cat("Usage: ", kToolName, " SUBCOMMAND [OPTIONS] [ARGUMENTS]\n       ", kToolName,
          " --help | --version\n\n", wrap(kToolDescription, 0, kHelpWidth), "\nSubcommands:\n");
  std::size_t name_width = 0;
  // name_width is the longest subcommand name. Each summary starts two spaces after that width:
  // with new-restore-log at 15 characters, "scan" is followed by 15 - 4 + 2 = 13 spaces.
  for (const auto& c : table()) name_width = std::max(name_width, std::string_view(c.name).size());
  for (const auto& c : table()) {
    const std::string name = c.name;
    out += cat("  ", name, std::string(name_width - name.size() + 2, ' '), c.summary, "\n");
  }
  out += std::string("\nRun '") + kToolName +
         " SUBCOMMAND --help' for the options of one subcommand.\n\nExit status:\n";
  out += wrap(kExitText, 2, kHelpWidth);
  return out;
}

std::string subcommand_help(const SubcommandSpec& command) {
  // The summary gets its full stop here, because the table's summaries carry none.
  std::string out = cat("Usage: ", kToolName, " ", command.name, " ", command.synopsis, "\n\n",
                        command.summary, ".\n\n", wrap(command.description, 0, kHelpWidth));
  if (command.destructive) out += cat("\n", wrap(kAsksText, 0, kHelpWidth));
  out += "\nOptions:\n";
  std::size_t label_width = 0;
  for (const auto& o : command.options) label_width = std::max(label_width, option_label(o).size());
  // Options text starts after 2 leading spaces, the widest label and a 2-space gap. For scan, the
  // widest label is "    --sort KEY[:asc|:desc]" at 26 characters, so the text starts at column
  // 30.
  const std::size_t text_column = 2 + label_width + 2;
  for (const auto& o : command.options) {
    const std::string label = option_label(o);
    // wrap indents every line by text_column. Erasing that indent from the first line lets it
    // follow the label on the same row, while continuation lines stay aligned under it.
    std::string text = wrap(o.text, text_column, kHelpWidth);
    text.erase(0, text_column);  // the first line goes beside the label
    out += cat("  ", label, std::string(label_width - label.size() + 2, ' '), text);
  }
  return out;
}

std::string man_page(std::string_view version) {
  std::string out;
  // The date field of .TH is left empty; the version goes in the footer field, escaped like other
  // text.
  out += cat(".TH CORVANE\\-CLI 1 \"\" \"", roff(cat(kToolName, " ", version)),
             "\" \"User Commands\"\n");
  out += cat(".SH NAME\n", roff(cat(kToolName, " - ", kToolSummary)), "\n");
  // The font escapes \fI and \fR are written directly, not through roff, so they stay escapes and
  // are not turned into literal backslashes.
  out += cat(".SH SYNOPSIS\n.B ", roff(kToolName),
             "\n.I subcommand\n[\\fIoptions\\fR] [\\fIarguments\\fR]\n");
  // .br starts a new line so that the two synopsis forms sit on separate lines, as in the --help
  // usage.
  out += cat(".br\n.B ", roff(kToolName), "\n", roff("--help | --version"), "\n");
  out += cat(".SH DESCRIPTION\n", roff_paragraphs(kToolDescription));
  out += ".SH SUBCOMMANDS\n";
  for (const auto& c : table()) {
    // The heading is quoted because the synopsis contains spaces; .SS would otherwise take only
    // its first word.
    out += cat(".SS \"", roff(cat(c.name, " ", c.synopsis)), "\"\n");
    out += cat(roff(cat(c.summary, ".")), "\n");
    out += roff_paragraphs(c.description);
    if (c.destructive) out += roff_paragraphs(kAsksText);
    // Each option becomes a .TP tagged paragraph. The tag line holds the bold -x short form when
    // there is one, the bold long name and the italic value name; the text follows on the next
    // line.
    for (const auto& o : c.options) {
      out += ".TP\n";
      if (o.short_name) {
        out += "\\fB\\-";
        out += o.short_name;
        out += "\\fR, ";
      }
      out += "\\fB";
      out += roff(cat("--", o.long_name));
      out += "\\fR";
      if (o.value) {
        out += " \\fI";
        out += roff(o.value);
        out += "\\fR";
      }
      out += '\n';
      out += roff(o.text);
      out += '\n';
    }
  }
  out += cat(".SH EXIT STATUS\n", roff(kExitText), "\n");
  out += ".SH ENVIRONMENT\n";
  // The environment variables and their meanings are listed here, not in the table, and are
  // printed as .TP entries with the name in bold.
  const std::pair<const char*, const char*> environment[] = {
      {"NO_COLOR", "When set and not empty, nothing is coloured."},
      {"COLUMNS", "The width of the terminal, when it cannot be asked."},
      {"HOME",
       "The home folder: where the stores are looked for, and where Corvane keeps its "
       "own files (in .corvane)."},
      {"XDG_DATA_HOME", "Holds the desktop trash (Trash); ~/.local/share when unset."},
      {"OLLAMA_MODELS, HF_HOME, HF_HUB_CACHE",
       "Where Ollama and the Hugging Face hub keep their models, when not in their usual place."},
  };
  for (const auto& [name, text] : environment)
    out += cat(".TP\n.B ", roff(name), "\n", roff(text), "\n");
  // The file entries are fixed roff text; they contain no '-' or backslash, so they are written
  // without passing through roff.
  out += ".SH FILES\n";
  out +=
      ".TP\n.I ~/.corvane/custom_paths.json\nThe folders added in Corvane; every model file "
      "in them is listed as a model of its own.\n";
  out +=
      ".TP\n.I ~/.corvane/trash_log.json\nWhich trash items belong to which model, so that "
      "restore and delete act on whole models.\n";
  out +=
      ".TP\n.I ~/.corvane/move_journal.json\nMoves in progress, so that one cut off by a crash "
      "is finished or rolled back by the next command.\n";
  out +=
      ".TP\n.I ~/.corvane/move_log.json\nModels moved to another drive, so that the window "
      "can move them back.\n";
  out += ".SH EXAMPLES\n";
  // Example command lines shown under EXAMPLES; each is escaped by roff, so its dashes print as
  // minus signs.
  const std::pair<const char*, const char*> examples[] = {
      {"corvane-cli scan --sort age", "The models found, oldest first."},
      {"corvane-cli scan --unused-for 6m", "The models not read for six months or more."},
      {"corvane-cli trash custom-old_model-4200000000",
       "Moves one model to the trash, asking first."},
      {"corvane-cli move --to /mnt/big --yes ollama-llama3-8b",
       "Moves a model to another drive, with a link left behind, without asking."},
      {"corvane-cli report ~/models.md", "Writes the report to a file."},
      {"corvane-cli scan --older-than 90d --min-size 1G --sort disk --limit 10",
       "The ten models that take the most disk among those of 1 GiB or more unchanged for 90 "
       "days."},
      {"corvane-cli trash --dry-run --json ollama-llama3-8b",
       "What trashing a model would do and free, as JSON, changing nothing."},
  };
  for (const auto& [command, text] : examples)
    out += cat(".TP\n.B ", roff(command), "\n", roff(text), "\n");
  return out;
}

// words holds every subcommand name plus --help and --version: the choices offered for the first
// word after the tool name.
std::string bash_completion() {
  std::string words;
  for (const auto& c : table()) words += std::string(c.name) + " ";
  words += "--help --version";

  // The generated function treats the first word before the cursor that does not start with '-' as
  // the subcommand. Until there is one, it completes subcommand names and the two global flags.
  std::string out =
      cat("# bash completion for corvane-cli\n"
          "_corvane_cli() {\n"
          "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
          "  local subcommand='' i\n"
          "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
          "    case ${COMP_WORDS[i]} in\n"
          "      -*) ;;\n"
          "      *) subcommand=${COMP_WORDS[i]}; break ;;\n"
          "    esac\n"
          "  done\n"
          "  if [[ -z $subcommand ]]; then\n"
          "    mapfile -t COMPREPLY < <(compgen -W \"",
          words,
          "\" -- \"$cur\")\n"
          "    return\n"
          "  fi\n"
          "  case $subcommand in\n");
  // One case branch per subcommand. If the previous word is a value-taking option, the branch
  // completes that value and returns. If the current word starts with '-', it offers the options.
  // Otherwise it completes operands according to the command's operands field.
  for (const auto& c : table()) {
    out += cat("    ", c.name, ")\n");
    std::string option_words;
    bool has_values = false;
    for (const auto& o : c.options) {
      // Both spellings are offered, for example "-q --ids" for scan.
      if (o.short_name) option_words += std::string("-") + o.short_name + " ";
      option_words += std::string("--") + o.long_name + " ";
      has_values = has_values || o.value;
    }
    // Removes the trailing space. This needs a non-empty option list; every entry in the table
    // lists kHelp, so there is always at least one word.
    option_words.pop_back();
    // The case $prev block is emitted only when some option takes a value. It matches only the
    // --long spelling, and no value-taking option in the table has a short one.
    if (has_values) {
      out += "      case $prev in\n";
      for (const auto& o : c.options)
        if (o.value)
          out +=
              cat("        --", o.long_name, ") ", completion_words(o.complete), "; return ;;\n");
      out += "      esac\n";
    }
    out +=
        cat("      if [[ $cur == -* ]]; then\n"
            "        mapfile -t COMPREPLY < <(compgen -W \"",
            option_words,
            "\" -- \"$cur\")\n"
            "        return\n"
            "      fi\n"
            "      ",
            completion_words(c.operands),
            "\n"
            "      ;;\n");
  }
  // Closes the case and the function, then registers the function for the corvane-cli command name
  // so that bash calls it on Tab.
  out +=
      "  esac\n"
      "}\n"
      "complete -F _corvane_cli corvane-cli\n";
  return out;
}

}  // namespace corvane::cli
