#include "net/common/fd.hpp"

#include <sys/stat.h>

#include <array>
#include <functional>

namespace linkrill {

std::mutex& file_write_lock(int fd) {
  static std::array<std::mutex, 64> locks;
  std::size_t key = static_cast<std::size_t>(fd);
  if (struct ::stat st {}; ::fstat(fd, &st) == 0)
    key = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(st.st_ino) * 31 + static_cast<std::uint64_t>(st.st_dev));
  return locks[key % locks.size()];
}

}  // namespace linkrill
