#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/launcher.hpp"

namespace corvane {

// What the commands need from the desktop. The shell implements it with
// GTK/GIO/libsoup; tests and the headless tool put in their own.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Shows the native folder picker with this title and waits for the choice.
  // Called on a worker thread; nothing when the user cancels.
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;

  // The folder picker for a move's destination: opens at `start` and offers
  // `drives` among its places. A desktop without such a picker shows its
  // plain one.
  virtual std::optional<std::filesystem::path> pick_destination_folder(
      const std::string& title, const std::filesystem::path& start,
      const std::vector<std::filesystem::path>& drives) {
    (void)start;
    (void)drives;
    return pick_folder(title);
  }

  // Shows the item in the file manager (its canonical path), falling back to
  // the desktop portal; fails with the description of the last failure.
  virtual Result<void> show_item(const std::filesystem::path& item) = 0;

  // One HTTPS GET; the body (at most max_bytes) or the failure's description.
  virtual Result<std::string> fetch(const std::string& url, std::size_t max_bytes) = 0;

  // Opens a URL or a file with the desktop's default application. Test
  // desktops override it so that nothing real is opened.
  virtual Result<void> open(const std::string& target) { return open_with_default_app(target); }

  // Opens a folder with the desktop's default handler for folders: where
  // show_item found no file manager, the folder holding the item still opens.
  virtual Result<void> open_folder(const std::filesystem::path& folder) {
    return open(folder.string());
  }
};

// A desktop with nothing behind it: pickers are cancelled, the rest fails
// (nothing is ever opened from the headless tool).
class HeadlessDesktop final : public Desktop {
 public:
  std::optional<std::filesystem::path> pick_folder(const std::string&) override {
    return std::nullopt;
  }
  Result<void> show_item(const std::filesystem::path&) override {
    return std::unexpected(Error{kNotFound, "No desktop session is available"});
  }
  Result<std::string> fetch(const std::string&, std::size_t) override {
    return std::unexpected(Error{kNotFound, "No network client is available"});
  }
  Result<void> open(const std::string&) override {
    return std::unexpected(Error{kNotFound, "No desktop session is available"});
  }
  Result<void> open_folder(const std::filesystem::path&) override {
    return std::unexpected(Error{kNotFound, "No desktop session is available"});
  }
};

}  // namespace corvane
