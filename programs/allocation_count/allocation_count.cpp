#include "allocation_count/allocation_count.h"

// A sanitizer that owns the allocator (address, thread) is told of each allocation through its hook;
// replacing malloc under it would bypass its bookkeeping (ThreadSanitizer dies at start-up).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RYK_ALLOCATION_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RYK_ALLOCATION_HOOK 1
#endif
#endif

namespace {
// Per thread, so that other threads neither disturb a count nor contend for it.
thread_local std::size_t allocations = 0;
} // namespace

#if defined(RYK_ALLOCATION_HOOK)
// The sanitizers' runtime has it, though not every compiler ships its declaration.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void count_allocation(const volatile void*, std::size_t)
{
    ++allocations;
}
void ignore_free(const volatile void*) {}
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free);
} // namespace
#else
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size)
{
    ++allocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size)
{
    ++allocations;
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size)
{
    ++allocations;
    return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    ++allocations;
    return __libc_memalign(alignment, size);
}
}
#endif

namespace ryk::allocation_count {

std::size_t thread_allocations()
{
    return allocations;
}

} // namespace ryk::allocation_count
