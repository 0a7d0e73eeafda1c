#include "shell/main_thread.hpp"

#include <glib.h>

#include "shell/gobject_ptr.hpp"

namespace corvane::shell {

namespace {

using Task = std::move_only_function<void()>;

}  // namespace

void run_on_main(Task task) {
  GMainContext* context = g_main_context_default();
  // g_main_context_invoke would also run the task on a worker that manages to
  // acquire an idle context; GTK work must never run there.
  if (g_main_context_is_owner(context)) {
    task();
    return;
  }
  GPtr<GSource> source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
  g_source_attach(source.get(), context);
}

}  // namespace corvane::shell
