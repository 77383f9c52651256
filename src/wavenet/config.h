// The "WaveNet" configuration: the model file's "config" object turned into LayerArrayParams,
// the optional post-stack head and the optional nested conditioning model, and create() that
// builds the WaveNet from it. A WaveNetConfig owns its conditioning model until create() hands
// it to the model, so it serves one create().
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "loading/model_config.h"
#include <ryk/dsp.h>
#include "wavenet/params.h"

namespace ryk::wavenet {

struct WaveNetConfig : ModelConfig {
    int in_channels = 1;
    std::vector<LayerArrayParams> layer_array_params;
    float head_scale = 0.0f;
    bool with_head = false;
    std::optional<PostStackHeadParams> head_params; // set exactly when with_head
    std::unique_ptr<DSP> condition_dsp;             // may be empty

    // Memory exhaustion while building becomes a runtime error naming the layer arrays;
    // every other error of the model's constructor passes through.
    std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

// Parses the whole "config" object; builds the nested conditioning model first.
WaveNetConfig parse_wavenet_config(const nlohmann::json& config, double expected_sample_rate);
// "none", "gated" or "blended", exactly; anything else throws "Invalid gating_mode: <text>".
GatingMode parse_gating_mode(const std::string& text);
// One line such as la0{in=1,cond=1,head=8,head_k=1,ch=16,bn=16,layers=10,k0=3,d0=1}, arrays joined by "; ".
std::string summarize_layer_array_params(const std::vector<LayerArrayParams>& params);

} // namespace ryk::wavenet
