// corvane-cmd COMMAND [JSON-ARGS]: runs one command through the same registry
// as the window, without a desktop. Prints the answer as JSON; exits 0 on
// success, 1 when the command fails or its answer says that not everything
// asked was done ("success" false, "cancelled" true, or "skipped" or
// "failed" items), 2 on a usage error. Its last scan_all answer is kept in
// the data folder: the ids later runs take are checked against that list.
// `corvane-cmd --describe` prints the command table itself: each command's
// arguments and answer, and the error codes (the page's copy,
// ui/src/commands.json, is held to it).
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"

namespace {

class InlineRunner final : public corvane::BackgroundRunner {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

// Whether an answer reports that part of the work was not done, though the
// command itself ran.
bool fell_short(const std::string& answer) {
  const auto value = nlohmann::json::parse(answer, nullptr, false);
  if (!value.is_object()) return false;
  auto success = value.find("success");
  if (success != value.end() && success->is_boolean() && !success->get<bool>()) return true;
  auto cancelled = value.find("cancelled");
  if (cancelled != value.end() && cancelled->is_boolean() && cancelled->get<bool>()) return true;
  for (const char* key : {"skipped", "failed"}) {
    auto items = value.find(key);
    if (items != value.end() && items->is_array() && !items->empty()) return true;
  }
  return false;
}

int usage() {
  std::cerr << "usage: corvane-cmd COMMAND [JSON-ARGS]\n"
               "       corvane-cmd --describe\n"
               "Runs one Corvane command and prints its JSON answer, or describes every\n"
               "command's arguments and answer as JSON. Commands:\n";
  for (const auto& c : corvane::command_table()) std::cerr << "  " << c.name << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage();
  const std::string_view name = argv[1];
  if (name == "-h" || name == "--help") return usage();
  if (name == "--describe") {
    if (argc != 2) return usage();
    std::cout << corvane::describe_commands().dump(2) << "\n";
    return 0;
  }
  nlohmann::json args = nlohmann::json::object();
  if (argc == 3) {
    args = nlohmann::json::parse(argv[2], nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      std::cerr << "corvane-cmd: the arguments must be one JSON object\n";
      return 2;
    }
  }
  corvane::HeadlessDesktop desktop;
  corvane::CommandSession session(desktop, corvane::ScanKeeping::InDataFolder);
  InlineRunner runner;
  corvane::Answer answer{false, ""};
  corvane::dispatch(name, std::move(args), session.context(), runner,
                    [&](corvane::Answer a) { answer = std::move(a); });
  std::fwrite(answer.json.data(), 1, answer.json.size(), stdout);
  std::fputc('\n', stdout);
  return answer.ok && !fell_short(answer.json) ? 0 : 1;
}
