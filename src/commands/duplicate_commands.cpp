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

FindWatch find_watch(const CommandContext& context) {
  FindWatch watch;
  if (!context.progress) return watch;
  const Progress& p = *context.progress;
  if (p.report)
    watch.report = [&p](std::uint64_t done, std::uint64_t total) {
      p.report(static_cast<std::size_t>(done), static_cast<std::size_t>(total));
    };
  if (p.note) watch.note = p.note;
  if (p.cancelled) watch.cancelled = p.cancelled;
  return watch;
}

ojson to_json(const DuplicateGroup& g) {
  ojson copies = ojson::array();
  for (const auto& c : g.copies)
    copies.push_back({{"path", path_text(c.path)},
                      {"modelId", c.model_id},
                      {"source", to_string(c.source)},
                      {"device", c.unit.device},
                      {"inode", c.unit.inode},
                      {"alreadyLinked", c.already_linked}});
  return ojson{{"sha256", g.sha256},
               {"sizeBytes", g.size},
               {"copies", std::move(copies)},
               {"alreadyLinked", g.already_linked},
               {"sameFileSystem", g.same_file_system},
               {"reclaimableBytes", g.reclaimable}};
}

Outcome cancelled_or(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace

// A fresh scan each time: the units come from the statuses it reads. The
// copy to keep comes first in each group's copies.
Outcome cmd_find_duplicates(const Args& args, CommandContext& context) {
  const ScanResult scan = run_scan(args.boolean("includeLoose"));
  HashCache cache = HashCache::in_data_folder();
  auto found = find_duplicates(scan, cache, find_watch(context));
  if (!found) return cancelled_or(std::move(found.error()));
  ojson groups = ojson::array();
  for (const auto& g : found->groups) groups.push_back(to_json(g));
  ojson misnamed = ojson::array();
  for (const auto& m : found->misnamed)
    misnamed.push_back(
        {{"path", path_text(m.path)}, {"claimedSha256", m.claimed}, {"sha256", m.sha256}});
  return ojson{{"groups", std::move(groups)}, {"misnamed", std::move(misnamed)}};
}

// The groups come from a fresh scan and find, never from the page: a hash
// names the group that has it now, and every copy is hashed again before it
// is replaced.
Outcome cmd_link_duplicates(const Args& args, CommandContext& context) {
  const std::vector<std::string>& wanted = args.text_list("sha256s");
  const ScanResult scan = run_scan(args.boolean("includeLoose"));
  HashCache cache = HashCache::in_data_folder();
  FindWatch watch = find_watch(context);
  auto found = find_duplicates(scan, cache, watch);
  if (!found) return cancelled_or(std::move(found.error()));

  std::vector<const DuplicateGroup*> groups;
  std::vector<std::string> unknown;
  std::set<std::string> met;
  for (const auto& sha : wanted) {
    if (!met.insert(sha).second) continue;
    auto it = std::ranges::find(found->groups, sha, &DuplicateGroup::sha256);
    if (it == found->groups.end())
      unknown.push_back(sha);
    else
      groups.push_back(&*it);
  }

  // Everything linked is hashed once more here; that is what progress counts.
  std::uint64_t total = 0, done = 0;
  for (const auto* g : groups)
    for (const auto& c : g->copies)
      if (c.unit.device == g->copies.front().unit.device) total += c.unit.size;
  if (watch.report) watch.report(0, total);
  HashWatch hash_watch{[&](std::uint64_t bytes) {
                         done += bytes;
                         if (watch.report) watch.report(done, total);
                       },
                       watch.cancelled};
  LinkOps ops;
  LinkReport report;
  for (const auto* g : groups) {
    if (watch.note) watch.note(path_text(g->copies.front().path));
    auto linked = link_group(*g, cache, hash_watch, ops, report);
    if (!linked) return cancelled_or(std::move(linked.error()));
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
               {"freedBytes", report.freed_bytes}};
}

}  // namespace corvane
