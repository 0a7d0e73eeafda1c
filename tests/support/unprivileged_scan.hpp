#pragma once

// Scans run where permission bits count for everybody: in a forked child that
// has dropped root's file capabilities. CI runs as root, and a folder made
// unreadable with chmod 000 stops no root process; the child's finds come
// back to the test, which checks them as it would a scan of its own.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "core/scan.hpp"
#include "support/child.hpp"

namespace corvane::test {

namespace unprivileged_detail {

// What tests look at in a record; the rest stays in the child.
inline nlohmann::json encode(const ScannerOutput& out) {
  nlohmann::json models = nlohmann::json::array();
  for (const auto& m : out.models) {
    models.push_back({{"id", m.id},
                      {"name", m.name},
                      {"path", m.primary_path},
                      {"allPaths", m.all_paths},
                      {"size", m.size_bytes},
                      {"reclaimable", m.reclaimable_bytes},
                      {"risk", static_cast<int>(m.delete_risk)},
                      {"description", m.description ? nlohmann::json(*m.description) : nullptr}});
  }
  return {{"models", models}, {"errors", out.errors}};
}

inline ScannerOutput decode(const nlohmann::json& doc) {
  ScannerOutput out;
  for (const auto& m : doc.at("models")) {
    ModelEntry entry;
    entry.id = m.at("id").get<std::string>();
    entry.name = m.at("name").get<std::string>();
    entry.primary_path = m.at("path").get<std::string>();
    entry.all_paths = m.at("allPaths").get<std::vector<std::string>>();
    entry.size_bytes = m.at("size").get<std::uint64_t>();
    entry.reclaimable_bytes = m.at("reclaimable").get<std::uint64_t>();
    entry.delete_risk = static_cast<DeleteRisk>(m.at("risk").get<int>());
    if (!m.at("description").is_null()) entry.description = m.at("description").get<std::string>();
    out.models.push_back(std::move(entry));
  }
  out.errors = doc.at("errors").get<std::vector<std::string>>();
  return out;
}

}  // namespace unprivileged_detail

// Runs every scan, in order, in one forked child without root's file
// capabilities, and gives their outputs (ids, names, paths, sizes, risks,
// descriptions and errors). A child that fails is a test failure, and its
// scans come back empty.
inline std::vector<ScannerOutput> scans_without_file_capabilities(
    const std::vector<std::function<ScannerOutput()>>& scans) {
  std::vector<ScannerOutput> outputs(scans.size());
  // Raw bytes and not text: paths need not be UTF-8, so the answer travels
  // as JSON's binary form, which keeps strings as they are.
  const int shared = ::memfd_create("corvane-unprivileged-scan", MFD_CLOEXEC);
  if (shared < 0) {
    ADD_FAILURE() << "memfd_create failed";
    return outputs;
  }
  const ChildOutcome outcome = run_in_child([&]() -> std::string {
    if (auto failed = drop_file_capabilities(); !failed.empty()) return failed;
    nlohmann::json all = nlohmann::json::array();
    for (const auto& scan : scans) all.push_back(unprivileged_detail::encode(scan()));
    const std::vector<std::uint8_t> bytes = nlohmann::json::to_cbor(all);
    if (::write(shared, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      return "cannot hand the scans back";
    return {};
  });
  if (outcome.kind != ChildOutcome::Passed) {
    ADD_FAILURE() << "the unprivileged child failed: " << outcome.text;
    ::close(shared);
    return outputs;
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(shared, buffer, sizeof buffer, at);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    at += n;
  }
  ::close(shared);
  const nlohmann::json all = nlohmann::json::from_cbor(bytes);
  for (std::size_t i = 0; i < outputs.size() && i < all.size(); ++i)
    outputs[i] = unprivileged_detail::decode(all[i]);
  return outputs;
}

// One scanner's output, run as above.
inline ScannerOutput scan_without_file_capabilities(ScannerFn scan, const Folders& folders) {
  return std::move(scans_without_file_capabilities({[&] { return scan(folders); }}).front());
}

}  // namespace corvane::test
