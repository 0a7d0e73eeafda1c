#pragma once

// Who else uses a record's files: links into them from the folders the scan
// walks, and the other tools' workflows, settings and model lists that name
// them. The scanners note what they meet; one pass after the scan turns it
// into each record's used_by list.

#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"

namespace corvane {

class WalkEntry;

inline constexpr const char* kLinkUser = "link";
inline constexpr const char* kOllamaTagUser = "Ollama tag";
inline constexpr const char* kComfyWorkflowUser = "ComfyUI workflow";
inline constexpr const char* kSdWebUiCheckpointUser = "SD web UI checkpoint";
inline constexpr const char* kInvokeAiModelUser = "InvokeAI model";
inline constexpr const char* kJanModelUser = "Jan model";

// The absolute place a link points to: its target read from the link, taken
// from the link's folder when relative, with "." and ".." folded as text
// (nothing is resolved on disk). Empty when the link cannot be read.
std::string link_target(const WalkEntry& link);

// Notes that the tool file `path` (of the given kind, shown as `name`) names
// the place `target`. Built in place: g++ 12 at -O3 takes a braced
// temporary of these for one read before it is written.
void note_user(std::vector<Reference>& out, std::string kind, std::string path, std::string name,
               std::string target);

// Notes a link a walk met as a reference, unless it points below `within`
// (the walk's own record, when the walk is one record's): links between a
// record's own files use nothing of another's.
void note_link(const WalkEntry& link, std::string_view within, std::vector<Reference>& out);

// The links that stop working once the record is gone: symbolic links into
// its paths, not other names (hard links) of its data.
std::size_t broken_link_count(const std::vector<UsedBy>& users);

// The first line of a record's description with users other than its
// fellow Ollama tags: "Used by the ComfyUI workflow {name}",
// "{n} links point into it, for example {path}", and so on.
std::string used_by_text(const std::vector<UsedBy>& users);

// Adds to each record the users that reach its files: the references whose
// target is one of its paths or lies below one, or is one of its files by
// identity (a link to a file the record holds under another name), and the
// hard links to its files that later records hold (the first record that
// holds a file, in the given order, is the one others use). A reference made
// from inside the record it reaches is no user. A record with a user other
// than a fellow tag that breaks without it becomes Risky, and its
// description names the first.
void settle_users(std::vector<ModelEntry>& models, const std::vector<Reference>& references);

}  // namespace corvane
