#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gobject_ptr.hpp"

namespace corvane::shell {

inline constexpr const char* kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr const char* kSingleInstanceMethod = "ExecuteCallback";

// "{identifier}.SingleInstance".
std::string single_instance_bus_name(std::string_view identifier);
// "/" followed by the name with "." turned into "/" and "-" into "_".
std::string single_instance_object_path(std::string_view bus_name);

// One running instance per user, held on the session bus.
class SingleInstance {
 public:
  enum class Role {
    Primary,     // this process owns the name and serves later starts
    Alone,       // no session bus: runs on its own
    HandedOver,  // another instance runs and took this start's arguments
    Failed,      // another instance runs but did not take them (see failure())
  };
  // Called on the GTK thread with a later start's arguments and working folder.
  using Handler = std::function<void(const std::vector<std::string>& argv, const std::string& cwd)>;

  SingleInstance(std::string identifier, Handler handler);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Owns the name, or hands argv and cwd to its owner. Call on the GTK thread
  // before the main loop runs.
  Role claim(const std::vector<std::string>& argv, const std::string& cwd);
  const std::string& failure() const { return failure_; }

 private:
  static void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                             GVariant*, GDBusMethodInvocation*, gpointer);
  void unregister();

  const std::string name_;
  const std::string path_;
  Handler handler_;
  GPtr<GDBusConnection> connection_;
  guint registration_ = 0;
  std::string failure_;
};

}  // namespace corvane::shell
