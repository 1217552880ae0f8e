// A buffer whose last byte lies right before an unreadable page, so that a
// read or write one byte past its end faults at once instead of passing
// silently.
#ifndef VO2_TESTS_GUARDED_BUFFER_H
#define VO2_TESTS_GUARDED_BUFFER_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vo2test {

class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t dataPages = (size + page - 1) / page;
    mapLen_ = (dataPages + 1) * page;
    void *m = mmap(nullptr, mapLen_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    map_ = static_cast<uint8_t *>(m);
    if (mprotect(map_ + dataPages * page, page, PROT_NONE) != 0) std::abort();
    data_ = map_ + dataPages * page - size;
  }
  explicit GuardedBuffer(const std::vector<uint8_t> &content) : GuardedBuffer(content.size()) {
    if (!content.empty()) std::memcpy(data_, content.data(), content.size());
  }
  ~GuardedBuffer() { munmap(map_, mapLen_); }
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;

  uint8_t *data() { return data_; }
  char *chars() { return reinterpret_cast<char *>(data_); }
  size_t size() const { return size_; }

 private:
  uint8_t *map_ = nullptr;
  size_t mapLen_ = 0;
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vo2test

#endif  // VO2_TESTS_GUARDED_BUFFER_H
