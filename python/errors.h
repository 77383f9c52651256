// The module's own errors, raised in C++ and translated once, in module.cpp, into the Python
// classes of the same names. Their messages are the library's or render's, unchanged, but those of
// a model file that cannot be one, which name the file.
#pragma once

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include <ryk/load.h>

namespace ryk::python {

// A model file or text that the library refuses: ryk.ModelError, a ValueError.
struct ModelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A model path that names nothing: ryk.ModelFileNotFoundError, both a FileNotFoundError (errno,
// strerror and the path) and a ModelError.
struct ModelFileMissing : ModelError {
    explicit ModelFileMissing(const std::string& model_path) : ModelError(model_path), path(model_path) {}
    std::string path;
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

// model_errors for the load of a model file, worded for the file: a missing one is
// ModelFileMissing, a folder "<path>: Is a directory" and text that is not JSON "<path>: not a model
// file (JSON expected): ..."; other messages are the library's.
template <typename Fn> auto model_file_errors(const std::string& path, Fn&& fn) -> decltype(fn())
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found)
        throw ModelFileMissing(path);
    if (status.type() == std::filesystem::file_type::directory)
        throw ModelError(path + ": " + std::strerror(EISDIR));
    return model_errors([&] {
        try {
            return fn();
        } catch (const nlohmann::json::parse_error& e) {
            throw std::runtime_error(model_file_failure(path, e));
        }
    });
}

} // namespace ryk::python
