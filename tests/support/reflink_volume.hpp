#pragma once

// A file system that shares blocks between files (XFS), for tests of clones
// and deduplication: made by mkfs.xfs in an image file of the sandbox and
// loop-mounted in a forked child's own mount namespace, so the mount goes
// with the child. Needs root, loop devices and xfsprogs; where the machine
// has none of them the case says why and is skipped.

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/child.hpp"

namespace corvane::test {

// What a child's body returns to have its case skipped.
inline constexpr const char* kSkipPrefix = "skip: ";

inline std::string skip_because(const std::string& why) {
  return kSkipPrefix + why;
}

// Makes an empty XFS image at `image`; "" or why not (to skip on).
inline std::string make_xfs_image(const std::filesystem::path& image) {
  if (::geteuid() != 0) return "loop mounts need root";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control here";
  std::string mkfs;
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (::access((std::string(dir) + "mkfs.xfs").c_str(), X_OK) == 0) {
      mkfs = std::string(dir) + "mkfs.xfs";
      break;
    }
  if (mkfs.empty()) return "mkfs.xfs is not installed (xfsprogs)";
  // XFS wants 300 MB at least; the image is sparse and stays small.
  {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 320LL << 20) != 0) return "cannot make the image file";
    ::close(fd);
  }
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(mkfs.c_str(), mkfs.c_str(), "-q", "-f", image.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "mkfs.xfs failed";
  return {};
}

// In a forked child: a private mount namespace, then the image mounted on
// `at` through a loop device that is given back when the mount goes. "" or
// why not, as a skip.
inline std::string mount_image_on(const std::filesystem::path& image,
                                  const std::filesystem::path& at) {
  if (::unshare(CLONE_NEWNS) != 0)
    return skip_because(std::string("no private mount namespace: ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return skip_because(std::string("cannot make the mounts private: ") + std::strerror(errno));
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (control < 0 || file < 0) return skip_because("cannot open the loop control or the image");
  std::string why = "no free loop device";
  // Other processes may take the free device between asking and attaching.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    const std::string device = "/dev/loop" + std::to_string(number);
    const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) continue;
    if (::ioctl(loop, LOOP_SET_FD, file) != 0) {
      ::close(loop);
      continue;
    }
    loop_info64 info{};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    (void)::ioctl(loop, LOOP_SET_STATUS64, &info);
    const bool mounted = ::mount(device.c_str(), at.c_str(), "xfs", 0, nullptr) == 0;
    const int error = errno;
    ::close(loop);  // the mount holds the device now; without one it is let go
    ::close(file);
    ::close(control);
    if (!mounted) return skip_because(std::string("cannot mount XFS: ") + std::strerror(error));
    return {};
  }
  ::close(file);
  ::close(control);
  return skip_because(why);
}

// Runs `body` in a forked child with a fresh XFS mounted on `at` (a folder
// that the body then fills; what was in it is hidden from the child).
inline ChildOutcome run_on_xfs(const std::filesystem::path& image, const std::filesystem::path& at,
                               const std::function<std::string()>& body) {
  if (std::string why = make_xfs_image(image); !why.empty()) return {ChildOutcome::Skipped, why};
  ChildOutcome outcome = run_in_child([&]() -> std::string {
    if (std::string why = mount_image_on(image, at); !why.empty()) return why;
    std::string failed = body();
    (void)::umount2(at.c_str(), MNT_DETACH);
    return failed;
  });
  if (outcome.kind == ChildOutcome::Failed && outcome.text.starts_with(kSkipPrefix))
    return {ChildOutcome::Skipped, outcome.text.substr(std::strlen(kSkipPrefix))};
  return outcome;
}

}  // namespace corvane::test

// Fails or skips the calling test by the outcome of run_on_xfs.
#define CORVANE_EXPECT_XFS_CHILD(outcome)                                                     \
  do {                                                                                        \
    const ::corvane::test::ChildOutcome xfs_outcome_ = (outcome);                             \
    if (xfs_outcome_.kind == ::corvane::test::ChildOutcome::Skipped)                          \
      GTEST_SKIP() << "no XFS volume can be made here (" << xfs_outcome_.text << ")";         \
    EXPECT_EQ(xfs_outcome_.kind, ::corvane::test::ChildOutcome::Passed) << xfs_outcome_.text; \
  } while (0)
