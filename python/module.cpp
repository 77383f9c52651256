// The extension module ryk: models loaded from files or text, run on numpy arrays, described as
// dicts, and rendered exactly as render renders. The GIL is released only around library calls,
// and a Model's mutex is taken only once the GIL is released, so that no thread holding one waits
// for the other. Library messages become Python warnings once the GIL is held again.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <ryk/ryk.h>

#include "errors.h"
#include "model.h"
#include "render_samples.h"

namespace py = pybind11;
using nlohmann::json;

namespace ryk::python {
namespace {

// The module's Python classes, made at import.
PyObject* model_error = nullptr;
PyObject* render_error = nullptr;
PyObject* model_warning = nullptr;
PyObject* model_file_missing = nullptr;

// Collects the lines of one call on the thread that makes it; warn() hands them to Python.
struct CollectedLog {
    std::vector<std::string> lines;

    LogSink sink()
    {
        return [this](const std::string& line) { lines.push_back(line); };
    }
    void warn() const
    {
        for (const std::string& line : lines)
            if (PyErr_WarnEx(model_warning, line.c_str(), 1) < 0)
                throw py::error_already_set(); // a filter turned the warning into an error
    }
};

// Runs fn(sink) without the GIL, then warns with what it logged, then returns or rethrows.
template <typename Fn> auto logged_without_gil(Fn&& fn)
{
    CollectedLog log;
    std::exception_ptr failure;
    std::optional<decltype(fn(log.sink()))> result;
    {
        py::gil_scoped_release release;
        try {
            result.emplace(fn(log.sink()));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    log.warn();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

// Runs fn() on the model without the GIL, holding the model's mutex.
template <typename Fn> auto locked(Model& model, Fn&& fn)
{
    py::gil_scoped_release release;
    const std::lock_guard<std::mutex> lock(model.mutex);
    return fn();
}

py::object to_python(const json& value)
{
    switch (value.type()) {
    case json::value_t::boolean:
        return py::bool_(value.get<bool>());
    case json::value_t::number_integer:
        return py::int_(value.get<long long>());
    case json::value_t::number_unsigned:
        return py::int_(value.get<unsigned long long>());
    case json::value_t::number_float:
        return py::float_(value.get<double>());
    case json::value_t::string:
        return py::str(value.get_ref<const std::string&>());
    case json::value_t::array: {
        py::list list;
        for (const json& element : value)
            list.append(to_python(element));
        return std::move(list);
    }
    case json::value_t::object: {
        py::dict dict;
        for (const auto& [key, element] : value.items())
            dict[py::str(key)] = to_python(element);
        return std::move(dict);
    }
    default:
        return py::none();
    }
}

std::string shape_text(const py::array& array)
{
    std::ostringstream text;
    text << "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d)
        text << (d ? ", " : "") << array.shape(d);
    text << (array.ndim() == 1 ? ",)" : ")");
    return text.str();
}

// Samples copied out of a numpy array, rounded to float32, channel-major.
struct Samples {
    std::vector<float> data;
    std::size_t frames = 0;
    bool one_dimensional = false;
};

// `expected` channels; a 1-D array is one channel. Refuses other dtypes (TypeError), other shapes
// and non-finite samples (ValueError).
Samples read_samples(const py::handle& x, int expected, bool allow_two_dimensional = true)
{
    if (!py::isinstance<py::array>(x))
        throw py::type_error("expected a numpy array of float32 or float64, got " +
                             std::string(py::str(py::type::of(x).attr("__name__"))));
    const auto array = py::reinterpret_borrow<py::array>(x);
    const py::dtype dtype = array.dtype();
    if (dtype.kind() != 'f' || (dtype.itemsize() != 4 && dtype.itemsize() != 8))
        throw py::type_error("expected samples of float32 or float64, got " +
                             std::string(py::str(static_cast<const py::handle&>(dtype))));
    std::string expected_shape = expected == 1 ? "(frames,)" : "(" + std::to_string(expected) + ", frames)";
    if (expected == 1 && allow_two_dimensional)
        expected_shape += " or (1, frames)";
    const bool fits = (array.ndim() == 1 && expected == 1) ||
                      (allow_two_dimensional && array.ndim() == 2 && array.shape(0) == expected);
    if (!fits)
        throw py::value_error("expected an array of shape " + expected_shape + ", got shape " + shape_text(array));

    Samples samples;
    samples.one_dimensional = array.ndim() == 1;
    samples.frames = static_cast<std::size_t>(array.shape(array.ndim() - 1));
    samples.data.resize(samples.frames * static_cast<std::size_t>(expected));
    if (dtype.itemsize() == 4) {
        const auto contiguous = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(array);
        if (!contiguous)
            throw py::error_already_set();
        std::copy(contiguous.data(), contiguous.data() + samples.data.size(), samples.data.begin());
    } else {
        const auto contiguous = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
        if (!contiguous)
            throw py::error_already_set();
        std::transform(contiguous.data(), contiguous.data() + samples.data.size(), samples.data.begin(),
                       [](double v) { return static_cast<float>(v); });
    }
    return samples;
}

// Refuses what would make garbage that looks like a signal; the index is the first in C order.
void check_finite(const Samples& samples)
{
    for (std::size_t i = 0; i < samples.data.size(); ++i) {
        if (std::isfinite(samples.data[i]))
            continue;
        const std::size_t frame = i % std::max<std::size_t>(samples.frames, 1);
        std::string where = "input sample " + std::to_string(frame) + " (from 0)";
        if (!samples.one_dimensional)
            where += " of channel " + std::to_string(i / samples.frames);
        throw py::value_error(where + " is not finite");
    }
}

py::array_t<float> process(Model& model, const py::handle& x)
{
    const Samples samples = read_samples(x, model.input_channels());
    check_finite(samples);
    const auto rows = static_cast<py::ssize_t>(model.output_channels());
    const auto frames = static_cast<py::ssize_t>(samples.frames);
    py::array_t<float> result =
        samples.one_dimensional && rows == 1 ? py::array_t<float>({frames}) : py::array_t<float>({rows, frames});
    float* output = result.mutable_data(); // not yet seen by Python: written without the GIL
    if (frames > 0)
        locked(model, [&] { model.process(samples.data.data(), samples.frames, output); });
    return result;
}

json describe_model(Model& model)
{
    return locked(model, [&] { return describe(model.instance()); });
}

std::unique_ptr<Model> load_file(const std::filesystem::path& path)
{
    return logged_without_gil([&](const LogSink& log) {
        json document = model_file_errors(path.string(), [&] { return read_model_document(path.string()); });
        return std::make_unique<Model>(std::move(document), log);
    });
}

std::unique_ptr<Model> load_text(const std::string& text)
{
    return logged_without_gil([&](const LogSink& log) {
        json document = model_errors([&] { return parse_model_text(text); });
        return std::make_unique<Model>(std::move(document), log);
    });
}

py::object info(const std::filesystem::path& path)
{
    const json document = logged_without_gil([&](const LogSink& log) {
        return describe(*model_file_errors(path.string(), [&] { return load_model(path.string(), log); }));
    });
    return to_python(document);
}

py::array_t<float> render(const std::filesystem::path& path, const py::handle& x, double sample_rate,
                          std::optional<double> size)
{
    const Samples samples = read_samples(x, 1, false);
    check_sample_rate(sample_rate);
    if (size)
        check_size(*size);
    std::vector<float> result;
    try {
        result = logged_without_gil(
            [&](const LogSink& log) { return render_samples(path.string(), samples.data, sample_rate, size, log); });
    } catch (const ModelError& e) {
        // render reports the library's message, then this line: the first is the cause.
        PyErr_SetString(model_error, e.what());
        py::raise_from(render_error, "Failed to load model");
        throw py::error_already_set();
    }
    py::array_t<float> array(static_cast<py::ssize_t>(result.size()));
    std::copy(result.begin(), result.end(), array.mutable_data());
    return array;
}

// The sizes at which each form of a model with sizes starts, from its description.
std::vector<double> sizes(Model& model)
{
    const json description = describe_model(model);
    std::vector<double> starts;
    for (const json& form : description["forms"])
        starts.push_back(form["min_size"].get<double>());
    return starts;
}

template <typename Fn> auto description_property(Fn&& pick)
{
    return [pick](Model& model) { return to_python(pick(describe_model(model))); };
}

} // namespace
} // namespace ryk::python

PYBIND11_MODULE(ryk, m)
{
    using namespace ryk::python;
    m.doc() = "Trained neural-network models of audio processors, run exactly as the ryk library runs them.";
    m.attr("__version__") = RYK_VERSION_STRING;

    model_error = py::register_exception<ModelError>(m, "ModelError", PyExc_ValueError).ptr();
    render_error = py::register_exception<RenderError>(m, "RenderError", PyExc_ValueError).ptr();
    model_warning = PyErr_NewException("ryk.ModelWarning", PyExc_UserWarning, nullptr);
    m.attr("ModelWarning") = py::reinterpret_borrow<py::object>(model_warning);
    // A FileNotFoundError for callers who catch that, a ModelError for those who catch every refusal.
    model_file_missing =
        PyErr_NewException("ryk.ModelFileNotFoundError",
                           py::make_tuple(py::handle(PyExc_FileNotFoundError), py::handle(model_error)).ptr(), nullptr);
    m.attr("ModelFileNotFoundError") = py::reinterpret_borrow<py::object>(model_file_missing);
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const KindError& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        } catch (const ModelFileMissing& e) {
            PyErr_SetObject(model_file_missing, py::make_tuple(ENOENT, std::strerror(ENOENT), e.path).ptr());
        }
    });

    py::class_<Model>(m, "Model", "A loaded model and the stream it runs; made by ryk.load or ryk.loads.")
        .def("process", &process, py::arg("x"),
             "Processes float32 or float64 samples, shape (frames,) or (channels, frames), continuing the "
             "stream; returns float32, (frames,) for 1-D input to a one-output model, else (out_channels, frames).")
        .def(
            "reset",
            [](Model& model, std::optional<double> sample_rate, int max_block) {
                locked(model, [&] { model.reset(sample_rate, max_block); });
            },
            py::arg("sample_rate") = py::none(), py::arg("max_block") = 64,
            "Starts a new stream: the model is built again and reset (sample_rate None: the model's own rate, "
            "48000 when its file gives none); a size set with set_size is kept.")
        .def("sizes", &sizes, "The sizes (0..1) at which each form of a model with sizes starts; [] for others.")
        .def(
            "set_size", [](Model& model, double size) { locked(model, [&] { model.set_size(size); }); },
            py::arg("size"),
            "Starts a new stream at a size from 0 (cheapest) to 1 (full), as render-slim sets it; TypeError for a "
            "model without sizes.")
        .def(
            "info", [](Model& model) { return to_python(describe_model(model)); },
            "The model's description as it runs now (ryk.info's document for its active form).")
        .def("__repr__",
             [](Model& model) {
                 const json d = describe_model(model);
                 return "<ryk.Model " + d["architecture"].get<std::string>() + ", " +
                        std::to_string(model.input_channels()) + " in, " + std::to_string(model.output_channels()) +
                        " out, " + std::to_string(d["weight_count"].get<long long>()) + " weights>";
             })
        .def_property_readonly("sample_rate", description_property([](const json& d) { return d["sample_rate"]; }),
                               "The rate the model was trained at (Hz), None when its file gives none.")
        .def_property_readonly("in_channels", [](Model& model) { return model.input_channels(); })
        .def_property_readonly("out_channels", [](Model& model) { return model.output_channels(); })
        .def_property_readonly("receptive_field",
                               description_property([](const json& d) { return d["receptive_field"]; }),
                               "Input samples, the current one included, that one output depends on; None when "
                               "recurrent.")
        .def_property_readonly("recurrent", description_property([](const json& d) { return d["recurrent"]; }))
        .def_property_readonly("latency", description_property([](const json& d) { return d["latency"]; }))
        .def_property_readonly(
            "loudness", description_property([](const json& d) { return d["metadata"].value("loudness", json()); }),
            "The loudness (dB) the file gives, or None.")
        .def_property_readonly("metadata", description_property([](const json& d) { return d["metadata"]; }))
        .def_property_readonly("weight_count", description_property([](const json& d) { return d["weight_count"]; }))
        .def_property_readonly("macs_per_sample",
                               description_property([](const json& d) { return d["multiply_adds_per_sample"]; }),
                               "Multiply-adds per sample of the form that runs now.")
        .def_property_readonly("architecture", description_property([](const json& d) { return d["architecture"]; }));

    m.def("load", &load_file, py::arg("path"),
          "Loads a model file; ModelError with the library's message (ModelFileNotFoundError, also a "
          "FileNotFoundError, when the path names nothing).");
    m.def("loads", &load_text, py::arg("text"), "Loads a model from its JSON text; ModelError as ryk.load.");
    m.def("info", &info, py::arg("path"), "The description document of a model file, as `ryk info --json` prints.");
    m.def("render", &render, py::arg("path"), py::arg("x"), py::arg("sample_rate"), py::arg("size") = py::none(),
          "What render writes for a mono WAV file of these samples (rounded to float32) at this rate, bit for "
          "bit; with a size, what render-slim writes. RenderError with render's message where it refuses.");
    m.def(
        "isa", [] { return ryk::isa_level_name(ryk::isa_level()); },
        "The instruction-set level the library's kernels run at.");
}
