#include <algorithm>
#include <set>

#include "commands/commands.hpp"
#include "core/text.hpp"
#include "reclaim/link_duplicates.hpp"
#include "scanners/duplicates.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

constexpr const char* kUnknownHashText = "No identical files have this hash in a fresh scan";

ojson to_json(const DuplicateGroup& g) {
  ojson copies = ojson::array();
  for (const auto& c : g.copies)
    copies.push_back({{"path", path_text(c.path)},
                      {"modelId", c.model_id},
                      {"source", to_string(c.source)},
                      {"device", c.unit.device},
                      {"inode", c.unit.inode},
                      {"alreadyLinked", c.already_linked},
                      {"misnamed", c.misnamed}});
  return ojson{{"sha256", g.sha256},
               {"sizeBytes", g.size},
               {"copies", std::move(copies)},
               {"alreadyLinked", g.already_linked},
               {"sameFileSystem", g.same_file_system},
               {"reclaimableBytes", g.reclaimable}};
}

}  // namespace

// A fresh scan each time: the units come from the statuses it reads. The
// copy to keep comes first in each group's copies.
Outcome cmd_find_duplicates(const Args& args, CommandContext& context) {
  const ScanResult scan = run_scan(args.boolean("includeLoose"), context.work);
  if (stopped(context.work)) return std::unexpected(cancelled_error());
  HashCache cache = HashCache::in_data_folder();
  auto found = find_duplicates(scan, cache, context.work);
  if (!found) return std::unexpected(std::move(found.error()));
  // Names a crashed link run left beside these copies are looked for here,
  // in the few folders that hold duplicates, not in a walk of their own.
  for (const auto& g : found->groups) remove_stale_link_names(g);
  ojson groups = ojson::array();
  for (const auto& g : found->groups) groups.push_back(to_json(g));
  ojson misnamed = ojson::array();
  for (const auto& m : found->misnamed)
    misnamed.push_back({{"path", path_text(m.path)},
                        {"claimedSha256", m.claimed},
                        {"sha256", m.sha256},
                        {"claimedHash", to_string(m.claimed_kind)},
                        {"modelId", m.model_id}});
  return ojson{{"groups", std::move(groups)}, {"misnamed", std::move(misnamed)}};
}

// The groups come from a fresh scan and find, never from the page: a hash
// names the group that has it now, and every copy is compared with the kept
// copy before it is replaced. The find keeps the pages it reads: the
// comparison reads the same files right after (and drops them). A run that is stopped answers what
// it did all the same, with "cancelled" true: the groups linked before the stop stay linked.
Outcome cmd_link_duplicates(const Args& args, CommandContext& context) {
  const std::vector<std::string>& wanted = args.text_list("sha256s");
  const WorkToken* work = context.work;
  LinkReport report;
  std::vector<std::string> unknown;
  std::vector<std::string> linked_groups;
  bool cancelled = false;

  HashCache cache = HashCache::in_data_folder();
  const ScanResult scan = run_scan(args.boolean("includeLoose"), work);
  std::optional<DuplicateFind> found;
  if (stopped(work)) {
    cancelled = true;
  } else if (auto find = find_duplicates(scan, cache, work, true); !find) {
    if (find.error().code != kCancelledCode) return std::unexpected(std::move(find.error()));
    cancelled = true;
  } else {
    found = std::move(*find);
  }

  std::vector<const DuplicateGroup*> groups;
  if (found) {
    std::set<std::string> met;
    for (const auto& sha : wanted) {
      if (!met.insert(sha).second) continue;
      auto it = std::ranges::find(found->groups, sha, &DuplicateGroup::sha256);
      if (it == found->groups.end())
        unknown.push_back(sha);
      else
        groups.push_back(&*it);
    }
    // The names a crashed run left beside the copies go first.
    for (const auto* g : groups) remove_stale_link_names(*g);
  }

  // Everything linked is compared here; that is what progress counts.
  std::uint64_t total = 0;
  for (const auto* g : groups)
    for (const auto& c : g->copies)
      if (c.unit.device == g->copies.front().unit.device) total += c.unit.size;
  if (work && found) work->start(total);
  LinkOps ops;
  for (const auto* g : groups) {
    if (stopped(work)) {
      cancelled = true;
      break;
    }
    if (work) work->note(path_text(g->copies.front().path));
    const std::size_t before = report.linked.size();
    auto linked = link_group(*g, cache, work, ops, report);
    if (report.linked.size() > before) linked_groups.push_back(g->sha256);
    if (!linked) {
      if (linked.error().code != kCancelledCode) return std::unexpected(std::move(linked.error()));
      cancelled = true;
      break;
    }
  }

  ojson linked = ojson::array();
  for (const auto& path : report.linked) linked.push_back(path_text(path));
  ojson skipped = ojson::array();
  for (const auto& s : report.skipped)
    skipped.push_back({{"path", path_text(s.path)}, {"reason", s.reason}, {"sha256", s.sha256}});
  for (const auto& sha : unknown)
    skipped.push_back({{"path", sha}, {"reason", kUnknownHashText}, {"sha256", sha}});
  return ojson{{"linked", std::move(linked)},
               {"skipped", std::move(skipped)},
               {"freedBytes", report.freed_bytes},
               {"cancelled", cancelled},
               {"linkedGroups", linked_groups}};
}

}  // namespace corvane
