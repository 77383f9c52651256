// The module's own errors, raised in C++ and translated once, in module.cpp, into the Python
// classes of the same names. Their messages are the library's or render's, unchanged.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>

namespace ryk::python {

// A model file or text that the library refuses: ryk.ModelError, a ValueError.
struct ModelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What render refuses, with render's message: ryk.RenderError, a ValueError.
struct RenderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An operation that this kind of model does not have (a size on a model without sizes): TypeError.
struct KindError : std::logic_error {
    using std::logic_error::logic_error;
};

// Runs fn, turning any failure but exhausted memory into a ModelError with the same message.
template <typename Fn> auto model_errors(Fn&& fn) -> decltype(fn())
{
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw ModelError(e.what());
    }
}

} // namespace ryk::python
