#include "scanners/used_by.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "core/file_identity.hpp"
#include "core/text.hpp"
#include "core/walk.hpp"

namespace corvane {

namespace {

// "." and ".." folded and no trailing "/", as text.
std::string normal_path(std::string_view path) {
  std::string out = std::filesystem::path(path).lexically_normal().native();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

bool same_or_below(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) &&
         (path.size() == folder.size() || path[folder.size()] == '/' || folder == "/");
}

std::string last_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Where the records' files are, by path and by identity.
class RecordIndex {
 public:
  explicit RecordIndex(const std::vector<ModelEntry>& models) {
    for (std::size_t i = 0; i < models.size(); ++i) {
      const ModelEntry& m = models[i];
      by_path_.try_emplace(normal_path(m.primary_path), i);
      for (const auto& p : m.all_paths) by_path_.try_emplace(normal_path(p), i);
      for (const auto& u : m.units) {
        by_path_.try_emplace(normal_path(u.path), i);
        by_inode_.try_emplace({u.device, u.inode}, i);
      }
      for (const auto& f : m.shared_files) by_inode_.try_emplace({f.device, f.inode}, i);
    }
  }

  // The record that holds the path or a folder above it.
  std::optional<std::size_t> holding(std::string_view path) const {
    std::string probe = normal_path(path);
    std::string_view at = probe;
    while (!at.empty()) {
      if (auto it = by_path_.find(std::string(at)); it != by_path_.end()) return it->second;
      if (at == "/") break;
      at = parent_of(at);
    }
    return std::nullopt;
  }

  struct Reached {
    std::size_t record;
    bool by_name;  // through one of the record's own paths, not another name of its data
  };

  // The same, or else the record holding the file the path leads to under
  // another name.
  std::optional<Reached> reached(const std::string& path) const {
    if (auto found = holding(path)) return Reached{*found, true};
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    auto it = by_inode_.find(
        {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)});
    if (it == by_inode_.end()) return std::nullopt;
    return Reached{it->second, false};
  }

 private:
  std::unordered_map<std::string, std::size_t> by_path_;
  std::unordered_map<InodeKey, std::size_t, InodeKeyHash> by_inode_;
};

void add_user(ModelEntry& m, UsedBy user) {
  const bool known = std::ranges::any_of(m.used_by, [&](const UsedBy& u) {
    return u.kind == user.kind && u.path == user.path && u.name == user.name;
  });
  if (!known) m.used_by.push_back(std::move(user));
}

// A later record's name of a file an earlier record holds: its unit's path
// when it noted one, else the record's own path.
std::string name_in(const ModelEntry& m, const SharedFile& file) {
  for (const auto& u : m.units)
    if (u.device == file.device && u.inode == file.inode) return u.path;
  return m.primary_path;
}

void add_hard_link_users(std::vector<ModelEntry>& models, const RecordIndex& index) {
  std::unordered_map<InodeKey, std::size_t, InodeKeyHash> owner;
  for (std::size_t i = 0; i < models.size(); ++i) {
    for (const SharedFile& f : models[i].shared_files) {
      if (!f.hard_linked) continue;
      auto [it, inserted] = owner.try_emplace({f.device, f.inode}, i);
      if (inserted || it->second == i) continue;
      std::string path = name_in(models[i], f);
      // The same name reported by two scanners is no second name.
      if (index.holding(path) == it->second) continue;
      std::string name = last_part(path);
      add_user(models[it->second], {kLinkUser, std::move(path), std::move(name), false});
    }
  }
}

}  // namespace

std::size_t broken_link_count(const std::vector<UsedBy>& users) {
  return static_cast<std::size_t>(std::ranges::count_if(
      users, [](const UsedBy& u) { return u.breaks && u.kind == kLinkUser; }));
}

std::string link_target(const WalkEntry& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link.at_fd(), link.at_name(), target.data(), target.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (target.empty()) return {};
  if (target.front() != '/') target = std::string(parent_of(link.path())) + "/" + target;
  return normal_path(target);
}

void note_user(std::vector<Reference>& out, std::string kind, std::string path, std::string name,
               std::string target) {
  Reference& ref = out.emplace_back();
  ref.user.kind = std::move(kind);
  ref.user.path = std::move(path);
  ref.user.name = std::move(name);
  ref.target = std::move(target);
}

void note_link(const WalkEntry& link, std::string_view within, std::vector<Reference>& out) {
  std::string target = link_target(link);
  if (target.empty()) return;
  if (!within.empty() && same_or_below(target, normal_path(within))) return;
  note_user(out, kLinkUser, link.path(), std::string(link.name()), std::move(target));
}

std::string used_by_text(const std::vector<UsedBy>& users) {
  auto first = std::ranges::find_if(
      users, [](const UsedBy& u) { return u.breaks && u.kind != kOllamaTagUser; });
  if (first == users.end()) return {};
  if (first->kind != kLinkUser) return "Used by the " + first->kind + " " + path_text(first->name);
  const auto links = broken_link_count(users);
  return std::to_string(links) + (links == 1 ? " link points" : " links point") +
         " into it, for example " + path_text(first->path);
}

void settle_users(std::vector<ModelEntry>& models, const std::vector<Reference>& references) {
  const RecordIndex index(models);
  for (const Reference& ref : references) {
    auto reached = index.reached(ref.target);
    if (!reached) continue;
    // A link between a record's own files, or a tool's file inside the record.
    if (index.holding(ref.user.path) == reached->record) continue;
    UsedBy user = ref.user;
    // A link to another name of the record's data keeps working without it.
    user.breaks = reached->by_name;
    add_user(models[reached->record], std::move(user));
  }
  add_hard_link_users(models, index);
  for (ModelEntry& m : models) {
    const std::string text = used_by_text(m.used_by);
    if (text.empty()) continue;
    m.delete_risk = DeleteRisk::Risky;
    m.description = m.description ? text + "; " + *m.description : text;
  }
}

}  // namespace corvane
