/*
 * Drives the real GTK folder pickers: a picker runs on a worker thread while the test thread pumps
 * the GTK main loop, finds the visible file chooser among the toplevel windows, inspects it and
 * sends it a response. The worker's answer is read only after the loop has seen it finish and the
 * thread has been joined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "shell/gobject_ptr.hpp"
#include "shell/gtk_desktop.hpp"
#include "support/isolation.hpp"
#include "support/sandbox.hpp"
#include "support/window_harness.hpp"

namespace corvane::shell {
namespace {

using test::WindowHarness;

// Returns the last visible file chooser among the toplevels, or null when none is showing; only
// the list is freed, not the widgets it points to.
GtkWidget* open_file_chooser() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(toplevels);
  return found;
}

// Asks for a folder on a worker, as the commands do, while this thread
// serves the GTK main loop.
class PickerRun {
 public:
  // The worker starts at once, so the dialog may open before the test looks for it; title is
  // captured by value because the parameter ends with the constructor.
  PickerRun(GtkDesktop& desktop, std::string title)
      : worker_([this, &desktop, title] {
          result_ = desktop.pick_folder(title);
          // Set after result_ is written, so the atomic store makes result_ visible to the thread
          // that reads done_ as true.
          done_ = true;
        }) {}
  // The picker of a move's destination.
  PickerRun(GtkDesktop& desktop, std::string title, std::filesystem::path start,
            std::vector<std::filesystem::path> drives)
      : worker_([this, &desktop, title, start, drives] {
          result_ = desktop.pick_destination_folder(title, start, drives);
          done_ = true;
        }) {}
  // Joins a worker that wait did not join, for example after a timed out wait.
  ~PickerRun() {
    if (worker_.joinable()) worker_.join();
  }
  bool wait() {
    // Runs the GTK main loop on this thread until the worker is done; the worker is joined only
    // then, so a false answer leaves it to the destructor.
    bool finished = WindowHarness::pump_until([this] { return done_.load(); });
    if (finished) worker_.join();
    return finished;
  }
  const std::optional<std::filesystem::path>& result() const { return result_; }

 private:
  std::atomic<bool> done_ = false;
  std::optional<std::filesystem::path> result_;
  // Declared after done_ and result_, so both exist before the worker that writes them starts.
  std::thread worker_;
};

TEST(FolderPicker, CancelAnswersNothing) {
  CORVANE_REQUIRE_DISPLAY();
  corvane::test::Sandbox sandbox;
  GtkDesktop desktop;
  PickerRun run(desktop, "Select a folder to scan for AI models");
  GtkWidget* dialog = nullptr;
  // The dialog appears asynchronously, so the loop is pumped until a visible chooser exists; the
  // lambda also keeps it for the checks below.
  ASSERT_TRUE(WindowHarness::pump_until([&] { return (dialog = open_file_chooser()) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Select a folder to scan for AI models");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(run.wait());
  EXPECT_FALSE(run.result());
}

TEST(FolderPicker, ChosenFolderIsAnswered) {
  CORVANE_REQUIRE_DISPLAY();
  corvane::test::Sandbox sandbox;
  auto folder = sandbox.dir("models");
  GtkDesktop desktop;
  PickerRun run(desktop, "Choose where to move the models");
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(WindowHarness::pump_until([&] { return (dialog = open_file_chooser()) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose where to move the models");
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
  // Gives the chooser's loop a moment to settle on the new folder before the accept response reads
  // it.
  WindowHarness::pump_for(std::chrono::milliseconds(100));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(run.wait());
  ASSERT_TRUE(run.result());
  EXPECT_EQ(*run.result(), folder);
}

// Returns the chooser's current folder as a string, or an empty one when it has none; GText holds
// the string the call returns.
std::string current_folder(GtkWidget* dialog) {
  GText folder(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)));
  return folder ? folder.get() : "";
}

// Searches depth first through containers for a visible places sidebar, stopping at the first one
// found; a widget that is not a container ends its branch.
bool has_visible_places_sidebar(GtkWidget* widget) {
  if (GTK_IS_PLACES_SIDEBAR(widget) && gtk_widget_is_visible(widget)) return true;
  if (!GTK_IS_CONTAINER(widget)) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  bool found = false;
  for (GList* l = children; l && !found; l = l->next)
    found = has_visible_places_sidebar(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

// Copies the shortcut folders into strings, then frees the list together with each element's
// string.
std::vector<std::string> shortcut_folders(GtkWidget* dialog) {
  std::vector<std::string> out;
  GSList* list = gtk_file_chooser_list_shortcut_folders(GTK_FILE_CHOOSER(dialog));
  for (GSList* l = list; l; l = l->next) out.emplace_back(static_cast<char*>(l->data));
  g_slist_free_full(list, g_free);
  return out;
}

// The destination picker opens in a real folder (the last destination), not
// on the recent files, so that a typed path goes somewhere; its sidebar lists
// the places, the drives among them; accepting at once picks that folder.
TEST(FolderPicker, DestinationPickerOpensAtItsStartWithTheDrivesInTheSidebar) {
  CORVANE_REQUIRE_DISPLAY();
  corvane::test::Sandbox sandbox;
  const auto start = sandbox.dir("drives/archive");
  const auto drive = sandbox.dir("drives/usb");
  GtkDesktop desktop;
  PickerRun run(desktop, "Select a destination folder for moved models", start, {drive});
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(WindowHarness::pump_until([&] { return (dialog = open_file_chooser()) != nullptr; }));
  // The start folder is applied asynchronously too, so this waits for it to match rather than
  // reading it once.
  EXPECT_TRUE(WindowHarness::pump_until([&] { return current_folder(dialog) == start.native(); }))
      << current_folder(dialog);
  // The toolkit may add shortcuts of its own (the working folder).
  const auto shortcuts = shortcut_folders(dialog);
  // Only membership is checked; neither the order nor any extra entries matter.
  EXPECT_NE(std::find(shortcuts.begin(), shortcuts.end(), drive.native()), shortcuts.end());
  EXPECT_TRUE(has_visible_places_sidebar(dialog));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(run.wait());
  ASSERT_TRUE(run.result());
  // Accepting without navigating answers the folder the picker opened in.
  EXPECT_EQ(*run.result(), start);
}

}  // namespace
}  // namespace corvane::shell
