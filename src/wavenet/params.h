// Plain value records that describe a WaveNet: one LayerArrayParams per layer array, the small
// records it holds, and the optional post-stack head. Only the LayerArrayParams constructor
// validates (list lengths and the head kernel size); channel counts are checked by the blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/activations.h"

namespace ryk::wavenet {

using activations::ActivationConfig;

enum class GatingMode : std::int32_t {
    NONE = 0,
    GATED = 1,
    BLENDED = 2,
};

struct Layer1x1Params {
    bool active = true;
    int groups = 1;
};

struct Head1x1Params {
    bool active = false;
    int out_channels = 0;
    int groups = 1;
};

struct FiLMParams {
    bool active = false;
    bool shift = false;
    int groups = 1;
};

struct LayerArrayParams {
    // Throws std::invalid_argument on the first failing consistency test.
    LayerArrayParams(int input_size, int condition_size, int head_size, int head_kernel_size, int channels,
                     int bottleneck, std::vector<int> kernel_sizes, std::vector<int> dilations,
                     std::vector<ActivationConfig> activation_configs, std::vector<GatingMode> gating_modes,
                     bool head_bias, int groups_input, int groups_input_mixin, Layer1x1Params layer1x1_params,
                     Head1x1Params head1x1_params, std::vector<ActivationConfig> secondary_activation_configs,
                     FiLMParams conv_pre_film_params, FiLMParams conv_post_film_params,
                     FiLMParams input_mixin_pre_film_params, FiLMParams input_mixin_post_film_params,
                     FiLMParams activation_pre_film_params, FiLMParams activation_post_film_params,
                     FiLMParams layer1x1_post_film_params, FiLMParams head1x1_post_film_params);

    int input_size;
    int condition_size;
    int head_size;
    int head_kernel_size;
    int channels;
    int bottleneck;
    std::vector<int> kernel_sizes;
    std::vector<int> dilations; // its length is the number of layers
    std::vector<ActivationConfig> activation_configs;
    std::vector<GatingMode> gating_modes;
    bool head_bias;
    int groups_input;
    int groups_input_mixin;
    Layer1x1Params layer1x1_params;
    Head1x1Params head1x1_params;
    std::vector<ActivationConfig> secondary_activation_configs; // unused for NONE layers
    FiLMParams conv_pre_film_params;
    FiLMParams conv_post_film_params;
    FiLMParams input_mixin_pre_film_params;
    FiLMParams input_mixin_post_film_params;
    FiLMParams activation_pre_film_params;
    FiLMParams activation_post_film_params;
    FiLMParams layer1x1_post_film_params;
    FiLMParams head1x1_post_film_params;
};

struct PostStackHeadParams {
    int in_channels = 0; // equals the last layer array's head_size
    int channels = 0;
    int out_channels = 0;
    std::vector<int> kernel_sizes;
    ActivationConfig activation_config;
};

} // namespace ryk::wavenet
