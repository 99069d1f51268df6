// Places bytes at the very end of readable memory that is followed by a PROT_NONE page, so
// that reading one byte past them crashes with or without ASan.
#ifndef VX_GUARD_PAGE_H
#define VX_GUARD_PAGE_H

#include <cstddef>
#include <cstring>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

class GuardedBytes
{
  public:
    // `bytes` and, when `terminate`, a NUL after them.
    explicit GuardedBytes(std::string_view bytes, bool terminate = true) noexcept
    {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t total = bytes.size() + (terminate ? 1 : 0);
        size_t readable = (total + page - 1) / page * page;
        size_ = readable + page;
        void *map =
                mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            return;
        }
        map_ = static_cast<char *>(map);
        if (mprotect(map_ + readable, page, PROT_NONE) != 0) {
            return;
        }
        data_ = map_ + readable - total;
        memcpy(data_, bytes.data(), bytes.size());
        if (terminate) {
            data_[bytes.size()] = '\0';
        }
    }
    ~GuardedBytes()
    {
        if (map_ != nullptr) {
            munmap(map_, size_);
        }
    }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;

    // None when the mapping failed.
    char *data() const noexcept
    {
        return data_;
    }

  private:
    size_t size_ = 0;
    char *map_ = nullptr;
    char *data_ = nullptr;
};

#endif
