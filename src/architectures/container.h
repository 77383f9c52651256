// The "SlimmableContainer" architecture: complete submodels of one device, graded by cost, of
// which exactly one runs at a time. Submodel i serves the sizes below its max_value; max_values
// strictly increase and the last is at least 1, so every size finds a submodel.
// Every submodel is mono in and mono out: process() hands the caller's channel arrays through.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "loading/model_config.h"
#include "runtime/footprint.h"
#include <ryk/dsp.h>

namespace ryk::container {

struct Submodel {
    double max_value;
    std::unique_ptr<DSP> model;
};

class ContainerModel : public DSP, public SlimmableModel, public Accounted {
  public:
    // Takes the submodels over, checks them and makes the last (largest) one active.
    ContainerModel(std::vector<Submodel> graded, double sample_rate);

    // Warms every submodel, in order.
    void warm_up() override;
    // Runs the active submodel only; the others keep their state.
    void process(const double* const* inputs, double* const* outputs, int frames) override;
    // Stores the rate and block size, warms every submodel, then resets every submodel.
    void reset(double sample_rate, int largest_block) override;
    // Stores n and sizes every submodel for it. A model that holds the container (a WaveNet's
    // conditioning model) sizes it only this way, and blocks beyond what the submodels were sized
    // for would run past their buffers.
    void set_max_block_size(int n) override;
    // Activates the first submodel whose max_value exceeds size (else the last; NaN also the
    // last) and re-prepares it from its warm-up state, even when it was active already.
    void set_slimmable_size(double size) override;
    // The active submodel's cost; warming up warms every submodel. The submodels' buffers and
    // zeros are their own.
    Footprint footprint() const override;
    int receptive_field() const override { return submodels[active_index].model->receptive_field(); }
    bool is_recurrent() const override { return submodels[active_index].model->is_recurrent(); }
    int latency() const override { return submodels[active_index].model->latency(); }
    const char* architecture() const override { return "SlimmableContainer"; }
    // Every submodel's, the inactive ones included.
    long long weight_count() const override;

    std::vector<Submodel> submodels;
    std::size_t active_index = 0;
};

struct ContainerConfig : ModelConfig {
    nlohmann::json config; // the "config" value as given; read only by create()
    double expected_sample_rate = -1.0;

    // Ignores the weights: every submodel carries its own.
    std::unique_ptr<DSP> create(std::vector<float> weights, double sample_rate) override;
};

std::unique_ptr<ModelConfig> parse_config(const nlohmann::json& config, double expected_sample_rate);
void register_architecture(ConfigParserRegistry& registry);

} // namespace ryk::container
