/*
 * Builds the layer array record and rejects per-layer lists of unequal length, so that code
 * indexing one list by layer can rely on the others reaching as far.
 */
#include "wavenet/params.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace ryk::wavenet {
namespace {

void require_length(std::size_t dilations, std::size_t length, const char* name)
{
    // With 10 dilations and 9 kernel sizes the text reads "LayerArrayParams: dilations size (10)
    // must match kernel_sizes size (9)".
    if (length != dilations)
        throw std::invalid_argument("LayerArrayParams: dilations size (" + std::to_string(dilations) + ") must match " +
                                    name + " size (" + std::to_string(length) + ")");
}

} // namespace

LayerArrayParams::LayerArrayParams(int input_size_, int condition_size_, int head_size_, int head_kernel_size_,
                                   int channels_, int bottleneck_, std::vector<int> kernel_sizes_,
                                   std::vector<int> dilations_, std::vector<ActivationConfig> activation_configs_,
                                   std::vector<GatingMode> gating_modes_, bool head_bias_, int groups_input_,
                                   int groups_input_mixin_, Layer1x1Params layer1x1_params_,
                                   Head1x1Params head1x1_params_,
                                   std::vector<ActivationConfig> secondary_activation_configs_,
                                   FiLMParams conv_pre_film_params_, FiLMParams conv_post_film_params_,
                                   FiLMParams input_mixin_pre_film_params_, FiLMParams input_mixin_post_film_params_,
                                   FiLMParams activation_pre_film_params_, FiLMParams activation_post_film_params_,
                                   FiLMParams layer1x1_post_film_params_, FiLMParams head1x1_post_film_params_)
    : input_size(input_size_), condition_size(condition_size_), head_size(head_size_),
      head_kernel_size(head_kernel_size_), channels(channels_), bottleneck(bottleneck_),
      kernel_sizes(std::move(kernel_sizes_)), dilations(std::move(dilations_)),
      activation_configs(std::move(activation_configs_)), gating_modes(std::move(gating_modes_)), head_bias(head_bias_),
      groups_input(groups_input_), groups_input_mixin(groups_input_mixin_), layer1x1_params(layer1x1_params_),
      head1x1_params(head1x1_params_), secondary_activation_configs(std::move(secondary_activation_configs_)),
      conv_pre_film_params(conv_pre_film_params_), conv_post_film_params(conv_post_film_params_),
      input_mixin_pre_film_params(input_mixin_pre_film_params_),
      input_mixin_post_film_params(input_mixin_post_film_params_),
      activation_pre_film_params(activation_pre_film_params_),
      activation_post_film_params(activation_post_film_params_), layer1x1_post_film_params(layer1x1_post_film_params_),
      head1x1_post_film_params(head1x1_post_film_params_)
{
    // The checks must read the members: the vector parameters were moved from in the initialiser
    // list and no longer hold the caller's lists. A throw here leaves no object behind, so a
    // constructed record has passed every test below.
    if (head_kernel_size < 1)
        throw std::invalid_argument("LayerArrayParams: head_kernel_size must be >= 1");
    // Together with the length checks this guarantees at least one layer; empty kernel_sizes with
    // empty dilations would otherwise pass, as 0 equals 0.
    if (kernel_sizes.empty())
        throw std::invalid_argument("LayerArrayParams: kernel_sizes must not be empty");
    // dilations sets the layer count that the other lists are measured against; a list with a
    // single entry is not spread over all layers.
    const std::size_t d = dilations.size();
    require_length(d, kernel_sizes.size(), "kernel_sizes");
    require_length(d, activation_configs.size(), "activation_configs");
    require_length(d, gating_modes.size(), "gating_modes");
    // The secondary list needs one entry per layer even when every layer is NONE and none of the
    // entries is used.
    require_length(d, secondary_activation_configs.size(), "secondary_activation_configs");
}

} // namespace ryk::wavenet
