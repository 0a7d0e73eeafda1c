#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "commands/desktop.hpp"

namespace corvane::shell {

// Where a folder picker opens and what it offers besides the desktop's own
// places (which list the mounted drives in the sidebar).
struct FolderPickerPlaces {
  // Opened here rather than on the recent files, where a typed path does not
  // go anywhere; none for the toolkit's own choice.
  std::filesystem::path start;
  // Shortcuts added to the sidebar (drives under /media and /mnt).
  std::vector<std::filesystem::path> shortcuts;
};

// The desktop behind the commands in the real program: the GTK folder
// picker, the file manager and desktop portal over the session bus, GIO's
// default handler for a folder no file manager showed, and libsoup for the
// one HTTPS request. Opening links uses the launchers.
class GtkDesktop : public Desktop {
 public:
  // Gives the picker its parent window; asked on the GTK thread each time.
  void set_parent_window(std::function<GtkWindow*()> parent) { parent_ = std::move(parent); }

  std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
  std::optional<std::filesystem::path> pick_destination_folder(
      const std::string& title, const std::filesystem::path& start,
      const std::vector<std::filesystem::path>& drives) override;
  Result<void> show_item(const std::filesystem::path& item) override;
  // GIO's default handler for folders, then the launchers.
  Result<void> open_folder(const std::filesystem::path& folder) override;
  Result<std::string> fetch(const std::string& url, std::size_t max_bytes) override;

 private:
  std::optional<std::filesystem::path> pick(const std::string& title, FolderPickerPlaces places);

  std::function<GtkWindow*()> parent_;
};

// Shows the folder picker on the GTK thread; `done` gets the chosen folder,
// or nothing when the user cancels or the choice is not a local folder.
void show_folder_picker(GtkWindow* parent, const std::string& title,
                        std::function<void(std::optional<std::filesystem::path>)> done,
                        const FolderPickerPlaces& places = {});

// The file manager's ShowItems, then the desktop portal's OpenDirectory.
Result<void> show_in_file_manager(const std::filesystem::path& item);

}  // namespace corvane::shell
