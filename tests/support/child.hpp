#pragma once

// Running a piece of a test in a forked child: for code that could hang (a
// read from a pipe) and for code that needs a private mount namespace. The
// child reports back through a pipe; a child that does not come back within
// a generous time is killed and reported, so a hang fails the test instead of
// stopping the suite.

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace corvane::test {

struct ChildOutcome {
  enum Kind { Passed, Failed, Skipped } kind = Failed;
  std::string text;  // the failure, or why the case was skipped
};

namespace child_detail {

constexpr int kSkipped = 77;
constexpr unsigned kWatchdogSeconds = 120;

inline bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Becomes root of a new user namespace (mapped to the same ids, so file
// owners stay as they are) with a private mount namespace.
inline std::string enter_mount_namespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNS) refused: ") + std::strerror(errno);
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
    return std::string("cannot map the user in the new namespace: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make the mounts private: ") + std::strerror(errno);
  return {};
}

}  // namespace child_detail

// Drops, in this (child) process, the capabilities that let root read and
// search any folder and write any file, so that permission bits count as
// they do for everybody else. Returns "" or what went wrong. Meant for a
// forked child: CI runs as root, and a test that skips as root never runs.
inline std::string drop_file_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0)
    return std::string("capget failed: ") + std::strerror(errno);
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
    data[cap / 32].inheritable &= ~(1u << (cap % 32));
  }
  if (::syscall(SYS_capset, &header, data) != 0)
    return std::string("capset failed: ") + std::strerror(errno);
  return {};
}

// Becomes another user (all capabilities gone), for a forked child that plays
// a second user of a shared folder. Returns "" or what went wrong; callers
// that are not root get a refusal and skip.
inline std::string become_user(uid_t uid, gid_t gid) {
  if (::setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
  if (::setresgid(gid, gid, gid) != 0) return std::string("setresgid: ") + std::strerror(errno);
  if (::setresuid(uid, uid, uid) != 0) return std::string("setresuid: ") + std::strerror(errno);
  return {};
}

// Runs `body` in a forked child; it returns "" when all went well, else what
// went wrong. With `mount_namespace` the child first enters a private mount
// namespace, and a system that refuses one gives Skipped.
inline ChildOutcome run_in_child(const std::function<std::string()>& body,
                                 bool mount_namespace = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {ChildOutcome::Failed, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) return {ChildOutcome::Failed, "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(child_detail::kWatchdogSeconds);
    int code = 0;
    std::string text;
    if (mount_namespace) text = child_detail::enter_mount_namespace();
    if (!text.empty()) {
      code = child_detail::kSkipped;
    } else {
      text = body();
      code = text.empty() ? 0 : 1;
    }
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status))
    return {ChildOutcome::Failed,
            "the child did not return (signal " + std::to_string(WTERMSIG(status)) + "): " + text};
  if (WIFEXITED(status) && WEXITSTATUS(status) == child_detail::kSkipped)
    return {ChildOutcome::Skipped, text};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {ChildOutcome::Passed, {}};
  return {ChildOutcome::Failed, text};
}

}  // namespace corvane::test

// Fails or skips the calling test by the outcome of a child.
#define CORVANE_EXPECT_CHILD(outcome)                                                              \
  do {                                                                                             \
    const ::corvane::test::ChildOutcome child_outcome_ = (outcome);                                \
    if (child_outcome_.kind == ::corvane::test::ChildOutcome::Skipped)                             \
      GTEST_SKIP() << "no private mount namespace on this system (" << child_outcome_.text << ")"; \
    EXPECT_EQ(child_outcome_.kind, ::corvane::test::ChildOutcome::Passed) << child_outcome_.text;  \
  } while (0)
