// Heap allocations made by a thread, counted by interposing the C allocator (Eigen allocates with
// malloc, and operator new ends there too), or through the sanitizer's allocation hook in a build
// instrumented for addresses or threads, whose allocator cannot be replaced. For the programs and
// tests that check process() allocates nothing; linking this library replaces malloc in the whole
// executable.
#pragma once

#include <cstddef>

namespace ryk::allocation_count {

// malloc, calloc, realloc and aligned_alloc calls made on the calling thread so far.
std::size_t thread_allocations();

} // namespace ryk::allocation_count
