// A small tmpfs that a test mounts on a directory of its own, to make a file system full.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

// Mounted for the length of a test (root only); unmounted on destruction.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& dir);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Fills it with one file until exactly `free_pages` pages of 4 KiB are left.
  void FillLeaving(size_t free_pages) const;

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace testing_support
