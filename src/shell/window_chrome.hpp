#pragma once

#include <gtk/gtk.h>

#include "shell/gobject_ptr.hpp"

namespace corvane::shell {

// The main menu's items, each naming an action of the window's "win" group.
inline constexpr const char* kActionPrefix = "win";
inline constexpr const char* kExportReportAction = "export-report";
inline constexpr const char* kPreferencesAction = "preferences";
inline constexpr const char* kShortcutsAction = "shortcuts";
inline constexpr const char* kAboutAction = "about";

inline constexpr const char* kLooseFilesLabel = "Scan Downloads, Documents & Desktop";

// The header bar's main menu: Export Report; Preferences, Keyboard
// Shortcuts, About Corvane.
GPtr<GMenuModel> main_menu_model();

// The window listing every key of the application, the page's as well as
// the window's own; transient for `parent` and gone with it.
GtkWidget* new_shortcuts_window(GtkWindow* parent);

// About Corvane: the build's version, the licence, the website, the credits;
// transient for `parent` and gone with it.
GtkWidget* new_about_dialog(GtkWindow* parent);

}  // namespace corvane::shell
