#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/gtk_desktop.hpp"
#include "support/isolation.hpp"
#include "support/sandbox.hpp"
#include "support/window_harness.hpp"

namespace corvane::shell {
namespace {

using test::WindowHarness;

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
  PickerRun(GtkDesktop& desktop, std::string title)
      : worker_([this, &desktop, title] {
          result_ = desktop.pick_folder(title);
          done_ = true;
        }) {}
  ~PickerRun() {
    if (worker_.joinable()) worker_.join();
  }
  bool wait() {
    bool finished = WindowHarness::pump_until([this] { return done_.load(); });
    if (finished) worker_.join();
    return finished;
  }
  const std::optional<std::filesystem::path>& result() const { return result_; }

 private:
  std::atomic<bool> done_ = false;
  std::optional<std::filesystem::path> result_;
  std::thread worker_;
};

TEST(FolderPicker, CancelAnswersNothing) {
  CORVANE_REQUIRE_DISPLAY();
  corvane::test::Sandbox sandbox;
  GtkDesktop desktop;
  PickerRun run(desktop, "Select a folder to scan for AI models");
  GtkWidget* dialog = nullptr;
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
  WindowHarness::pump_for(std::chrono::milliseconds(100));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(run.wait());
  ASSERT_TRUE(run.result());
  EXPECT_EQ(*run.result(), folder);
}

}  // namespace
}  // namespace corvane::shell
