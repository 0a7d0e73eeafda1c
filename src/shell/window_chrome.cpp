/*
 * Builds the window's secondary pieces: the main menu model, the keyboard shortcuts window and the
 * about dialog. The menu's items name win. actions, so they work only where the window provides
 * actions of those names. The shortcuts window is built from an embedded GtkBuilder description,
 * and the about dialog from the product constants, the icon and the build's version. Both windows
 * are made transient for the given parent, go with it when it is destroyed, and are returned
 * without being shown. Building fails unless CORVANE_BUILD_VERSION is defined, since the about
 * dialog shows it.
 */
#include "shell/window_chrome.hpp"

#include <string>

#include "core/product.hpp"
#include "shell/icon.hpp"

#ifndef CORVANE_BUILD_VERSION
#error "CORVANE_BUILD_VERSION must name the build's version"
#endif

namespace corvane::shell {

namespace {

// Every key the application answers, grouped as the user meets them. The
// window handles the last group itself; the page handles the others.
constexpr const char* kShortcutsUi = R"(<interface>
  <object class="GtkShortcutsWindow" id="shortcuts">
    <property name="modal">True</property>
    <child>
      <object class="GtkShortcutsSection">
        <property name="visible">True</property>
        <property name="section-name">shortcuts</property>
        <property name="max-height">12</property>
        <child>
          <object class="GtkShortcutsGroup">
            <property name="visible">True</property>
            <property name="title">Tabs and table</property>
            <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
              <property name="accelerator">Left Right</property>
              <property name="title">Move between tabs</property></object></child>
            <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
              <property name="accelerator">Up Down</property>
              <property name="title">Move to the previous or next row</property></object></child>
            <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
              <property name="accelerator">Home End</property>
              <property name="title">Move to the first or last row</property></object></child>
            <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
              <property name="accelerator">Page_Up Page_Down</property>
              <property name="title">Move up or down a page</property></object></child>
            <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
              <property name="accelerator">space</property>
              <property name="title">Select or unselect the row</property></object></child>
            <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
              <property name="accelerator">Return</property>
              <property name="title">Open the row's menu</property></object></child>
            <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
              <property name="accelerator">&lt;ctrl&gt;a</property>
              <property name="title">Select every visible row</property></object></child>
          </object>
        </child>
        <child>
          <object class="GtkShortcutsGroup">
            <property name="visible">True</property>
            <property name="title">Actions</property>
            <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
              <property name="accelerator">Delete</property>
              <property name="title">Move the selection to the trash</property></object></child>
            <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
              <property name="accelerator">&lt;ctrl&gt;z</property>
              <property name="title">Undo the last action (for 30 seconds after it)</property></object></child>
            <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
              <property name="accelerator">&lt;ctrl&gt;f</property>
              <property name="title">Find</property></object></child>
            <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
              <property name="accelerator">Escape</property>
              <property name="title">Clear the search or close</property></object></child>
            <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
              <property name="accelerator">F5 &lt;ctrl&gt;r</property>
              <property name="title">Scan again</property></object></child>
          </object>
        </child>
        <child>
          <object class="GtkShortcutsGroup">
            <property name="visible">True</property>
            <property name="title">Window</property>
            <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
              <property name="accelerator">&lt;ctrl&gt;q &lt;ctrl&gt;w</property>
              <property name="title">Close the window</property></object></child>
            <child><object class="GtkShortcutsShortcut"><property name="visible">True</property>
              <property name="accelerator">F1 &lt;ctrl&gt;question</property>
              <property name="title">Show the keyboard shortcuts</property></object></child>
          </object>
        </child>
      </object>
    </child>
  </object>
</interface>)";

}  // namespace

// Two unlabelled sections, which menus show as groups split by separators: the report export
// first, then preferences, shortcuts and about.
GPtr<GMenuModel> main_menu_model() {
  GPtr<GMenu> menu(g_menu_new());
  GPtr<GMenu> report(g_menu_new());
  // Each item shows its label and triggers the named action; win. is the prefix for actions added
  // to the window.
  g_menu_append(report.get(), "Export Report", "win.export-report");
  // The menu keeps its own reference to the section, so dropping report at the end does not take
  // the section away.
  g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(report.get()));
  GPtr<GMenu> app(g_menu_new());
  g_menu_append(app.get(), "Preferences", "win.preferences");
  g_menu_append(app.get(), "Keyboard Shortcuts", "win.shortcuts");
  g_menu_append(app.get(), "About Corvane", "win.about");
  g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(app.get()));
  // Ownership of the menu passes to the returned pointer without an extra reference.
  return GPtr<GMenuModel>(G_MENU_MODEL(menu.release()));
}

// Builds a new window on every call; nothing is cached.
GtkWidget* new_shortcuts_window(GtkWindow* parent) {
  // Length -1: the description is read up to its terminating null.
  GPtr<GtkBuilder> builder(gtk_builder_new_from_string(kShortcutsUi, -1));
  // The builder is dropped on return; GTK keeps its own reference to toplevel windows, so the
  // window outlives it.
  GtkWidget* window = GTK_WIDGET(gtk_builder_get_object(builder.get(), "shortcuts"));
  gtk_window_set_transient_for(GTK_WINDOW(window), parent);
  // Destroyed along with parent, so a shortcuts window left open does not linger.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
  return window;
}

GtkWidget* new_about_dialog(GtkWindow* parent) {
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, product::kName);
  // The build's version from the compiler definition, rather than product::kVersion.
  gtk_about_dialog_set_version(about, CORVANE_BUILD_VERSION);
  gtk_about_dialog_set_comments(about,
                                "Finds AI models and caches on your disk and wins the "
                                "space back.");
  gtk_about_dialog_set_website(about, product::kSiteAddress);
  gtk_about_dialog_set_license_type(about, GTK_LICENSE_CUSTOM);
  gtk_about_dialog_set_license(about, "Proprietary; all rights reserved.");
  // GTK reads the authors up to the null entry.
  const char* authors[] = {"The Corvane developers", nullptr};
  gtk_about_dialog_set_authors(about, authors);
  // The dialog takes its own reference to the logo, so the temporary pixbuf from app_icon may go
  // at the end of this statement.
  gtk_about_dialog_set_logo(about, app_icon().get());
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  // Modal: input to the parent is blocked while the dialog is open.
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Close hides nothing for later: the dialog goes, and is made anew next time.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  return dialog;
}

}  // namespace corvane::shell
