#include "shell/gtk_desktop.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>

#include "core/product.hpp"
#include "core/text.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/http.hpp"
#include "shell/main_thread.hpp"

namespace corvane::shell {

namespace {

using Done = std::function<void(std::optional<std::filesystem::path>)>;

void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The dialog's reference from show_folder_picker: it goes once this returns.
  GPtr<GtkNativeDialog> owned(dialog);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GPtr<GFile> file{gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))}) {
      // A folder of a remote location has no local path: treated as cancelled.
      if (GText path{g_file_get_path(file.get())}) chosen = std::filesystem::path(path.get());
    }
  }
  (*static_cast<Done*>(data))(std::move(chosen));
}

}  // namespace

void show_folder_picker(GtkWindow* parent, const std::string& title, Done done,
                        const FolderPickerPlaces& places) {
  GPtr<GtkFileChooserNative> chooser(gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
  GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser.get());
  // A folder it cannot open leaves the toolkit's own start; a shortcut it
  // cannot add (already among the places) is simply not added twice.
  if (!places.start.empty())
    (void)gtk_file_chooser_set_current_folder(as_chooser, places.start.c_str());
  for (const auto& shortcut : places.shortcuts)
    (void)gtk_file_chooser_add_shortcut_folder(as_chooser, shortcut.c_str(), nullptr);
  // The callback lives as long as the handler, which goes with the dialog.
  g_signal_connect_data(
      chooser.get(), "response", G_CALLBACK(on_picker_response), new Done(std::move(done)),
      [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser.get()));
  // Handed to the response handler, which lets go of it.
  (void)chooser.release();
}

std::optional<std::filesystem::path> GtkDesktop::pick_folder(const std::string& title) {
  return pick(title, {});
}

std::optional<std::filesystem::path> GtkDesktop::pick_destination_folder(
    const std::string& title, const std::filesystem::path& start,
    const std::vector<std::filesystem::path>& drives) {
  return pick(title, {start, drives});
}

std::optional<std::filesystem::path> GtkDesktop::pick(const std::string& title,
                                                      FolderPickerPlaces places) {
  auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto future = chosen->get_future();
  // The dialog lives on the GTK thread; this worker only waits for it.
  run_on_main([this, title, chosen, places = std::move(places)] {
    show_folder_picker(
        parent_ ? parent_() : nullptr, title,
        [chosen](std::optional<std::filesystem::path> folder) {
          chosen->set_value(std::move(folder));
        },
        places);
  });
  if (g_main_context_is_owner(g_main_context_default())) {
    // Called on the GTK thread itself: keep the loop turning until the answer.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      g_main_context_iteration(nullptr, TRUE);
  }
  return future.get();
}

Result<void> show_in_file_manager(const std::filesystem::path& item) {
  GErrorPtr error;
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return std::unexpected(message_of(error));
  GText uri(g_filename_to_uri(item.c_str(), nullptr, error.out()));
  if (!uri) return std::unexpected(message_of(error));

  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.get());
  GPtr<GVariant> shown(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  if (shown) return {};

  // The portal takes the item as a descriptor and opens the folder holding it.
  int fd = ::open(item.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  // The list owns the descriptor from here on.
  GPtr<GUnixFDList> fds(g_unix_fd_list_new_from_array(&fd, 1));
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GPtr<GVariant> opened(g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.OpenURI", "OpenDirectory",
      g_variant_new("(sha{sv})", "", 0, &options), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, fds.get(),
      nullptr, nullptr, error.out()));
  if (!opened) return std::unexpected(message_of(error));
  return {};
}

Result<void> GtkDesktop::show_item(const std::filesystem::path& item) {
  return show_in_file_manager(item);
}

Result<void> GtkDesktop::open_folder(const std::filesystem::path& folder) {
  GErrorPtr error;
  GText uri(g_filename_to_uri(folder.c_str(), nullptr, error.out()));
  if (!uri) return std::unexpected(message_of(error));
  // The handler GIO knows for folders, else whatever the launchers find.
  if (g_app_info_launch_default_for_uri(uri.get(), nullptr, error.out())) return {};
  return Desktop::open_folder(folder);
}

Result<std::string> GtkDesktop::fetch(const std::string& url, std::size_t max_bytes) {
  auto body = http_get(url, max_bytes, std::chrono::seconds(product::kUpdateTimeLimitSeconds));
  if (!body) return std::unexpected(Error{std::move(body.error())});
  return body;
}

}  // namespace corvane::shell
