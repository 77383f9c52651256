// The extension module ryk: models loaded from files or text, run on numpy arrays, described as
// dicts, and rendered exactly as render renders. The GIL is released only around library calls,
// and a Model's mutex is taken only once the GIL is released, so that no thread holding one waits
// for the other. Library messages become Python warnings once the GIL is held again.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cerrno>
#include <chrono>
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
// These raw pointers are filled in by the module's initialisation below. A static py::object would
// instead drop its reference at process exit, when the interpreter may already be gone.
PyObject* render_error = nullptr;
PyObject* model_warning = nullptr;
PyObject* model_file_missing = nullptr;

// Raises `type` with `message`, whose paths may hold bytes that are not UTF-8: they come back as
// os.fsdecode gives them (PyErr_SetString would drop the whole message).
void set_error(PyObject* type, const char* message)
{
    // surrogateescape maps each undecodable byte to a lone surrogate, such as 0xFF to U+DCFF, so
    // Python code can turn the message back into the same bytes.
    PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "surrogateescape");
    if (text == nullptr) {
        PyErr_Clear();
        PyErr_SetString(type, "(a message that could not be decoded)");
        return;
    }
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

// Collects the lines of one call on the thread that makes it; warn() hands them to Python.
struct CollectedLog {
    std::vector<std::string> lines;

    // The sink captures this object's address, so the log must stay in place and outlive the call
    // that uses the sink. The sink only appends to a C++ vector and thus needs no GIL.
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
    // The exception is kept and rethrown later, because the warnings need the GIL, which is held
    // again only after the inner scope ends.
    std::exception_ptr failure;
    // The optional gives the result a place outside the released scope without asking its type for
    // a default constructor.
    std::optional<decltype(fn(log.sink()))> result;
    {
        py::gil_scoped_release release;
        try {
            result.emplace(fn(log.sink()));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The warnings come first even when fn failed. If a filter makes one of them an error, that
    // error is what Python sees and the stored failure is dropped.
    log.warn();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

// Runs fn() on the model without the GIL, holding the model's mutex.
template <typename Fn> auto locked(Model& model, Fn&& fn)
{
    // Declaration order matters: the GIL is given up before waiting for the mutex, and on the way
    // out the mutex is unlocked before the GIL is taken back. With the order reversed, one thread
    // could hold the GIL and wait for the mutex while its holder waits for the GIL. fn must not
    // touch Python objects unless it takes the GIL itself, as model_state() does.
    py::gil_scoped_release release;
    const std::lock_guard<std::mutex> lock(model.mutex);
    return fn();
}

// Recursion builds the nested lists and dicts. It must run with the GIL held, so callers convert
// only after describe_model() or logged_without_gil() has returned.
py::object to_python(const json& value)
{
    switch (value.type()) {
    case json::value_t::boolean:
        return py::bool_(value.get<bool>());
    case json::value_t::number_integer:
        return py::int_(value.get<long long>());
    // Unsigned values keep their own case: one above 9223372036854775807 would not fit a long
    // long.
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
    // JSON null ends here and becomes None, for example the fallback that the loudness property
    // gives when the metadata holds no such key.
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
    // Matches how Python writes a tuple: a one-dimensional shape gives (480,) and a
    // two-dimensional one (2, 480).
    text << (array.ndim() == 1 ? ",)" : ")");
    return text.str();
}

// How a 2-D array holds its channels: as rows (the default) or as columns, as soundfile reads them.
enum class Layout { channels_first, frames_first };

Layout read_layout(const std::string& name)
{
    if (name == "channels_first")
        return Layout::channels_first;
    if (name == "frames_first")
        return Layout::frames_first;
    throw py::value_error("layout must be \"channels_first\" for (channels, frames) or \"frames_first\" for "
                          "(frames, channels), got \"" +
                          name + "\"");
}

// Any array-like with the buffer, array or DLPack protocol, as a numpy array (without a copy where
// numpy needs none). A list is none of these: the samples of a list would be guessed, not read.
py::array as_array(const py::handle& x)
{
    if (py::isinstance<py::array>(x))
        return py::reinterpret_borrow<py::array>(x);
    // Tested before the conversions, so that such a tensor gets this advice and not an error from
    // its own __array__.
    if (py::hasattr(x, "requires_grad") && py::cast<bool>(py::bool_(x.attr("requires_grad"))))
        throw py::type_error("this tensor requires grad: pass x.detach() (ryk computes no gradients)");
    const py::module_ numpy = py::module_::import("numpy");
    // Passing this test does not settle the dtype: bytes offer a buffer too, and read_samples()
    // turns them away for not being floats.
    if (PyObject_CheckBuffer(x.ptr()) || py::hasattr(x, "__array__") || py::hasattr(x, "__array_interface__") ||
        py::hasattr(x, "__array_struct__"))
        return numpy.attr("asarray")(x);
    if (py::hasattr(x, "__dlpack__"))
        return numpy.attr("from_dlpack")(x);
    throw py::type_error("expected a numpy array of float32 or float64, got " +
                         std::string(py::str(py::type::of(x).attr("__name__"))) +
                         " (other arrays come in through the buffer, __array__ or DLPack protocol)");
}

// Samples copied out of an array, rounded to float32, channel-major.
struct Samples {
    // Holds rows * frames values; frame t of channel c is at c * frames + t.
    std::vector<float> data;
    std::size_t rows = 0;
    std::size_t frames = 0;
    bool one_dimensional = false;
};

// Used only to word the refusals in read_samples(), so it must follow the same rules: a
// one-dimensional array is offered only when one channel is expected, and then the two-dimensional
// form only where the caller allows it.
std::string expected_shape_text(int expected, Layout layout, bool allow_two_dimensional)
{
    const std::string n = std::to_string(expected);
    if (expected != 1)
        return layout == Layout::channels_first ? "(" + n + ", frames)" : "(frames, " + n + ")";
    if (!allow_two_dimensional)
        return "(frames,)";
    return layout == Layout::channels_first ? "(frames,) or (1, frames)" : "(frames,) or (frames, 1)";
}

// `expected` channels (any number up to max_dual_mono_channels with dual mono); a 1-D array is one
// channel. Refuses other dtypes (TypeError), other shapes, saying how to mend them, and non-finite
// samples (ValueError).
Samples read_samples(const py::handle& x, int expected, Layout layout = Layout::channels_first, bool dual_mono = false,
                     bool allow_two_dimensional = true)
{
    py::array array = as_array(x);
    const py::dtype dtype = array.dtype();
    // The size test leaves out half precision (2 bytes) and extended precision, which are also of
    // kind 'f'.
    if (dtype.kind() != 'f' || (dtype.itemsize() != 4 && dtype.itemsize() != 8))
        throw py::type_error("expected samples of float32 or float64, got " +
                             std::string(py::str(static_cast<const py::handle&>(dtype))));
    const bool columns = layout == Layout::frames_first;
    std::size_t rows = 1;
    if (array.ndim() == 2 && allow_two_dimensional) {
        // For frames_first the axes swap: a (480, 2) array has 2 as `channels` and 480 as `other`.
        const auto channels = static_cast<std::size_t>(array.shape(columns ? 1 : 0));
        const auto other = static_cast<std::size_t>(array.shape(columns ? 0 : 1));
        const std::string transposed =
            columns ? "; for (channels, frames) data leave out layout=\"frames_first\", or transpose it"
                    : "; for (frames, channels) data pass layout=\"frames_first\", or transpose it";
        if (dual_mono) {
            // Zero channels must not get through: Model::use_lanes() takes a count of 0 as the
            // sign that the stream has not begun.
            if (channels == 0 || channels > static_cast<std::size_t>(max_dual_mono_channels))
                throw py::value_error("an array of shape " + shape_text(array) + " holds " + std::to_string(channels) +
                                      " channels; dual mono runs 1 to " + std::to_string(max_dual_mono_channels) +
                                      transposed);
        } else if (channels != static_cast<std::size_t>(expected)) {
            std::string message = "expected an array of shape " +
                                  expected_shape_text(expected, layout, allow_two_dimensional) + ", got shape " +
                                  shape_text(array);
            // The advice depends on the other axis. With one channel expected and channels first,
            // (480, 1) gets the hint about the layout, while (2, 480) gets the one about dual
            // mono.
            if (other == static_cast<std::size_t>(expected))
                message += transposed;
            else if (expected == 1)
                message += "; to run each channel through the model on its own, pass dual_mono=True";
            throw py::value_error(message);
        }
        rows = channels;
        if (columns)
            array = array.attr("T"); // copied row by row below
    } else if (array.ndim() != 1 || (expected != 1 && !dual_mono)) {
        // Reached by arrays of zero, three or more dimensions, by two-dimensional ones where only
        // (frames,) is allowed, and by a one-dimensional array when the model needs several
        // channels.
        throw py::value_error("expected an array of shape " +
                              expected_shape_text(expected, layout, allow_two_dimensional) + ", got shape " +
                              shape_text(array));
    }

    Samples samples;
    samples.one_dimensional = array.ndim() == 1;
    samples.rows = rows;
    // After the transpose the frames are on the last axis in either layout, so (480, 2) read as
    // frames_first is now (2, 480) and gives 480.
    samples.frames = static_cast<std::size_t>(array.shape(array.ndim() - 1));
    samples.data.resize(samples.frames * rows);
    if (dtype.itemsize() == 4) {
        // ensure() yields a C-ordered array of native floats, making a copy for strided or
        // transposed input, so the plain range copy below sees the channels one after another.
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
    // Looks at the float32 copy and not at the caller's array, because the copy is what the model
    // will be fed.
    for (std::size_t i = 0; i < samples.data.size(); ++i) {
        if (std::isfinite(samples.data[i]))
            continue;
        // With 480 frames a row, index 1000 is frame 40 of channel 2. Inside the loop there is at
        // least one sample, so the division by frames below does not meet a zero.
        const std::size_t frame = i % std::max<std::size_t>(samples.frames, 1);
        std::string where = "input sample " + std::to_string(frame) + " (from 0)";
        if (!samples.one_dimensional)
            where += " of channel " + std::to_string(i / samples.frames);
        throw py::value_error(where + " is not finite");
    }
}

// Between blocks, on the main thread (the only one Python runs signal handlers on), at most every
// 10 ms: Ctrl-C ends a long call promptly without the GIL being taken at every block.
class SignalCheck {
  public:
    // Must be made while the GIL is held, since it asks threading for the main thread; interrupt()
    // later relies on the stored answer without the GIL.
    SignalCheck()
    {
        const py::object main = py::module_::import("threading").attr("main_thread")();
        on_main = py::cast<unsigned long>(main.attr("ident")) == PyThread_get_thread_ident();
    }
    Interrupt interrupt()
    {
        // An empty function tells Model::run() to skip the question, so calls on other threads do
        // not take the GIL between blocks.
        if (!on_main)
            return {};
        // The closure points to this object and must not outlive it; interruptible() keeps the
        // SignalCheck in its own frame for the whole call.
        return [this] {
            const auto now = std::chrono::steady_clock::now();
            if (now < next)
                return false;
            next = now + std::chrono::milliseconds(10);
            // Taken while the model's mutex is held. This cannot deadlock with a thread waiting in
            // locked(), which has released the GIL before it asks for the mutex.
            const py::gil_scoped_acquire gil;
            return PyErr_CheckSignals() != 0; // the handler's exception is set
        };
    }

  private:
    bool on_main = false;
    // The first check is due 10 ms after construction, so a short call returns without taking the
    // GIL for it.
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
};

// Runs fn(interrupt) on the model without the GIL; a signal handler's exception ends it.
template <typename Fn> auto interruptible(Model& model, Fn&& fn)
{
    SignalCheck signals;
    try {
        return locked(model, [&] { return fn(signals.interrupt()); });
    } catch (const Interrupted&) {
        // By now locked() has released the mutex and taken the GIL back, and error_already_set
        // picks up the exception that PyErr_CheckSignals() left on this thread.
        throw py::error_already_set();
    }
}

// Rows as the caller laid out its input: (frames,) for 1-D input and one row, else
// (rows, frames), or (frames, rows) for frames_first.
py::array_t<float> output_array(const float* data, std::size_t rows, std::size_t frames, bool one_dimensional,
                                Layout layout)
{
    const auto r = static_cast<py::ssize_t>(rows);
    const auto f = static_cast<py::ssize_t>(frames);
    // One-dimensional input to a model of several outputs still needs two dimensions for its
    // result, so it falls through to the layouts below.
    if (one_dimensional && rows == 1) {
        py::array_t<float> flat({f});
        std::copy(data, data + frames, flat.mutable_data());
        return flat;
    }
    if (layout == Layout::channels_first) {
        py::array_t<float> result({r, f});
        std::copy(data, data + rows * frames, result.mutable_data());
        return result;
    }
    py::array_t<float> result({f, r});
    float* out = result.mutable_data();
    // With 2 rows of 3 frames, data[4] is channel 1 at frame 1 and goes to out[1 * 2 + 1], which
    // is out[3].
    for (std::size_t c = 0; c < rows; ++c)
        for (std::size_t t = 0; t < frames; ++t)
            out[t * rows + c] = data[c * frames + t];
    return result;
}

py::array_t<float> process(Model& model, const py::handle& x, std::optional<double> sample_rate,
                           const std::string& layout_name, bool dual_mono, bool final, bool strict_rate)
{
    const Layout layout = read_layout(layout_name);
    if (dual_mono && (model.input_channels() != 1 || model.output_channels() != 1))
        throw py::value_error("dual_mono runs a model of one input and one output channel on each channel; this "
                              "one has " +
                              std::to_string(model.input_channels()) + " inputs and " +
                              std::to_string(model.output_channels()) + " outputs");
    // The samples are copied while the GIL is held, so that the model can later run without it
    // even if another thread writes to the caller's array.
    const Samples samples = read_samples(x, model.input_channels(), layout, dual_mono);
    check_finite(samples);
    if (sample_rate)
        check_sample_rate(*sample_rate);
    // A rate within half a hertz of the model's, or any rate when the model gives none, means no
    // resampling: the samples go straight to Model::process().
    const bool resample = sample_rate && model.needs_resampling(*sample_rate);
    if (resample && strict_rate)
        throw py::value_error("x is at " + number_text(*sample_rate) + " Hz, the model runs at " +
                              number_text(*model.trained_rate()) +
                              " Hz: resample x, or leave strict_rate off to have it resampled around the model");
    const std::size_t out_rows = dual_mono ? samples.rows : static_cast<std::size_t>(model.output_channels());
    if (!resample) {
        // Without resampling each input frame gives one output frame, so the size is known in
        // advance. The resampled path below returns only what is ready, which can differ from the
        // count given until the stream ends.
        std::vector<float> output(out_rows * samples.frames);
        interruptible(model, [&](const Interrupt& interrupt) {
            model.process(samples.data.data(), samples.rows, samples.frames, dual_mono, output.data(), interrupt);
            return 0;
        });
        return output_array(output.data(), out_rows, samples.frames, samples.one_dimensional, layout);
    }
    const Rows ready = interruptible(model, [&](const Interrupt& interrupt) {
        // Written under the mutex, together with the call it describes, and overwritten by each
        // resampled call; flush() reads it to shape the tail.
        model.tail_shape = {samples.one_dimensional, layout == Layout::frames_first};
        return model.process_resampled(samples.data.data(), samples.rows, samples.frames, dual_mono, *sample_rate,
                                       final, interrupt);
    });
    return output_array(ready.data.data(), out_rows, ready.frames, samples.one_dimensional, layout);
}

py::array_t<float> flush(Model& model)
{
    Model::TailShape shape;
    const Rows tail = interruptible(model, [&](const Interrupt& interrupt) {
        // Copied under the same lock as the flush itself, since another thread could start a
        // resampled call as soon as the mutex is free.
        shape = model.tail_shape;
        return model.flush(interrupt);
    });
    // No resampled stream was open, which gives an empty one-dimensional array whatever the layout
    // of earlier calls.
    if (tail.rows == 0)
        return py::array_t<float>(0);
    return output_array(tail.data.data(), tail.rows, tail.frames, shape.one_dimensional,
                        shape.frames_first ? Layout::frames_first : Layout::channels_first);
}

// What a pickle holds: the document's text and the settings of the stream it starts.
py::tuple model_state(Model& model)
{
    return locked(model, [&] {
        const std::string text = model.model_document().text();
        const py::gil_scoped_acquire gil;
        // The text is stored as bytes, so that it is not decoded on the way. The order of the five
        // items must match model_from_state(). The rate is the one asked for, not the one in use,
        // so a copy of a stream without a requested rate has none either.
        return py::make_tuple(py::bytes(text), model.chosen_rate(), model.max_block_size(), model.warmed_up(),
                              model.chosen_size());
    });
}

std::unique_ptr<Model> model_from_state(const py::tuple& state)
{
    if (state.size() != 5)
        throw py::type_error("not the state of a pickled ryk.Model");
    // The items are converted before the GIL is released below, as the casts read Python objects.
    const std::string text = py::cast<std::string>(state[0]);
    const auto rate = py::cast<std::optional<double>>(state[1]);
    const int max_block = py::cast<int>(state[2]);
    const bool warm_up = py::cast<bool>(state[3]);
    const auto size = py::cast<std::optional<double>>(state[4]);
    py::gil_scoped_release release;
    // The load that made the pickled model has shown its messages.
    auto model =
        std::make_unique<Model>(model_errors([&] { return parse_model_text(text); }), [](const std::string&) {});
    // set_size() already builds the model again, with the default block and warm-up. reset() then
    // keeps that size and starts the stream that counts, with the pickled rate, block and warm-up.
    // Without a chosen size the step is skipped, as a model without sizes would refuse it.
    if (size)
        model->set_size(*size);
    model->reset(rate, max_block, warm_up);
    return model;
}

json describe_model(Model& model)
{
    // Described under the mutex because reset() and set_size() replace the instance. The result is
    // plain JSON, so it can be used after the lock is gone.
    return locked(model, [&] { return json::parse(describe(model.instance()).text()); });
}

std::unique_ptr<Model> load_file(const std::filesystem::path& path)
{
    return logged_without_gil([&](const LogSink& log) {
        // The wrapper covers only reading and parsing; Model's constructor turns failures of the
        // build and the first reset into ModelError by itself.
        Document document = model_file_errors(path.string(), [&] { return read_model_document(path.string()); });
        return std::make_unique<Model>(std::move(document), log);
    });
}

std::unique_ptr<Model> load_text(const std::string& text)
{
    return logged_without_gil([&](const LogSink& log) {
        Document document = model_errors([&] { return parse_model_text(text); });
        return std::make_unique<Model>(std::move(document), log);
    });
}

py::object info(const std::filesystem::path& path)
{
    const Document document = logged_without_gil([&](const LogSink& log) {
        // Loads an instance just for the description; no Model is made and no stream started.
        return describe(*model_file_errors(path.string(), [&] { return load_model(path.string(), log); }));
    });
    return to_python(json::parse(document.text()));
}

py::array_t<float> render(const std::filesystem::path& path, const py::handle& x, double sample_rate,
                          std::optional<double> size)
{
    // Expects one channel and switches off the two-dimensional form, so (1, frames) is refused
    // too. Shape, rate and size are all checked before the model file is touched.
    const Samples samples = read_samples(x, 1, Layout::channels_first, false, false);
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
        // raise_from() takes the ModelError just set as the cause of a new RenderError, so Python
        // shows both, and error_already_set then carries the pair out. A RenderError thrown by the
        // call itself is not caught here and reaches the translator.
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

// Each read of the property describes the model anew under its mutex, so the values follow
// set_size() and reset(). pick is copied into the returned function, which outlives this call, and
// must name a key that the description holds: operator[] on a const json does not check.
template <typename Fn> auto description_property(Fn&& pick)
{
    return [pick](Model& model) { return to_python(pick(describe_model(model))); };
}

} // namespace
} // namespace ryk::python

// Runs at import with the GIL held. The exception types come first, since the translator and the
// functions bound below use the pointers set here.
PYBIND11_MODULE(_ryk, m)
{
    using namespace ryk::python;
    m.doc() = "Trained neural-network models of audio processors, run exactly as the ryk library runs them.";
    m.attr("__version__") = RYK_VERSION_STRING;

    model_error = py::register_exception<ModelError>(m, "ModelError", PyExc_ValueError).ptr();
    render_error = py::register_exception<RenderError>(m, "RenderError", PyExc_ValueError).ptr();
    model_warning = PyErr_NewException("ryk.ModelWarning", PyExc_UserWarning, nullptr);
    // PyErr_NewException() returned a reference that the static pointer keeps; borrowing for the
    // attribute adds a second one, so the class stays alive even if the attribute is deleted.
    m.attr("ModelWarning") = py::reinterpret_borrow<py::object>(model_warning);
    // A FileNotFoundError for callers who catch that, a ModelError for those who catch every refusal.
    model_file_missing =
        PyErr_NewException("ryk.ModelFileNotFoundError",
                           py::make_tuple(py::handle(PyExc_FileNotFoundError), py::handle(model_error)).ptr(), nullptr);
    m.attr("ModelFileNotFoundError") = py::reinterpret_borrow<py::object>(model_file_missing);
    // pybind11 asks the translators registered last first, so this one goes before those that
    // register_exception() added. The order of the handlers matters as well: ModelFileMissing
    // derives from ModelError and would lose its errno and path if caught as one. What no handler
    // here takes, such as std::invalid_argument, goes on to pybind11's own translation and becomes
    // a ValueError.
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const KindError& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        } catch (const ModelFileMissing& e) {
            // The name as Python spells it (os.fsdecode): bytes that are not UTF-8 come back as given.
            auto filename = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(e.path.c_str()));
            if (!filename) {
                PyErr_Clear();
                filename = py::bytes(e.path);
            }
            // A tuple becomes the constructor's arguments, from which OSError fills errno,
            // strerror and filename.
            PyErr_SetObject(model_file_missing, py::make_tuple(ENOENT, std::strerror(ENOENT), filename).ptr());
        } catch (const ModelError& e) {
            set_error(model_error, e.what());
        } catch (const RenderError& e) {
            set_error(render_error, e.what());
        }
    });

    // Python owns the Model through pybind11's default unique_ptr holder, matching what the load
    // functions return.
    py::class_<Model>(m, "Model",
                      "A loaded model and the stream it runs; made by ryk.load or ryk.loads. It pickles as its "
                      "file's document and its stream's settings (size, rate, largest block, warm-up): a copy "
                      "starts a new stream.")
        .def("process", &process, py::arg("x"), py::arg("sample_rate") = py::none(), py::kw_only(),
             py::arg("layout") = "channels_first", py::arg("dual_mono") = false, py::arg("final") = true,
             py::arg("strict_rate") = false,
             "Runs float32 or float64 samples through the model, continuing the stream; returns float32.\n\n"
             "x: a numpy array or any array-like with the buffer, __array__ or DLPack protocol (a torch CPU "
             "tensor; .detach() one that requires grad), shape (frames,) or (channels, frames); "
             "layout=\"frames_first\" reads "
             "(frames, channels), as soundfile gives it, and returns the output laid out alike. The output is "
             "(frames,) for 1-D input to a one-output model, else (out_channels, frames).\n"
             "dual_mono=True runs each channel of x through its own instance of a mono model, as `ryk render` "
             "runs a stereo file.\n"
             "sample_rate: the rate of x (None: the model's). Another rate than the model's is resampled to it "
             "and back as `ryk render` does (libsoxr, very high quality), output sample n aligned with input "
             "sample n; strict_rate=True refuses it instead. A whole signal in one call gives `ryk render`'s "
             "samples bit for bit (--no-normalize: process leaves the level alone). For a signal in pieces pass "
             "final=False on all but the last, or call flush() "
             "after them: only the end gives the resamplers' tail, so that the pieces' outputs together have as "
             "many frames as x.")
        .def("flush", &flush,
             "Ends a stream given at another rate with final=False: returns its tail (empty when none is open).")
        .def(
            "reset",
            [](Model& model, std::optional<double> sample_rate, int max_block, bool warm_up) {
                locked(model, [&] { model.reset(sample_rate, max_block, warm_up); });
            },
            py::arg("sample_rate") = py::none(), py::kw_only(), py::arg("max_block") = 64, py::arg("warm_up") = true,
            "Starts a new stream: the model is built again from its file and reset; a size set with set_size is "
            "kept.\n\n"
            "warm_up=True (as every program here runs a model): the loader and the reset each feed the model "
            "warm_up_samples samples of silence (an LSTM half a second at its rate, a convolutional model its "
            "receptive field), in whole blocks, so that its first output is that of a model that has settled "
            "on silence. warm_up=False feeds nothing: the model starts from its initial state (an LSTM's "
            "trained initial states, zeros in every history), as a training framework runs it from the "
            "first sample.\n"
            "sample_rate: only for a model whose file gives no rate (None: 48000); a model with a rate runs at "
            "no other, and ValueError says to pass the signal's rate to process() instead.")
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
                 // One locked call gives all the described values, so they belong to the same
                 // instance.
                 const json d = describe_model(model);
                 return "<ryk.Model " + d["architecture"].get<std::string>() + ", " +
                        std::to_string(model.input_channels()) + " in, " + std::to_string(model.output_channels()) +
                        " out, " + std::to_string(d["weight_count"].get<long long>()) + " weights>";
             })
        .def(py::pickle(&model_state, &model_from_state))
        .def_property_readonly("warm_up_samples",
                               description_property([](const json& d) { return d["warm_up_samples"]; }),
                               "The samples of silence each warm-up feeds (see reset).")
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
