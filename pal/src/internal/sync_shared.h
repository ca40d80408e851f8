// Named kernel objects shared by the processes of one machine: one POSIX shared memory segment per name.
//
// The segment is "/pal-<hash of $PAL_ROOT>-<hash of namespace and name>", so machines never meet. Each process
// that has the object open holds a shared lock on byte 1 of the segment; creating and closing run under an
// exclusive lock on byte 0. The last process to close unlinks the segment, and a segment that no live
// process holds (its users were killed) counts as absent and is made afresh. Within a process every handle
// of a name shares one mapping (robust mutexes must not be mapped twice).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pal/types.h"

namespace pal {

// Object types sharing the one namespace. Opening a name as another type fails with ERROR_INVALID_HANDLE.
enum class SharedType : uint32_t { Event = 1, Mutex = 2, Semaphore = 3, WaitableTimer = 4, FileMapping = 5 };

class SharedSegment {
public:
    static constexpr size_t kDataSize = 4096 - 64;

    // Opens the object `name` (as passed to CreateXxxW) of the given type. When create is set and no
    // process has it open, makes it (zeroed, then init(data())) and *existed is false; otherwise *existed is
    // true. Null with the last error set on failure: ERROR_FILE_NOT_FOUND (absent and not creating),
    // ERROR_INVALID_HANDLE (the name is an object of another type), ERROR_PATH_NOT_FOUND (a backslash
    // outside the namespace prefix), ERROR_FILENAME_EXCED_RANGE (longer than MAX_PATH).
    static std::shared_ptr<SharedSegment> open(LPCWSTR name, SharedType type, bool create,
                                               const std::function<void(void *)> &init, bool *existed);
    ~SharedSegment();
    SharedSegment(const SharedSegment &) = delete;
    SharedSegment &operator=(const SharedSegment &) = delete;

    void *data() const { return static_cast<char *>(base_) + 64; }
    const std::string &shm_name() const { return shm_name_; }

private:
    SharedSegment() = default;
    std::string shm_name_;
    int fd_ = -1;
    void *base_ = nullptr;
};

}  // namespace pal
