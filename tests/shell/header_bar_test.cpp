/*
 * Tests the main window's header bar against a live GTK window and its embedded web page: the
 * title, the Scan button, the switch, the main menu, keyboard shortcuts and the close keys. The
 * HeaderBar suite shares one WindowHarness. Each SetUp replaces the page's shell object with a spy
 * that appends every call into window.__calls, so each test starts from an empty list. Tests drive
 * the page's side by posting state messages through the corvaneState handler. They drive the
 * window's side by clicks, key presses or action activation, then pump the main loop until the
 * expected result shows. The close-key test builds its own window for each key because a
 * successful close destroys it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/work.hpp"
#include "shell/window_chrome.hpp"
#include "support/fake_desktop.hpp"
#include "support/isolation.hpp"
#include "support/sandbox.hpp"
#include "support/window_harness.hpp"

namespace corvane::shell {
namespace {

using nlohmann::json;
using test::FakeDesktop;
using test::WindowHarness;
using namespace std::chrono_literals;

// Every widget under `widget` (inclusive), depth first, internal children too.
void collect(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  // The widget is pushed before its children, so the order is pre-order and the root is always the
  // first element.
  out.push_back(widget);
  // Only containers have children, so any other widget ends the recursion.
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        +[](GtkWidget* child, gpointer list) {
          // The unary plus turns the captureless lambda into a plain function pointer, as the
          // callback parameter needs. The output vector reaches it through the gpointer user data.
          collect(child, *static_cast<std::vector<GtkWidget*>*>(list));
        },
        &out);
}

// Collects the accelerator property of each GtkShortcutsShortcut in the window, in widget order,
// keeping only the first copy of each string.
std::vector<std::string> shortcut_accelerators(GtkWindow* window) {
  std::vector<GtkWidget*> widgets;
  collect(GTK_WIDGET(window), widgets);
  std::vector<std::string> accelerators;
  for (GtkWidget* widget : widgets) {
    if (!GTK_IS_SHORTCUTS_SHORTCUT(widget)) continue;
    GText accelerator;
    g_object_get(widget, "accelerator", accelerator.out(), nullptr);
    // The window's search page shows copies of the same shortcuts.
    if (std::find(accelerators.begin(), accelerators.end(), text_of(accelerator)) ==
        accelerators.end())
      accelerators.push_back(text_of(accelerator));
  }
  return accelerators;
}

// The main menu's items: label and action, in order, sections flattened.
std::vector<std::pair<std::string, std::string>> menu_items(GMenuModel* model) {
  // Walks the model's items in order and builds one label and action pair per plain item.
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    // An item that links to a section adds that section's items in its place, recursively, and no
    // pair of its own. For example, sections [Export, Preferences] and [Shortcuts, About] flatten
    // to four pairs.
    if (GPtr<GMenuModel> section{g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)}) {
      auto inner = menu_items(section.get());
      items.insert(items.end(), inner.begin(), inner.end());
      continue;
    }
    GText label, action;
    g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", label.out());
    g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", action.out());
    items.emplace_back(text_of(label), text_of(action));
  }
  return items;
}

// One window for the suite, with a stand-in for the page's side of the
// header bar: it records every call the window makes on it.
class HeaderBar : public ::testing::Test {
 protected:
  // Runs once for the whole suite. Without a display it returns before building anything, and each
  // SetUp checks for a display before any pointer is used.
  static void SetUpTestSuite() {
    if (!test::display_available()) return;
    sandbox_ = new corvane::test::Sandbox();
    desktop_ = new FakeDesktop();
    harness_ = new WindowHarness(*desktop_);
    // The load result is stored, not asserted, and each SetUp checks it, so a page that failed to
    // load fails every test with a message.
    page_loaded_ = harness_->wait_for_page();
  }
  // Deletes in reverse order of creation; the harness was built on the desktop object.
  static void TearDownTestSuite() {
    delete harness_;
    delete desktop_;
    delete sandbox_;
    harness_ = nullptr;
  }
  void SetUp() override {
    CORVANE_REQUIRE_DISPLAY();
    ASSERT_TRUE(page_loaded_) << "the embedded page did not load";
    // Reinstalling the spy before each test resets window.__calls to empty, so calls from one test
    // never show up in the next.
    install_spy();
  }

  // Runs a script body in the page and returns its JSON result. A failed script records a
  // non-fatal failure and returns a null json, so the caller carries on.
  static json js(std::string_view body) {
    auto result = harness_->run_js(body);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : json();
  }
  static void install_spy() {
    // Replaces window.corvaneShell with an object of four methods that only append their name to
    // window.__calls, plus the boolean for setIncludeLoose. The window's calls into the page thus
    // become an ordered list that tests compare.
    js(R"(window.__calls = [];
        window.corvaneShell = {
          scan() { window.__calls.push('scan'); },
          setIncludeLoose(on) { window.__calls.push('setIncludeLoose:' + on); },
          exportReport() { window.__calls.push('exportReport'); },
          openPreferences() { window.__calls.push('openPreferences'); },
        };
        return null;)");
  }
  static json calls() { return js("return window.__calls;"); }
  static bool wait_for_calls(const json& expected) {
    // Polls the recorded calls for up to five seconds until they equal the expected list exactly,
    // with the same order and length. A missing call or an extra one keeps the result false.
    return WindowHarness::pump_until([&] { return calls() == expected; }, 5s);
  }
  // Posts the page's state as the page does.
  static void post_state(bool scanning, bool include_loose, bool working) {
    // The state is sent as a JSON string. Because nlohmann::json sorts object keys,
    // post_state(true, false, false) sends {"includeLoose":false,"scanning":true,"working":false}.
    js("window.webkit.messageHandlers.corvaneState.postMessage(JSON.stringify(" +
       json{{"scanning", scanning}, {"includeLoose", include_loose}, {"working", working}}.dump() +
       ")); return null;");
  }
  static bool export_enabled() {
    // Reads the enabled flag of the window's export action, which the tests expect to go off while
    // the page is scanning.
    return g_action_group_get_action_enabled(harness_->app().window_actions(), kExportReportAction);
  }

  // Objects shared by every test in the suite, created in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static inline corvane::test::Sandbox* sandbox_ = nullptr;
  static inline FakeDesktop* desktop_ = nullptr;
  static inline WindowHarness* harness_ = nullptr;
  static inline bool page_loaded_ = false;
};

TEST_F(HeaderBar, HoldsTheTitleScanTheSwitchAndTheMenu) {
  App& app = harness_->app();
  ASSERT_NE(app.header_bar(), nullptr);
  // The header bar must be the window's titlebar widget, not merely a child somewhere in the
  // window.
  EXPECT_EQ(gtk_window_get_titlebar(harness_->window()), GTK_WIDGET(app.header_bar()));
  EXPECT_STREQ(gtk_header_bar_get_title(app.header_bar()), "Corvane");
  EXPECT_STREQ(gtk_window_get_title(harness_->window()), "Corvane");
  EXPECT_TRUE(gtk_header_bar_get_show_close_button(app.header_bar()));

  EXPECT_STREQ(gtk_button_get_label(app.scan_button()), "Scan");
  EXPECT_TRUE(
      gtk_style_context_has_class(gtk_widget_get_style_context(GTK_WIDGET(app.scan_button())),
                                  GTK_STYLE_CLASS_SUGGESTED_ACTION));
  // The switch is named by the label beside it.
  std::vector<GtkWidget*> widgets;
  collect(GTK_WIDGET(app.header_bar()), widgets);
  bool labelled = false;
  // When several labels match, the last one decides, and it must be visible: a hidden label would
  // name nothing on screen.
  for (GtkWidget* widget : widgets)
    if (GTK_IS_LABEL(widget) &&
        std::string(gtk_label_get_text(GTK_LABEL(widget))) == "Scan Downloads, Documents & Desktop")
      labelled = gtk_widget_is_visible(widget);
  EXPECT_TRUE(labelled);
  GText tip(gtk_widget_get_tooltip_text(GTK_WIDGET(app.loose_switch())));
  EXPECT_EQ(text_of(tip), "Scan Downloads, Documents & Desktop");

  GMenuModel* menu = gtk_menu_button_get_menu_model(app.menu_button());
  ASSERT_NE(menu, nullptr);
  // The pairs are compared after flattening, so the order of the items is checked but not how they
  // are split into sections.
  EXPECT_EQ(menu_items(menu), (std::vector<std::pair<std::string, std::string>>{
                                  {"Export Report", "win.export-report"},
                                  {"Preferences", "win.preferences"},
                                  {"Keyboard Shortcuts", "win.shortcuts"},
                                  {"About Corvane", "win.about"}}));
  // Every item's action is one the window has.
  for (const auto& [label, action] : menu_items(menu))
    EXPECT_TRUE(g_action_group_has_action(app.window_actions(), action.substr(4).c_str())) << label;
}

// At the window's smallest width every control of the header bar still has
// the room it asks for, inside the bar.
TEST_F(HeaderBar, NothingIsClippedAtTheMinimumWidth) {
  GtkWindow* window = harness_->window();
  GtkWidget* bar = GTK_WIDGET(harness_->app().header_bar());
  int bar_minimum = 0;
  gtk_widget_get_preferred_width(bar, &bar_minimum, nullptr);
  // The bar's own minimum must fit in 900 pixels, or the window could never be resized down to
  // that width.
  EXPECT_LE(bar_minimum, 900);
  gtk_window_resize(window, 900, 600);
  // Waits until the resize has been applied and the bar's allocation fits inside the new width.
  ASSERT_TRUE(WindowHarness::pump_until([&] {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    return width == 900 && gtk_widget_get_allocated_width(bar) <= 900;
  }));
  // A short extra pump lets the children's allocations settle after the bar's own size changes.
  WindowHarness::pump_for(100ms);
  GtkAllocation bar_box{};
  gtk_widget_get_allocation(bar, &bar_box);
  // The switch's parent widget is checked as well, so the container around the switch cannot be
  // squeezed either.
  for (GtkWidget* control :
       {GTK_WIDGET(harness_->app().scan_button()), GTK_WIDGET(harness_->app().loose_switch()),
        GTK_WIDGET(harness_->app().menu_button()),
        gtk_widget_get_parent(GTK_WIDGET(harness_->app().loose_switch()))}) {
    int minimum = 0;
    gtk_widget_get_preferred_width(control, &minimum, nullptr);
    EXPECT_GE(gtk_widget_get_allocated_width(control), minimum) << G_OBJECT_TYPE_NAME(control);
    int x = 0, y = 0;
    // The control's origin, translated into bar coordinates, gives its x position inside the bar.
    // It must start at 0 or more and end within the bar's width; x 820 with width 90 would fail in
    // a bar 900 wide.
    ASSERT_TRUE(gtk_widget_translate_coordinates(control, bar, 0, 0, &x, &y));
    EXPECT_GE(x, 0) << G_OBJECT_TYPE_NAME(control);
    EXPECT_LE(x + gtk_widget_get_allocated_width(control), bar_box.width)
        << G_OBJECT_TYPE_NAME(control);
  }
  // Restores a larger size so later tests in the shared window do not run at the minimum width.
  gtk_window_resize(window, 1100, 700);
  WindowHarness::pump_for(100ms);
}

TEST_F(HeaderBar, ScanAndTheSwitchCallThePage) {
  // Idle state first, so the Scan button becomes sensitive before it is clicked.
  post_state(false, false, false);
  ASSERT_TRUE(WindowHarness::pump_until(
      [] { return gtk_widget_is_sensitive(GTK_WIDGET(harness_->app().scan_button())); }));
  EXPECT_TRUE(harness_->click_scan());
  EXPECT_TRUE(wait_for_calls(json{"scan"})) << calls();
  // Each click flips the switch and sends its new value, so the list grows by one entry per click,
  // in order.
  EXPECT_TRUE(harness_->click_loose_switch());
  EXPECT_TRUE(wait_for_calls(json{"scan", "setIncludeLoose:true"})) << calls();
  EXPECT_TRUE(gtk_switch_get_active(harness_->app().loose_switch()));
  EXPECT_TRUE(harness_->click_loose_switch());
  EXPECT_TRUE(wait_for_calls(json{"scan", "setIncludeLoose:true", "setIncludeLoose:false"}))
      << calls();
}

// The page's state sets the header bar; showing the page's own choice does
// not hand it back to the page.
TEST_F(HeaderBar, FollowsThePagesState) {
  App& app = harness_->app();
  GtkWidget* scan = GTK_WIDGET(app.scan_button());
  // The page reports a scan in progress: Scan must go insensitive, the switch must follow
  // includeLoose, and Export must be disabled.
  post_state(true, true, false);
  ASSERT_TRUE(WindowHarness::pump_until([&] { return !gtk_widget_is_sensitive(scan); }));
  EXPECT_TRUE(gtk_switch_get_active(app.loose_switch()));
  EXPECT_FALSE(export_enabled());
  EXPECT_TRUE(app.page_state().scanning);
  // A click on the insensitive Scan button must not go through.
  EXPECT_FALSE(harness_->click_scan());

  // Working without scanning is enough to turn Scan and Export back on.
  post_state(false, true, true);
  ASSERT_TRUE(WindowHarness::pump_until([&] { return gtk_widget_is_sensitive(scan); }));
  EXPECT_TRUE(export_enabled());
  EXPECT_TRUE(app.page_state().working);
  post_state(false, false, false);
  ASSERT_TRUE(
      WindowHarness::pump_until([&] { return !gtk_switch_get_active(app.loose_switch()); }));
  WindowHarness::pump_for(100ms);
  // The switch has been moved twice by page state, yet no setIncludeLoose call came back. State
  // shown from the page must not be echoed back to it.
  EXPECT_EQ(calls(), json::array());

  // Not the page's state: changes nothing.
  js("const c = window.webkit.messageHandlers.corvaneState;"
     " c.postMessage('not json'); c.postMessage(JSON.stringify([1]));"
     " c.postMessage({scanning: true}); return null;");
  WindowHarness::pump_for(100ms);
  // None of the three messages (text that is not JSON, a JSON array, an object posted without
  // stringifying) may change the bar from the last valid state.
  EXPECT_TRUE(gtk_widget_is_sensitive(scan));
  EXPECT_FALSE(gtk_switch_get_active(app.loose_switch()));
}

TEST_F(HeaderBar, MenuItemsOpenWhatTheyName) {
  App& app = harness_->app();
  post_state(false, false, false);
  // Waits for idle state so that the export action is enabled before it is activated.
  ASSERT_TRUE(WindowHarness::pump_until([] { return export_enabled(); }));
  GActionGroup* actions = app.window_actions();

  // Export and Preferences are forwarded to the page; Shortcuts and About open native windows that
  // App keeps track of.
  g_action_group_activate_action(actions, "export-report", nullptr);
  EXPECT_TRUE(wait_for_calls(json{"exportReport"})) << calls();
  g_action_group_activate_action(actions, "preferences", nullptr);
  EXPECT_TRUE(wait_for_calls(json{"exportReport", "openPreferences"})) << calls();

  // The shortcuts window must be transient for the main window. Destroying it must clear App's
  // pointer, so the next activation starts from nothing.
  g_action_group_activate_action(actions, "shortcuts", nullptr);
  ASSERT_NE(app.shortcuts_window(), nullptr);
  EXPECT_TRUE(GTK_IS_SHORTCUTS_WINDOW(app.shortcuts_window()));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app.shortcuts_window())));
  EXPECT_EQ(gtk_window_get_transient_for(app.shortcuts_window()), harness_->window());
  gtk_widget_destroy(GTK_WIDGET(app.shortcuts_window()));
  EXPECT_EQ(app.shortcuts_window(), nullptr);

  g_action_group_activate_action(actions, "about", nullptr);
  ASSERT_NE(app.about_dialog(), nullptr);
  ASSERT_TRUE(GTK_IS_ABOUT_DIALOG(app.about_dialog()));
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(app.about_dialog());
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(about)));
  // The dialog's version must match the build definition.
  EXPECT_STREQ(gtk_about_dialog_get_version(about), CORVANE_BUILD_VERSION);
  EXPECT_STREQ(gtk_about_dialog_get_version(about), "0.3.0");
  EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Corvane");
  EXPECT_STREQ(gtk_about_dialog_get_website(about), "https://corvane.app");
  EXPECT_EQ(gtk_about_dialog_get_license_type(about), GTK_LICENSE_CUSTOM);
  EXPECT_STREQ(gtk_about_dialog_get_license(about), "Proprietary; all rights reserved.");
  // The authors list is a null-terminated array holding exactly one entry.
  const char* const* authors = gtk_about_dialog_get_authors(about);
  ASSERT_NE(authors, nullptr);
  EXPECT_STREQ(authors[0], "The Corvane developers");
  EXPECT_EQ(authors[1], nullptr);
  // Closing it lets it go.
  gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_EQ(app.about_dialog(), nullptr);

  // Export Report waits while a scan runs.
  post_state(true, false, false);
  ASSERT_TRUE(WindowHarness::pump_until([] { return !export_enabled(); }));
  // Activating the disabled action is dropped, so the recorded calls stay at the two made earlier.
  g_action_group_activate_action(actions, "export-report", nullptr);
  WindowHarness::pump_for(100ms);
  EXPECT_EQ(calls(), json({"exportReport", "openPreferences"}));
  // Back to idle, so that later tests find Export enabled.
  post_state(false, false, false);
  ASSERT_TRUE(WindowHarness::pump_until([] { return export_enabled(); }));
}

// The menu opens from the header bar's button and its items run the actions.
TEST_F(HeaderBar, MenuOpensFromItsButton) {
  App& app = harness_->app();
  // Clicking the menu button pops up its popover; the wait covers the time until the popover is
  // mapped.
  gtk_button_clicked(GTK_BUTTON(app.menu_button()));
  GtkPopover* popover = gtk_menu_button_get_popover(app.menu_button());
  ASSERT_NE(popover, nullptr);
  ASSERT_TRUE(
      WindowHarness::pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(popover)); }));
  std::vector<GtkWidget*> widgets;
  collect(GTK_WIDGET(popover), widgets);
  GtkWidget* about_item = nullptr;
  std::set<std::string> texts;
  for (GtkWidget* widget : widgets) {
    // Items the popover builds from the menu model are GtkModelButtons, and their "text" property
    // holds the label.
    if (!GTK_IS_MODEL_BUTTON(widget)) continue;
    GText text;
    g_object_get(widget, "text", text.out(), nullptr);
    texts.insert(text_of(text));
    if (text_of(text) == "About Corvane") about_item = widget;
  }
  // Compared as a set: only the labels that are present count here, since the menu-model test
  // already checks their order.
  EXPECT_EQ(texts, (std::set<std::string>{"Export Report", "Preferences", "Keyboard Shortcuts",
                                          "About Corvane"}));
  ASSERT_NE(about_item, nullptr);
  gtk_button_clicked(GTK_BUTTON(about_item));
  // Waits for App to record the dialog that the item's action opens.
  ASSERT_TRUE(WindowHarness::pump_until([&] { return app.about_dialog() != nullptr; }));
  EXPECT_TRUE(GTK_IS_ABOUT_DIALOG(app.about_dialog()));
  gtk_widget_destroy(GTK_WIDGET(app.about_dialog()));
  WindowHarness::pump_for(50ms);
}

TEST_F(HeaderBar, HelpKeysOpenTheShortcutsWindow) {
  App& app = harness_->app();
  struct Case {
    const char* name;
    guint key;
    GdkModifierType modifiers;
  };
  // Each case must open the shortcuts window from a closed state. Destroying it after each case
  // clears App's pointer for the next one.
  for (const Case& c :
       {Case{"F1", GDK_KEY_F1, GdkModifierType(0)},
        Case{"Ctrl+?", GDK_KEY_question, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
        Case{"Ctrl+Shift+/", GDK_KEY_slash, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)}}) {
    ASSERT_EQ(app.shortcuts_window(), nullptr) << c.name;
    harness_->press_key(c.key, c.modifiers);
    ASSERT_NE(app.shortcuts_window(), nullptr) << c.name;
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app.shortcuts_window()))) << c.name;
    gtk_widget_destroy(GTK_WIDGET(app.shortcuts_window()));
  }
  // F1 with a modifier, or a plain "?", is not the window's.
  harness_->press_key(GDK_KEY_F1, GDK_CONTROL_MASK);
  harness_->press_key(GDK_KEY_question, GDK_SHIFT_MASK);
  // Neither of those two presses may open the window.
  EXPECT_EQ(app.shortcuts_window(), nullptr);
}

TEST_F(HeaderBar, ShortcutsWindowListsEveryKey) {
  App& app = harness_->app();
  app.show_shortcuts();
  ASSERT_NE(app.shortcuts_window(), nullptr);
  // Each string is one shortcut entry; a space separates alternative accelerators for the same
  // entry, so "F5 <ctrl>r" is one entry with two keys.
  EXPECT_EQ(
      shortcut_accelerators(app.shortcuts_window()),
      (std::vector<std::string>{"Left Right", "Up Down", "Home End", "Page_Up Page_Down", "space",
                                "Return", "<ctrl>a", "Delete", "<ctrl>z", "<ctrl>f", "Escape",
                                "F5 <ctrl>r", "<ctrl>q <ctrl>w", "F1 <ctrl>question"}));
  gtk_widget_destroy(GTK_WIDGET(app.shortcuts_window()));
}

// The window keeps none of the page's keys: they reach the page.
TEST_F(HeaderBar, ThePagesKeysReachThePage) {
  // A capturing keydown listener records each key, with a Ctrl+ prefix when Control is held, and
  // cancels the key's default action in the page.
  js("window.__keys = []; window.__keyListener = (e) => { window.__keys.push("
     "(e.ctrlKey ? 'Ctrl+' : '') + e.key); e.preventDefault(); };"
     " document.addEventListener('keydown', window.__keyListener, true); return null;");
  // The web view gets focus, so key presses reach the page unless the window claims them first.
  gtk_widget_grab_focus(GTK_WIDGET(harness_->view()));
  struct Key {
    guint keyval;
    GdkModifierType modifiers;
  };
  const Key keys[] = {{GDK_KEY_F5, GdkModifierType(0)},    {GDK_KEY_r, GDK_CONTROL_MASK},
                      {GDK_KEY_a, GDK_CONTROL_MASK},       {GDK_KEY_z, GDK_CONTROL_MASK},
                      {GDK_KEY_f, GDK_CONTROL_MASK},       {GDK_KEY_Delete, GdkModifierType(0)},
                      {GDK_KEY_Escape, GdkModifierType(0)}};
  for (const Key& key : keys) harness_->press_key(key.keyval, key.modifiers);
  // Every key pressed must arrive, in order. A key the window kept as its own accelerator would be
  // missing from the list.
  const json expected = {"F5", "Ctrl+r", "Ctrl+a", "Ctrl+z", "Ctrl+f", "Delete", "Escape"};
  EXPECT_TRUE(
      WindowHarness::pump_until([&] { return js("return window.__keys;") == expected; }, 5s))
      << js("return window.__keys;");
  // None of the keys opened the shortcuts window, and none of them closed the main window.
  EXPECT_EQ(harness_->app().shortcuts_window(), nullptr);
  EXPECT_NE(harness_->window(), nullptr);
  // Removes the listener so that keys in later tests are not recorded.
  js("document.removeEventListener('keydown', window.__keyListener, true); return null;");
}

// Ctrl+Q and Ctrl+W close the window through the close guard: while files
// change the user is asked first.
TEST(WindowKeys, CloseKeysGoThroughTheCloseGuard) {
  CORVANE_REQUIRE_DISPLAY();
  // Each key gets a fresh sandbox, desktop and window, because a successful close destroys the
  // window.
  for (guint key : {GDK_KEY_q, GDK_KEY_w}) {
    corvane::test::Sandbox sandbox;
    FakeDesktop desktop;
    WindowHarness harness(desktop);
    bool closed = false;
    std::vector<std::string> asked;
    harness.app().set_on_closed([&] { closed = true; });
    // The asker records each question and answers no, so the close is refused while the work runs.
    harness.app().set_stop_asker([&](const std::string& question) {
      asked.push_back(question);
      return false;
    });
    ASSERT_TRUE(WindowHarness::pump_until(
        [&] { return gtk_widget_get_mapped(GTK_WIDGET(harness.window())); }));
    // Registers a running trash move, which makes the close guard ask before it lets the window
    // close.
    const auto id =
        harness.app().running_work().started("move_to_trash", std::make_shared<WorkToken>());
    harness.press_key(key, GDK_CONTROL_MASK);
    WindowHarness::pump_for(50ms);
    EXPECT_EQ(asked,
              std::vector<std::string>{
                  "Corvane is still moving files to the trash. Stop after the current item?"})
        << key;
    EXPECT_FALSE(closed);
    ASSERT_NE(harness.window(), nullptr);
    // With the work ended, the same key closes the window without asking, so only one question is
    // ever recorded.
    harness.app().running_work().ended(id);
    harness.press_key(key, GDK_CONTROL_MASK);
    EXPECT_TRUE(WindowHarness::pump_until([&] { return closed; })) << key;
    EXPECT_EQ(harness.window(), nullptr);
    EXPECT_EQ(asked.size(), 1u);
  }
}

}  // namespace
}  // namespace corvane::shell
