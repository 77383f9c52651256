/*
 * Sets up one activation and one convolution per stage and chains them, each stage after the first
 * reading the previous convolution's output matrix directly.
 */
#include "wavenet/head.h"

namespace ryk::wavenet {

PostStackHead::PostStackHead(const PostStackHeadShape& shape)
    : in_channels(shape.convs.front().in_channels), out_channels(shape.convs.back().out_channels)
{
    convs.resize(shape.convs.size());
    for (std::size_t i = 0; i < convs.size(); ++i) {
        activations.push_back(activations::make_activation(shape.activation_config));
        convs[i].configure(shape.convs[i]);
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
        // Treats the first n columns as one flat array, 4 channels by 64 frames being 256 values;
        // after the first stage this overwrites the previous convolution's output, so only the
        // last output stays unactivated.
        activations[i]->apply_in_place(stage_input->data(), convs[i].in_channels() * n);
        convs[i].run(*stage_input, n);
        stage_input = &convs[i].output();
    }
}

} // namespace ryk::wavenet
