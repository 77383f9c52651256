// Building and running the container of graded submodels; construction refuses anything that
// would leave a size without a submodel or hand the caller's arrays to a model of another shape.
#include "architectures/container.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "loading/model_loader.h"
#include "runtime/limits.h"

namespace ryk::container {
namespace {

std::string stream_default(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// The "submodels" entry of the stored config, or nullptr when it has none. A null config counts
// as one without the key; any other non-object gets the library's own type error.
const nlohmann::json* find_submodels(const nlohmann::json& config)
{
    if (config.is_null())
        return nullptr;
    if (!config.is_object())
        static_cast<void>(config.at("submodels"));
    auto it = config.find("submodels");
    return it == config.end() ? nullptr : &*it;
}

} // namespace

ContainerModel::ContainerModel(std::vector<Submodel> graded, double sample_rate)
    : DSP(1, 1, sample_rate), submodels(std::move(graded))
{
    if (submodels.empty())
        throw std::runtime_error("ContainerModel: no submodels provided");
    for (std::size_t i = 1; i < submodels.size(); ++i)
        if (submodels[i - 1].max_value >= submodels[i].max_value)
            throw std::runtime_error("ContainerModel: submodels must be sorted by ascending max_value");
    if (submodels.back().max_value < 1.0)
        throw std::runtime_error("ContainerModel: last submodel max_value must be >= 1.0");
    for (const auto& sub : submodels) {
        const double rate = sub.model->expected_sample_rate();
        if (rate != expected_sample_rate() && rate != -1.0 && expected_sample_rate() != -1.0)
            throw std::runtime_error("ContainerModel: submodel sample rate mismatch (expected " +
                                     stream_default(expected_sample_rate()) + ", got " + stream_default(rate) + ")");
    }
    // The caller's one-channel arrays go to the submodel as they are; any other count would read
    // or write past them.
    for (std::size_t i = 0; i < submodels.size(); ++i) {
        const DSP& model = *submodels[i].model;
        if (model.num_input_channels() != 1 || model.num_output_channels() != 1)
            throw std::runtime_error("ContainerModel: submodel " + std::to_string(i) + " has " +
                                     std::to_string(model.num_input_channels()) + " input and " +
                                     std::to_string(model.num_output_channels()) +
                                     " output channels; every submodel must have 1 input and 1 output channel");
    }
    active_index = submodels.size() - 1;
    check_footprint(*this, footprint());
}

void ContainerModel::warm_up()
{
    for (auto& sub : submodels)
        sub.model->warm_up();
}

Footprint ContainerModel::footprint() const
{
    const Footprint active = footprint_of(*submodels[active_index].model);
    Footprint own;
    own.multiply_adds = active.multiply_adds;
    own.stage_floor = active.stage_floor;
    for (const auto& sub : submodels)
        own.warm_up_multiply_adds =
            limits::count_add(own.warm_up_multiply_adds, footprint_of(*sub.model).warm_up_multiply_adds);
    return own;
}

long long ContainerModel::weight_count() const
{
    long long total = 0;
    for (const auto& sub : submodels)
        total = limits::count_add(total, sub.model->weight_count());
    return total;
}

void ContainerModel::process(const double* const* inputs, double* const* outputs, int frames)
{
    submodels[active_index].model->process(inputs, outputs, frames);
}

void ContainerModel::reset(double sample_rate, int largest_block)
{
    // DSP::reset's steps with the base set_max_block_size: the submodels warm up with their previous
    // settings first, then each is reset to the new ones.
    check_block_size(largest_block);
    record_reset(sample_rate);
    DSP::set_max_block_size(largest_block);
    warm_up();
    for (auto& sub : submodels)
        sub.model->reset(sample_rate, largest_block);
}

void ContainerModel::set_max_block_size(int n)
{
    DSP::set_max_block_size(n);
    for (auto& sub : submodels)
        sub.model->set_max_block_size(n);
}

void ContainerModel::set_slimmable_size(double size)
{
    std::size_t chosen = submodels.size() - 1;
    if (!std::isnan(size)) { // a NaN size asks for nothing in particular: keep the full model
        for (std::size_t i = 0; i < submodels.size(); ++i) {
            if (submodels[i].max_value > size) {
                chosen = i;
                break;
            }
        }
    }
    active_index = chosen;
    DSP& model = *submodels[active_index].model;
    model.reset(current_sample_rate(), max_block_size_);
    model.warm_up();
}

std::unique_ptr<DSP> ContainerConfig::create(std::vector<float> /*weights*/, double sample_rate)
{
    const nlohmann::json* entries = find_submodels(config);
    if (entries == nullptr || !entries->is_array() || entries->empty())
        throw std::runtime_error("SlimmableContainer: 'submodels' must be a non-empty array");
    // Each submodel is a whole model, buffers and warm-up included: counted before any is built.
    if (entries->size() > limits::max_submodels)
        throw std::runtime_error("SlimmableContainer: " + std::to_string(entries->size()) +
                                 " submodels are more than the limit of " + std::to_string(limits::max_submodels));
    std::vector<Submodel> graded;
    graded.reserve(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const nlohmann::json& entry = (*entries)[i];
        const double max_value = entry.at("max_value").get<double>();
        graded.push_back(
            {max_value, load_nested_model(entry.at("model"), "submodels[" + std::to_string(i) + "].model")});
    }
    return std::make_unique<ContainerModel>(std::move(graded), sample_rate);
}

std::unique_ptr<ModelConfig> parse_config(const nlohmann::json& config, double expected_sample_rate)
{
    auto result = std::make_unique<ContainerConfig>();
    result->config = config;
    result->expected_sample_rate = expected_sample_rate;
    return result;
}

void register_architecture(ConfigParserRegistry& registry)
{
    registry.register_parser("SlimmableContainer", parse_config);
}

} // namespace ryk::container
