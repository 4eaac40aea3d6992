/*
 * Mounts a 64 KiB tmpfs on a directory by running the mount tool through the harness's Run. It
 * records whether the mount worked and what the tool printed, and unmounts in the destructor only
 * after a successful mount. FillLeaving writes 4 KiB pages into one file until a write falls
 * short, then truncates it to free the requested number of pages.
 */
#include "support/small_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "support/harness.h"

namespace testing_support {

SmallFileSystem::SmallFileSystem(const std::string& dir) : dir_(dir) {
  MakeDirs(dir);
  RunOptions o;
  o.program = "/bin/mount";
  o.args = {"-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", dir};
  RunResult r = Run(o);
  // Failure does not throw; callers check mounted() and error().
  mounted_ = r.status == 0;
  error_ = r.out + r.err;
}

SmallFileSystem::~SmallFileSystem() {
  if (!mounted_) return;
  RunOptions o;
  o.program = "/bin/umount";
  o.args = {dir_};
  Run(o);
}

void SmallFileSystem::FillLeaving(size_t free_pages) const {
  const std::string filler = dir_ + "/filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + filler);
  const std::string page(4096, 'f');
  off_t size = 0;
  while (::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) size += 4096;
  // Example: with 16 pages written and free_pages 2, the file is truncated to 14 pages; asking for
  // more pages than were written throws.
  const off_t keep = size - static_cast<off_t>(free_pages * 4096);
  if (keep < 0 || ::ftruncate(fd, keep) != 0) throw std::runtime_error("cannot make room in " + dir_);
  ::close(fd);
}

}  // namespace testing_support
