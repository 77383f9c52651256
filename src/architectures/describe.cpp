// The description document, built from the DSP queries; only the models that hold other models
// or have sizes are looked at through their own types.
#include "architectures/describe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "architectures/container.h"
#include "architectures/slimmable_wavenet.h"
#include "runtime/document.h"
#include "runtime/footprint.h"
#include "runtime/limits.h"
#include "wavenet/shape.h"
#include "wavenet/wavenet.h"

namespace ryk {
namespace {

using nlohmann::json;

// The floors that bound loading work are not multiply-adds: they are left out here.
long long true_multiply_adds(const DSP& model)
{
    const Footprint footprint = footprint_of(model);
    return footprint.multiply_adds - footprint.stage_floor;
}

// A container and a slimmable WaveNet warm their inner models themselves: the active one's count.
int warm_up_samples(const DSP& model)
{
    if (const auto* container = dynamic_cast<const container::ContainerModel*>(&model))
        return warm_up_samples(*container->submodels[container->active_index].model);
    if (const auto* slimmable = dynamic_cast<const slimmable_wavenet::SlimmableWavenet*>(&model))
        return slimmable->active_model->warm_up_sample_count();
    return model.warm_up_sample_count();
}

// Every key of the file's metadata as the file gives it, but the three the loader reads: as it
// stored them (a level rounded to float), and absent when null.
json metadata(const DSP& model)
{
    const ModelMetadata& known = model.metadata();
    json entries = known.file_metadata.is_null() ? json::object() : json_of(known.file_metadata);
    for (const char* key : {"loudness", "input_level_dbu", "output_level_dbu"})
        entries.erase(key);
    if (known.loudness)
        entries["loudness"] = *known.loudness;
    if (known.input_level)
        entries["input_level_dbu"] = *known.input_level;
    if (known.output_level)
        entries["output_level_dbu"] = *known.output_level;
    return entries;
}

json child(const char* role, const DSP& model)
{
    return {{"role", role}, {"model", describe_json(model)}};
}

// Submodel i serves the sizes from the previous max_value up to its own; only those of 0..1 count.
json container_forms(const container::ContainerModel& model)
{
    json forms = json::array();
    double from = 0.0;
    for (std::size_t i = 0; i < model.submodels.size(); ++i) {
        const container::Submodel& sub = model.submodels[i];
        const bool last = i + 1 == model.submodels.size();
        if (!last && sub.max_value <= from)
            continue; // serves no size from 0 to 1
        forms.push_back({{"min_size", from},
                         {"submodel", i},
                         {"multiply_adds_per_sample", true_multiply_adds(*sub.model)},
                         {"active", i == model.active_index}});
        from = std::max(from, sub.max_value);
        if (from > 1.0)
            break;
    }
    return forms;
}

std::vector<int> full_channels(const slimmable_wavenet::SlimmableWavenet& model)
{
    std::vector<int> channels;
    for (const wavenet::LayerArrayParams& p : model.layer_array_params)
        channels.push_back(p.channels);
    return channels;
}

// A narrowed form's cost without building it: its layer arrays' and the conditioning model's; null
// for a form that slicing refuses, to which a size change fails.
json form_multiply_adds(const slimmable_wavenet::SlimmableWavenet& model, const std::vector<int>& channels)
{
    if (channels != full_channels(model))
        for (const wavenet::LayerArrayParams& p : model.layer_array_params)
            if (!slimmable_wavenet::slicing_refusal(p).empty())
                return nullptr;
    const std::vector<wavenet::LayerArrayParams> narrowed =
        slimmable_wavenet::narrow_layer_array_params(model.layer_array_params, channels);
    const DSP* condition = static_cast<const wavenet::WaveNet&>(*model.active_model).condition_dsp.get();
    long long count = condition ? true_multiply_adds(*condition) : 0;
    for (const wavenet::LayerArrayParams& p : narrowed) {
        const wavenet::LayerArrayShape array(p);
        count = limits::count_add(count, array.multiply_adds() - array.stage_floor());
    }
    return count;
}

// The form changes only where some array's choice does: at sizes k / n for its n allowed counts.
json slimmable_wavenet_forms(const slimmable_wavenet::SlimmableWavenet& model)
{
    std::vector<double> sizes{0.0};
    for (const std::vector<int>& allowed : model.per_array_allowed_channels)
        for (std::size_t k = 1; k < allowed.size(); ++k)
            sizes.push_back(static_cast<double>(k) / static_cast<double>(allowed.size()));
    std::sort(sizes.begin(), sizes.end());
    json forms = json::array();
    std::vector<int> previous;
    for (double size : sizes) {
        std::vector<int> channels = model.channels_for_size(size);
        if (channels == previous) // k / n may round below the size that switches
            channels = model.channels_for_size(size = std::nextafter(size, 2.0));
        if (channels == previous)
            continue;
        forms.push_back({{"min_size", size},
                         {"channels", channels},
                         {"multiply_adds_per_sample", form_multiply_adds(model, channels)},
                         {"active", channels == model.active_channels}});
        previous = std::move(channels);
    }
    return forms;
}

} // namespace

json describe_json(const DSP& model)
{
    const int field = model.receptive_field();
    json document = {
        {"architecture", model.architecture()},
        {"sample_rate", model.expected_sample_rate() == -1.0 ? json() : json(model.expected_sample_rate())},
        {"channels", {{"input", model.num_input_channels()}, {"output", model.num_output_channels()}}},
        {"weight_count", model.weight_count()},
        {"receptive_field", field == unbounded_receptive_field ? json() : json(field)},
        {"recurrent", model.is_recurrent()},
        {"warm_up_samples", warm_up_samples(model)},
        {"latency", model.latency()},
        {"multiply_adds_per_sample", true_multiply_adds(model)},
        {"metadata", metadata(model)},
    };
    json children = json::array();
    json forms = json::array();
    if (const auto* container = dynamic_cast<const container::ContainerModel*>(&model)) {
        for (const container::Submodel& sub : container->submodels) {
            json entry = child("submodel", *sub.model);
            entry["max_value"] = sub.max_value;
            children.push_back(std::move(entry));
        }
        forms = container_forms(*container);
    } else if (const auto* slimmable = dynamic_cast<const slimmable_wavenet::SlimmableWavenet*>(&model)) {
        const auto& active = static_cast<const wavenet::WaveNet&>(*slimmable->active_model);
        if (active.condition_dsp)
            children.push_back(child("condition_dsp", *active.condition_dsp));
        forms = slimmable_wavenet_forms(*slimmable);
    } else if (const auto* wavenet = dynamic_cast<const wavenet::WaveNet*>(&model)) {
        if (wavenet->condition_dsp)
            children.push_back(child("condition_dsp", *wavenet->condition_dsp));
    }
    document["children"] = std::move(children);
    document["forms"] = std::move(forms);
    return document;
}

Document describe(const DSP& model)
{
    return make_document(describe_json(model));
}

} // namespace ryk
