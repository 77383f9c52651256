#include "loading/model_loader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <limits>
#include <locale>
#include <memory>
#include <optional>
#include <sstream>
#include <streambuf>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/document.h"
#include "loading/model_config.h"
#include "loading/plain_json.h"
#include "loading/version.h"
#include "runtime/footprint.h"
#include "runtime/limits.h"

namespace ryk {
namespace {

// What the models of one file have asked for so far; `floats` includes the `zeros` of grouped weights.
struct FileTotals {
    long long floats = 0;
    long long zeros = 0;
    long long work = 0;
};

// One model description inside a file: its place ("" for the file's own model), the file's totals
// and whether the description's model has checked its footprint against them.
struct LoadContext {
    std::string path;
    FileTotals* totals;
    const LogSink* log;
    bool footprint_checked = false;
};

// The description being built on this thread, so that a model built inside it (through
// load_nested_model) joins its file. Loading never crosses threads.
thread_local LoadContext* current_context = nullptr;
// Whether a FootprintOfOwner exists on this thread.
thread_local bool footprint_of_owner = false;

class ContextScope {
  public:
    explicit ContextScope(LoadContext& context) : previous(current_context) { current_context = &context; }
    ~ContextScope() { current_context = previous; }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

  private:
    LoadContext* previous;
};

std::string where_text(const LoadContext& context)
{
    return context.path.empty() ? "the model" : context.path;
}

template <typename T> std::string stream_default(T value)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

[[noreturn]] void non_finite_weight(std::size_t index, const LoadContext& context, const std::string& value)
{
    throw std::runtime_error("Weight " + std::to_string(index) + " of " + where_text(context) + " (" + value +
                             ") is not a finite 32-bit float");
}

// A container's own list stands for nothing: every submodel carries its own weights.
bool reads_own_weights(const std::string& architecture)
{
    return architecture != "SlimmableContainer";
}

// Each value checked before it is narrowed: a double rounds to a finite float exactly when its
// magnitude is below the midpoint between the largest float and 2^128, and converting one beyond
// the float range is undefined.
std::vector<float> read_weights(const nlohmann::json& list, bool checked, const LoadContext& context)
{
    if (!list.is_array())
        return list.get<std::vector<float>>(); // the library's "type must be array" error
    std::vector<float> weights;
    weights.reserve(list.size());
    constexpr double largest = std::numeric_limits<float>::max();
    for (const nlohmann::json& element : list) {
        const double value = element.get<double>(); // the library's "type must be number" error
        const bool finite = std::fabs(value) < 0x1.ffffffp127;
        if (!finite && checked)
            non_finite_weight(weights.size(), context, stream_default(value));
        if (!finite)
            weights.push_back(std::isnan(value) ? std::numeric_limits<float>::quiet_NaN()
                                                : std::copysign(std::numeric_limits<float>::infinity(), value));
        else
            weights.push_back(static_cast<float>(std::clamp(value, -largest, largest)));
    }
    return weights;
}

const nlohmann::json& required_key(const nlohmann::json& document, const char* key)
{
    if (!document.is_object())
        return document.at(key); // the library's type error for a non-object
    auto it = document.find(key);
    if (it == document.end())
        throw std::runtime_error(std::string("Model file is missing the required key '") + key + "'");
    return *it;
}

std::optional<double> metadata_number(const nlohmann::json& metadata, const char* key)
{
    auto it = metadata.find(key);
    if (it == metadata.end() || it->is_null())
        return std::nullopt;
    return it->get<double>();
}

// Copying a JSON value recurses once per level of nesting, so a description nested deeply enough
// would overflow the stack; it is measured here without recursion before anything copies it.
void check_nesting(const nlohmann::json& document)
{
    std::vector<std::pair<const nlohmann::json*, int>> pending{{&document, 1}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured())
            continue;
        if (depth > limits::max_nesting_depth)
            throw std::runtime_error("Model description nests deeper than " +
                                     std::to_string(limits::max_nesting_depth) + " levels");
        for (const nlohmann::json& element : *value)
            if (element.is_structured())
                pending.emplace_back(&element, depth + 1);
    }
}

// Hands on at most limits::max_model_file_bytes of `source`, then an end; over() says whether more
// was there. Reads stay below the file buffer's size, so that a failed read (a directory) raises the
// buffer's own error as an unbounded read would.
class BoundedSource : public std::streambuf {
  public:
    explicit BoundedSource(std::streambuf& from) : source(from) {}
    bool over() const { return exceeded; }

  protected:
    int_type underflow() override
    {
        if (left == 0) {
            exceeded = exceeded || !traits_type::eq_int_type(source.sgetc(), traits_type::eof());
            return traits_type::eof();
        }
        const std::streamsize n = source.sgetn(buffer, std::min<long long>(sizeof buffer, left));
        if (n <= 0)
            return traits_type::eof();
        left -= n;
        setg(buffer, buffer, buffer + n);
        return traits_type::to_int_type(buffer[0]);
    }

  private:
    std::streambuf& source;
    long long left = limits::max_model_file_bytes;
    bool exceeded = false;
    char buffer[4096];
};

// One JSON value from `stream`; text after it is not examined. A value cut off by the bound is
// refused as too large rather than as broken.
nlohmann::json parse_bounded(std::istream& stream, const BoundedSource& bounded, const std::string& too_large)
{
    nlohmann::json document;
    try {
        stream >> document;
    } catch (const nlohmann::json::parse_error&) {
        if (bounded.over())
            throw std::runtime_error(too_large + std::to_string(limits::max_model_file_bytes) + " bytes");
        throw;
    }
    return document;
}

// The document of a regular file of `bytes` bytes in the plain form (parse_plain_json), or nothing:
// then it is read again through the library's parser, whose errors and limits hold as they were.
std::optional<nlohmann::json> read_plain_file(const std::string& path, std::uintmax_t bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(bytes), '\0');
    const std::size_t got = std::fread(text.data(), 1, text.size(), file);
    const bool whole = got == text.size() && std::fgetc(file) == EOF && !std::ferror(file);
    std::fclose(file);
    if (!whole)
        return std::nullopt;
    return parse_plain_json(text);
}

// "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error ..." without the
// library's prefix: "line 1, column 4: syntax error ...".
std::string parse_error_place(const std::string& what)
{
    const std::string marker = "parse error";
    const std::size_t at = what.find(marker);
    if (at == std::string::npos)
        return what;
    std::string rest = what.substr(at + marker.size());
    for (const char* lead : {" at ", ": "})
        if (rest.rfind(lead, 0) == 0)
            return rest.substr(std::strlen(lead));
    return rest;
}

} // namespace

Document read_model_document(const std::string& path)
{
    const std::filesystem::path file(path);
    if (!std::filesystem::exists(file)) // throws filesystem_error for "exists" when the query itself fails
        throw std::runtime_error("Config file doesn't exist!\n");
    // A regular file is measured before a byte is read; anything else (a pipe, a device) is cut off
    // as it is read.
    std::error_code unknown;
    const std::uintmax_t bytes = std::filesystem::file_size(file, unknown);
    if (!unknown && bytes > static_cast<std::uintmax_t>(limits::max_model_file_bytes))
        throw std::runtime_error("Model file is " + std::to_string(bytes) + " bytes, more than the limit of " +
                                 std::to_string(limits::max_model_file_bytes));
    if (!unknown)
        if (std::optional<nlohmann::json> document = read_plain_file(path, bytes))
            return make_document(std::move(*document));
    std::filebuf source;
    source.open(file, std::ios::in); // a file that cannot be opened reads as empty: the parser's error
    BoundedSource bounded(source);
    std::istream stream(&bounded);
    return make_document(parse_bounded(stream, bounded, "Model file holds more than the limit of "));
}

Document parse_model_text(const std::string& text)
{
    if (text.size() > static_cast<std::size_t>(limits::max_model_file_bytes))
        throw std::runtime_error("Model text is " + std::to_string(text.size()) + " bytes, more than the limit of " +
                                 std::to_string(limits::max_model_file_bytes));
    if (std::optional<nlohmann::json> document = parse_plain_json(text))
        return make_document(std::move(*document));
    std::istringstream stream(text);
    nlohmann::json document;
    stream >> document; // as a file is read: text after the first complete value is not examined
    return make_document(std::move(document));
}

std::unique_ptr<DSP> load_model(const std::string& path, const LogSink& log)
{
    return load_model(read_model_document(path), log);
}

std::unique_ptr<DSP> load_model(const Document& document, const LogSink& log)
{
    return load_model_from_json(json_of(document), log);
}

std::string model_file_failure(const std::string& path, const std::exception& failure)
{
    std::string reason = failure.what();
    if (dynamic_cast<const nlohmann::json::parse_error*>(&failure) != nullptr)
        reason = "not a model file (JSON expected): " + parse_error_place(reason);
    while (!reason.empty() && reason.back() == '\n')
        reason.pop_back();
    return path + ": " + reason;
}

namespace {

std::unique_ptr<DSP> build_in_context(ModelData data, LoadContext& context, bool version_checked);

std::unique_ptr<DSP> load_in_context(const nlohmann::json& document, LoadContext& context)
{
    check_nesting(document);
    const std::string version = required_key(document, "version").get<std::string>();
    check_model_version(version, *context.log); // first, so that a bad version is what a broken file reports

    nlohmann::json architecture = required_key(document, "architecture");
    nlohmann::json config = required_key(document, "config");

    auto weights_it = document.find("weights");
    if (weights_it == document.end())
        throw std::runtime_error("Corrupted model file is missing weights.");
    const bool checked = !architecture.is_string() || reads_own_weights(architecture.get<std::string>());
    ModelData data;
    data.weights = read_weights(*weights_it, checked, context); // library type errors for a non-array or a non-number

    data.version = version;
    data.architecture = architecture.get<std::string>();
    data.config = std::move(config);
    auto metadata_it = document.find("metadata");
    data.metadata = metadata_it == document.end() ? nlohmann::json() : *metadata_it;
    auto rate_it = document.find("sample_rate");
    data.expected_sample_rate = rate_it == document.end() ? -1.0 : rate_it->get<double>();
    return build_in_context(std::move(data), context, true);
}

// A loudness beyond any audible level scales every sample to infinity.
void check_loudness(const nlohmann::json& metadata, double loudness)
{
    if (std::isfinite(loudness) && loudness >= -200.0 && loudness <= 200.0)
        return;
    throw std::runtime_error("Model metadata 'loudness' (" + metadata.at("loudness").dump() +
                             ") must be between -200 and 200 dB");
}

// The zeros of grouped weights are named only in files that have them.
void check_file_floats(long long floats, long long zeros)
{
    if (floats <= limits::max_history_floats)
        return;
    throw std::runtime_error("Model file asks for " + std::to_string(floats) + " floats of histories" +
                             (zeros > 0 ? ", buffers and zeros outside grouped weights" : " and buffers") +
                             ", more than the limit of " + std::to_string(limits::max_history_floats));
}

// The warm-up's silent channels count while they exist. The model's grouped zeros already passed
// with what was held before it.
void check_bounds(const DSP& model, const Footprint& footprint, FileTotals& totals)
{
    const long long scratch =
        model.warm_up_sample_count() > 0
            ? limits::count_mul(2LL * (model.num_input_channels() + model.num_output_channels()), load_block_size)
            : 0;
    const long long zeros = limits::count_add(totals.zeros, footprint.zeros);
    const long long floats = limits::count_add(limits::count_add(totals.floats, footprint.zeros), footprint.floats);
    check_file_floats(limits::count_add(floats, scratch), zeros);
    const long long work = limits::count_add(totals.work, footprint.warm_up_multiply_adds);
    if (work > limits::max_warm_up_multiply_adds)
        throw std::runtime_error("Model file asks for " + std::to_string(work) +
                                 " multiply-adds to warm up, more than the limit of " +
                                 std::to_string(limits::max_warm_up_multiply_adds));
    totals.floats = floats;
    totals.zeros = zeros;
    totals.work = work;
}

std::unique_ptr<DSP> build_in_context(ModelData data, LoadContext& context, bool version_checked)
{
    if (!version_checked || context.log->target<WarningAtEachCheck>() != nullptr)
        check_model_version(data.version, *context.log);

    std::optional<double> loudness, input_level, output_level;
    if (data.metadata.is_object()) {
        loudness = metadata_number(data.metadata, "loudness");
        input_level = metadata_number(data.metadata, "input_level_dbu");
        output_level = metadata_number(data.metadata, "output_level_dbu");
    }
    if (loudness)
        check_loudness(data.metadata, *loudness);
    if (reads_own_weights(data.architecture))
        for (std::size_t i = 0; i < data.weights.size(); ++i)
            if (!std::isfinite(data.weights[i]))
                non_finite_weight(i, context, stream_default(data.weights[i]));

    std::unique_ptr<DSP> model;
    {
        const ContextScope scope(context); // models nested in this one join the file
        std::unique_ptr<ModelConfig> config =
            ConfigParserRegistry::instance().parse_config(data.architecture, data.config, data.expected_sample_rate);
        model = config->create(std::move(data.weights), data.expected_sample_rate);
    }
    // Every architecture checks its footprint before it sizes anything; a model that did not is
    // checked here, before its warm-up sizes and runs anything more.
    if (!context.footprint_checked)
        check_bounds(*model, footprint_of(*model), *context.totals);

    ModelMetadata metadata;
    metadata.loudness = loudness;
    if (input_level)
        metadata.input_level = static_cast<float>(*input_level);
    if (output_level)
        metadata.output_level = static_cast<float>(*output_level);
    if (data.metadata.is_object())
        metadata.file_metadata = make_document(std::move(data.metadata));
    model->set_metadata(std::move(metadata));
    model->warm_up();
    return model;
}

} // namespace

std::unique_ptr<DSP> load_model_from_json(const nlohmann::json& document, const LogSink& log)
{
    FileTotals totals;
    LoadContext context{"", &totals, &log};
    return load_in_context(document, context);
}

std::unique_ptr<DSP> build_model(ModelData data, const LogSink& log)
{
    FileTotals totals;
    LoadContext context{"", &totals, &log};
    return build_in_context(std::move(data), context, false);
}

FootprintOfOwner::FootprintOfOwner() : outer(footprint_of_owner)
{
    footprint_of_owner = true;
}

FootprintOfOwner::~FootprintOfOwner()
{
    footprint_of_owner = outer;
}

void check_footprint(const DSP& model, const Footprint& footprint)
{
    if (footprint_of_owner || current_context == nullptr)
        return;
    check_bounds(model, footprint, *current_context->totals);
    current_context->footprint_checked = true;
}

void check_grouped_weight_zeros(long long zeros)
{
    const FileTotals none;
    const FileTotals& totals = current_context == nullptr ? none : *current_context->totals;
    check_file_floats(limits::count_add(totals.floats, zeros), limits::count_add(totals.zeros, zeros));
}

std::unique_ptr<DSP> load_nested_model(const nlohmann::json& document, const std::string& where, const LogSink& log)
{
    FileTotals own_totals;
    const LoadContext* outer = current_context;
    LoadContext context{outer == nullptr || outer->path.empty() ? where : outer->path + "." + where,
                        outer == nullptr ? &own_totals : outer->totals, outer == nullptr ? &log : outer->log};
    return load_in_context(document, context);
}

void WarningAtEachCheck::operator()(const std::string& line) const
{
    log_line({}, line);
}

LogSink current_log_sink()
{
    return current_context == nullptr ? LogSink() : *current_context->log;
}

} // namespace ryk
