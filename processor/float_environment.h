// The floating-point environment the library expects (round to nearest, no flush-to-zero or
// denormals-are-zero) for the length of a scope, and the caller's again after it: every plug-in
// format's glue wraps its calls into the processor and its loads in one.
#pragma once

#include <cfenv>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace ryk::processor {

class LibraryFloatEnvironment {
  public:
    LibraryFloatEnvironment()
    {
        std::fegetenv(&host);
        std::fesetround(FE_TONEAREST);
#if defined(__SSE__)
        host_csr = _mm_getcsr();
        _mm_setcsr(host_csr & ~(flush_to_zero | denormals_are_zero));
#endif
    }
    ~LibraryFloatEnvironment()
    {
#if defined(__SSE__)
        _mm_setcsr(host_csr);
#endif
        std::fesetenv(&host);
    }
    LibraryFloatEnvironment(const LibraryFloatEnvironment&) = delete;
    LibraryFloatEnvironment& operator=(const LibraryFloatEnvironment&) = delete;

  private:
    std::fenv_t host;
#if defined(__SSE__)
    static constexpr unsigned flush_to_zero = 0x8000;
    static constexpr unsigned denormals_are_zero = 0x0040;
    unsigned host_csr = 0;
#endif
};

} // namespace ryk::processor
