#include "shell/main_thread.hpp"

#include <glib.h>

namespace corvane::shell {

void run_on_main(std::function<void()> task) {
  GMainContext* context = g_main_context_default();
  // g_main_context_invoke would also run the task on a worker that manages to
  // acquire an idle context; GTK work must never run there.
  if (g_main_context_is_owner(context)) {
    task();
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace corvane::shell
