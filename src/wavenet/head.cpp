#include "wavenet/head.h"

#include <stdexcept>

namespace ryk::wavenet {

PostStackHead::PostStackHead(const PostStackHeadParams& p) : in_channels(p.in_channels), out_channels(p.out_channels)
{
    if (p.kernel_sizes.empty())
        throw std::runtime_error("PostStackHead: kernel_sizes must be non-empty");
    int width = p.in_channels;
    convs.reserve(p.kernel_sizes.size());
    for (std::size_t i = 0; i < p.kernel_sizes.size(); ++i) {
        const int out = i + 1 == p.kernel_sizes.size() ? p.out_channels : p.channels;
        const int kernel_size = p.kernel_sizes[i];
        if (kernel_size < 1)
            throw std::runtime_error("PostStackHead: kernel_sizes entries must be >= 1");
        auto activation = activations::make_activation(p.activation_config);
        if (!activation)
            throw std::runtime_error("PostStackHead: unsupported activation for post-stack head");
        activations.push_back(std::move(activation));
        convs.emplace_back();
        convs.back().configure(width, out, kernel_size, true, 1, 1);
        width = out;
    }
}

void PostStackHead::reserve_frames(int n)
{
    for (DilatedConv& conv : convs)
        conv.reserve_frames(n);
}

void PostStackHead::load_weights(WeightCursor& cursor)
{
    for (DilatedConv& conv : convs)
        conv.load_weights(cursor);
}

void PostStackHead::run(Matrix& input, int n)
{
    Matrix* stage_input = &input;
    for (std::size_t i = 0; i < convs.size(); ++i) {
        activations[i]->apply_in_place(stage_input->data(), convs[i].in_channels() * n);
        convs[i].run(*stage_input, n);
        stage_input = &convs[i].output();
    }
}

long long PostStackHead::weight_count() const
{
    long long count = 0;
    for (const DilatedConv& conv : convs)
        count += conv.weight_count();
    return count;
}

long long PostStackHead::receptive_field() const
{
    long long frames = 0;
    for (const DilatedConv& conv : convs)
        frames += conv.kernel_size() - 1;
    return frames;
}

} // namespace ryk::wavenet
