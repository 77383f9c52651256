// The slimmable WaveNet: a WaveNet trained at full width whose layer arrays can run with fewer
// channels, chosen at run time by one size value. A narrower network keeps, in every weight block,
// only the leading rows and columns that its channel counts need. An ordinary inner WaveNet does
// all the processing; a size change builds a complete new one before the old one is given up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loading/model_config.h"
#include "runtime/footprint.h"
#include <ryk/dsp.h>
#include <ryk/log.h>
#include "wavenet/params.h"

namespace ryk::slimmable_wavenet {

using wavenet::LayerArrayParams;

class SlimmableWavenet : public DSP, public SlimmableModel, public Accounted {
  public:
    // Checks the allowed-channel lists, then builds the full-width inner model (which also checks
    // that the weights are exactly those of the full network).
    SlimmableWavenet(std::vector<LayerArrayParams> full_params, std::vector<std::vector<int>> allowed_channels,
                     int input_channels, float scale, bool post_stack_head, nlohmann::json condition_description,
                     std::vector<float> weights, double sample_rate);
    ~SlimmableWavenet() override;

    void warm_up() override;
    void process(const double* const* inputs, double* const* outputs, int frames) override;
    // Remembers the rate and block size for later rebuilds; this object's own rate and block size
    // fields stay as they are.
    void reset(double sample_rate, int largest_block) override;
    // Stores n and sizes the active model for it: a model that holds this one (a WaveNet's
    // conditioning model) sizes it only this way, and larger blocks would run past its buffers.
    void set_max_block_size(int n) override;
    // Sizes outside 0..1 are clamped; NaN asks for the full width.
    void set_slimmable_size(double size) override;
    // The active model's: it is built directly, not by the loader, so its buffers count here.
    Footprint footprint() const override { return footprint_of(*active_model); }
    // The active form's; every form has the full network's kernels and dilations.
    int receptive_field() const override { return active_model->receptive_field(); }
    bool is_recurrent() const override { return active_model->is_recurrent(); }
    int latency() const override { return active_model->latency(); }
    const char* architecture() const override { return "WaveNet"; }
    // The full network's weights and the conditioning model's.
    long long weight_count() const override;

    // One channel count per layer array. Does nothing when they are those of the active model; a
    // failure leaves the active model and its channel counts as they were.
    void rebuild_at_channels(const std::vector<int>& targets);
    // The channel counts set_slimmable_size(size) chooses.
    std::vector<int> channels_for_size(double size) const;

    std::vector<LayerArrayParams> layer_array_params;         // full width
    std::vector<std::vector<int>> per_array_allowed_channels; // empty list: always full width
    int in_channels;
    float head_scale;
    bool with_head;
    nlohmann::json condition_dsp_config; // null without a conditioning model
    LogSink log_sink; // the sink of the load that built this model, for the rebuilds' conditioning models
    std::vector<float> full_weights;
    std::unique_ptr<DSP> active_model; // a WaveNet; exists once construction has succeeded
    std::vector<int> active_channels;
    int last_reset_max_block_size = 0;
    double last_reset_sample_rate = 0.0;
};

struct SlimmableWavenetConfig : ModelConfig {
    nlohmann::json config; // the whole "config" object as given to the parser
    double expected_sample_rate = -1.0;

    // Parses the stored config (or its "model" member) completely as a WaveNet configuration,
    // then builds the SlimmableWavenet from it.
    std::unique_ptr<DSP> create(std::vector<float> weights, double sample_rate) override;
};

// Whether a "WaveNet" config asks for slimming: some layer array's "slimmable" object names
// "slice_channels_uniform". Throws for any other non-empty method, before anything else is read;
// "slimmable" objects without a method are passed over.
bool detect_slimmable(const nlohmann::json& config);
// The parser's answer when detect_slimmable says yes: the config is stored, not parsed yet.
std::unique_ptr<ModelConfig> make_slimmable_config(const nlohmann::json& config, double expected_sample_rate);

// One allowed-channel list per element of "layers" (empty for elements without a "slimmable" object).
std::vector<std::vector<int>> parse_allowed_channels(const nlohmann::json& layers);

// The records of the network narrowed to `targets` (one channel count per layer array).
std::vector<LayerArrayParams> narrow_layer_array_params(const std::vector<LayerArrayParams>& full,
                                                        const std::vector<int>& targets);
// Why slice_weights() refuses to narrow this layer array, or "" when it can.
std::string slicing_refusal(const LayerArrayParams& p);
// The weights of the narrowed network, taken from the full network's weights in the order the
// WaveNet consumes them. Throws for groupings and head kernels that slicing cannot handle.
std::vector<float> slice_weights(const std::vector<LayerArrayParams>& full, const std::vector<float>& full_weights,
                                 const std::vector<int>& targets);

// Registers the "WaveNet" parser: a SlimmableWavenetConfig when detect_slimmable says yes (stored,
// parsed in full by its create()), else the plain WaveNet's parsed config.
void register_architecture(ConfigParserRegistry& registry);

} // namespace ryk::slimmable_wavenet
