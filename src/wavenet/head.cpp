/*
 * Builds and runs a chain of stages, each an activation followed by a convolution, where one
 * stage's output matrix is the next stage's input. The constructor fixes the widths,
 * reserve_frames() and load_weights() go through the convolutions in stage order, and run() leaves
 * the result in the last one. planned_weights() repeats the constructor's walk without building
 * the convolutions.
 */
#include "wavenet/head.h"

#include <stdexcept>

#include "runtime/limits.h"

namespace ryk::wavenet {

namespace {

// With no stage, output() would take the last element of an empty vector.
void check_not_empty(const PostStackHeadParams& p)
{
    if (p.kernel_sizes.empty())
        throw std::runtime_error("PostStackHead: kernel_sizes must be non-empty");
}

int stage_out_channels(const PostStackHeadParams& p, std::size_t i)
{
    // Widths of 8 in, 16 between and 1 out with three kernels give stages 8 to 16, 16 to 16 and 16
    // to 1; a single kernel goes straight from 8 to 1.
    return i + 1 == p.kernel_sizes.size() ? p.out_channels : p.channels;
}

int stage_kernel_size(const PostStackHeadParams& p, std::size_t i)
{
    const int kernel_size = p.kernel_sizes[i];
    if (kernel_size < 1)
        throw std::runtime_error("PostStackHead: kernel_sizes entries must be >= 1");
    return kernel_size;
}

std::shared_ptr<activations::Activation> stage_activation(const PostStackHeadParams& p)
{
    auto activation = activations::make_activation(p.activation_config);
    if (!activation)
        throw std::runtime_error("PostStackHead: unsupported activation for post-stack head");
    return activation;
}

} // namespace

PostStackHead::PostStackHead(const PostStackHeadParams& p) : in_channels(p.in_channels), out_channels(p.out_channels)
{
    check_not_empty(p);
    int width = p.in_channels;
    convs.reserve(p.kernel_sizes.size());
    for (std::size_t i = 0; i < p.kernel_sizes.size(); ++i) {
        const int out = stage_out_channels(p, i);
        const int kernel_size = stage_kernel_size(p, i);
        activations.push_back(stage_activation(p));
        convs.emplace_back();
        convs.back().configure(width, out, kernel_size, true, 1, 1);
        width = out;
    }
}

WeightPlan PostStackHead::planned_weights(const PostStackHeadParams& p)
{
    check_not_empty(p);
    WeightPlan plan;
    int width = p.in_channels;
    for (std::size_t i = 0; i < p.kernel_sizes.size(); ++i) {
        const int out = stage_out_channels(p, i);
        const int kernel_size = stage_kernel_size(p, i);
        // Called only so that an unsupported activation throws at the same point as in the
        // constructor.
        stage_activation(p);
        plan += DilatedConv::planned_weights(width, out, kernel_size, true, 1, 1);
        width = out;
    }
    return plan;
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
        // The flat call covers the first in_channels x n values, which are the first n columns
        // only if the matrix has exactly in_channels rows.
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

long long PostStackHead::reserved_floats(int n) const
{
    long long floats = 0;
    for (const DilatedConv& conv : convs)
        floats = limits::count_add(floats, conv.reserved_floats(n));
    return floats;
}

long long PostStackHead::multiply_adds_per_frame() const
{
    long long count = 0;
    // The per-stage floor is added to each convolution's own count, so stage_floor_per_frame() is
    // already included here.
    for (const DilatedConv& conv : convs)
        count = limits::count_add(count, limits::count_add(conv.multiply_adds_per_frame(), limits::stage_frame_cost));
    return count;
}

long long PostStackHead::stage_floor_per_frame() const
{
    return limits::count_mul(limits::stage_frame_cost, static_cast<long long>(convs.size()));
}

long long PostStackHead::receptive_field() const
{
    long long frames = 0;
    // A kernel of k frames reaches k - 1 frames back at dilation 1, so kernels 3, 3 and 1 add 2 +
    // 2 + 0 = 4.
    for (const DilatedConv& conv : convs)
        frames += conv.kernel_size() - 1;
    return frames;
}

} // namespace ryk::wavenet
