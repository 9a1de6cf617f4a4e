/*
 * Replaces the C allocation functions with wrappers that bump a counter and then pass the request
 * to glibc. start() zeroes the counters and opens the counting window, stop() closes it and
 * returns them. Flag and counters are thread-local, so both calls must come from the thread being
 * measured.
 */
#include "counting_allocator.h"

#include <cerrno>
#include <cstddef>

// glibc's own allocator under its internal names, which stay reachable when
// the public names are replaced.
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *ptr, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void *__libc_valloc(std::size_t size);
void *__libc_pvalloc(std::size_t size);
void __libc_free(void *ptr);
}

namespace {

// Plain thread-locals of the program itself: reaching them never allocates.
thread_local bool counting = false;
thread_local long allocations = 0;
thread_local long frees = 0;

// Runs before the request is passed on, so a request that glibc then fails is counted as well.
inline void count_allocation()
{
    if (counting)
        ++allocations;
}

}  // namespace

namespace qalloc {

void start()
{
    allocations = 0;
    frees = 0;
    counting = true;
}

Counts stop()
{
    counting = false;
    return {allocations, frees};
}

}  // namespace qalloc

extern "C" {

// Declared noexcept, as the C library declares them.
void *malloc(std::size_t size) noexcept
{
    count_allocation();
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) noexcept
{
    count_allocation();
    return __libc_calloc(count, size);
}

void *realloc(void *ptr, std::size_t size) noexcept
{
    // One allocation and no free, even when the block moves.
    count_allocation();
    return __libc_realloc(ptr, size);
}

void *memalign(std::size_t alignment, std::size_t size) noexcept
{
    count_allocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    count_allocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size) noexcept
{
    // A rejected alignment is not counted. Zero fails the size test, and 24 fails the power-of-two
    // test because 24 & 23 is 16.
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    count_allocation();
    void *p = __libc_memalign(alignment, size);
    // On failure *out is left untouched.
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(std::size_t size) noexcept
{
    count_allocation();
    return __libc_valloc(size);
}

void *pvalloc(std::size_t size) noexcept
{
    count_allocation();
    return __libc_pvalloc(size);
}

void free(void *ptr) noexcept
{
    // free(nullptr) is legal and releases nothing, so it is not counted.
    if (counting && ptr != nullptr)
        ++frees;
    __libc_free(ptr);
}

}  // extern "C"
