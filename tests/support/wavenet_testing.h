// Test helpers for the WaveNet blocks: a builder for layer-array records with everyday defaults,
// and a naive double-precision reference WaveNet that reads the weight list in the documented
// order and computes the whole signal at once, independently of the streaming implementation.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/activations.h"
#include "wavenet/params.h"

namespace ryk::wavenet::testing {

using activations::ActivationConfig;
using activations::ActivationKind;

// Leaves every parameter besides the kind empty. PReLU has to come from prelu() instead, because
// ref_activation dereferences its slopes.
inline ActivationConfig act(ActivationKind kind)
{
    return ActivationConfig{kind, {}, {}, {}, {}, {}, {}};
}
inline ActivationConfig prelu(std::vector<float> slopes)
{
    ActivationConfig c = act(ActivationKind::PReLU);
    c.negative_slopes = std::move(slopes);
    return c;
}

// Everything a layer array can vary, with the values of a plain array as defaults.
struct ArrayShape {
    int input_size = 1;
    int condition_size = 1;
    int head_size = 1;
    int head_kernel_size = 1;
    int channels = 2;
    int bottleneck = 2;
    std::vector<int> kernel_sizes = {3};
    std::vector<int> dilations = {1};
    std::vector<ActivationConfig> activations;           // default: Tanh for every layer
    std::vector<GatingMode> gating_modes;                // default: NONE for every layer
    std::vector<ActivationConfig> secondary_activations; // default: Sigmoid for every layer
    bool head_bias = false;
    int groups_input = 1;
    int groups_input_mixin = 1;
    Layer1x1Params layer1x1{true, 1};
    Head1x1Params head1x1{false, 0, 1};
    // Handed to LayerArrayParams one by one in index order.
    FiLMParams films[8] = {};

    // Expands each empty per-layer list to one entry per dilation, so dilations {1, 2, 4} alone
    // give three Tanh layers without gating. The kernel sizes are passed as they stand: a test
    // that lengthens dilations must lengthen kernel_sizes too, as RefLayer indexes both by layer.
    LayerArrayParams params() const
    {
        const std::size_t d = dilations.size();
        auto acts = activations.empty() ? std::vector<ActivationConfig>(d, act(ActivationKind::Tanh)) : activations;
        auto gates = gating_modes.empty() ? std::vector<GatingMode>(d, GatingMode::NONE) : gating_modes;
        auto second = secondary_activations.empty() ? std::vector<ActivationConfig>(d, act(ActivationKind::Sigmoid))
                                                    : secondary_activations;
        return LayerArrayParams(input_size, condition_size, head_size, head_kernel_size, channels, bottleneck,
                                kernel_sizes, dilations, acts, gates, head_bias, groups_input, groups_input_mixin,
                                layer1x1, head1x1, second, films[0], films[1], films[2], films[3], films[4], films[5],
                                films[6], films[7]);
    }
};

// ---- Naive reference, double precision, whole signal at once ----

using Signal = std::vector<std::vector<double>>; // [channel][frame]

inline Signal zeros(std::size_t rows, std::size_t frames)
{
    return Signal(rows, std::vector<double>(frames, 0.0));
}

// Hands out the weights strictly in sequence, so the order of the load calls defines the order of
// the weight list. A list that is too short throws; leftover weights raise no error and show only
// as consumed() being below the list's size.
class WeightReader {
  public:
    explicit WeightReader(const std::vector<float>& w) : weights(w) {}
    double next()
    {
        if (position >= weights.size())
            throw std::runtime_error("reference: weight list too short");
        return weights[position++];
    }
    std::size_t consumed() const { return position; }

  private:
    // Held by reference: the list must outlive the reader.
    const std::vector<float>& weights;
    std::size_t position = 0;
};

// A dilated, grouped convolution stored as a dense matrix per tap. Entries that link different
// groups stay zero, which lets apply() sum over every input channel without knowing about groups.
struct RefConv {
    int in = 0, out = 0, kernel = 1, dilation = 1, groups = 1;
    bool has_bias = false;
    std::vector<std::vector<std::vector<double>>> w; // [tap][out][in]
    std::vector<double> bias;

    RefConv() = default;
    RefConv(int in_channels, int out_channels, int kernel_size, int dilation_frames, int group_count, bool with_bias)
        : in(in_channels), out(out_channels), kernel(kernel_size), dilation(dilation_frames), groups(group_count),
          has_bias(with_bias),
          w(kernel_size, std::vector<std::vector<double>>(out_channels, std::vector<double>(in_channels, 0.0))),
          bias(out_channels, 0.0)
    {
    }

    // Group by group, row by row, column by column, tap by tap; then the bias.
    void load(WeightReader& r)
    {
        // With 4 inputs, 6 outputs and 2 groups, each group has 3 rows and 2 columns, and group 1
        // fills rows 3 to 5 in columns 2 and 3. Groups must divide both channel counts, or the
        // remainder is dropped: those rows and columns stay zero and read no weights.
        const int n_out = out / groups, n_in = in / groups;
        for (int g = 0; g < groups; ++g)
            for (int o = g * n_out; o < (g + 1) * n_out; ++o)
                for (int i = g * n_in; i < (g + 1) * n_in; ++i)
                    for (int k = 0; k < kernel; ++k)
                        w[k][o][i] = r.next();
        // Without a bias no weights are read and the zeros from the constructor remain, so apply()
        // can start from bias[o] in both cases.
        if (has_bias)
            for (int o = 0; o < out; ++o)
                bias[o] = r.next();
    }

    Signal apply(const Signal& x) const
    {
        // The frame count comes from the first channel, so x needs at least one row, and its other
        // rows must be as long.
        const std::size_t frames = x[0].size();
        Signal y = zeros(out, frames);
        for (int o = 0; o < out; ++o)
            for (std::size_t t = 0; t < frames; ++t) {
                double sum = bias[o];
                for (int k = 0; k < kernel; ++k) {
                    // The last tap meets the current frame and earlier taps look back. With kernel
                    // 3 and dilation 2, frame 5 reads frames 1, 3 and 5, while frame 1 reads only
                    // itself because -3 and -1 are skipped, as if silence came before the signal.
                    // The casts to a signed type matter: an unsigned difference would wrap instead
                    // of going negative.
                    const long long s = static_cast<long long>(t) - static_cast<long long>(kernel - 1 - k) * dilation;
                    if (s < 0)
                        continue;
                    for (int i = 0; i < in; ++i)
                        sum += w[k][o][i] * x[i][s];
                }
                y[o][t] = sum;
            }
        return y;
    }
};

// Row-dependent only for PReLU, whose row r uses slope r mod n.
inline double ref_activation(const ActivationConfig& c, double x, std::size_t row)
{
    switch (c.kind) {
    case ActivationKind::Tanh:
        return std::tanh(x);
    case ActivationKind::Sigmoid:
        return 1.0 / (1.0 + std::exp(-x));
    case ActivationKind::ReLU:
        return x > 0 ? x : 0.0;
    case ActivationKind::Softsign:
        return x / (std::fabs(x) + 1.0);
    case ActivationKind::SiLU:
        return x / (1.0 + std::exp(-x));
    case ActivationKind::PReLU: {
        // Needs a non-empty slope list, as the row is taken modulo its size. With 2 slopes, rows 0
        // and 2 share the first.
        const std::vector<float>& s = *c.negative_slopes;
        return x > 0 ? x : x * s[row % s.size()];
    }
    default:
        // Throwing keeps a test from comparing against a wrong curve when it uses a kind that has
        // no formula here.
        throw std::runtime_error("reference: activation not modelled");
    }
}

inline void activate(const ActivationConfig& c, Signal& s)
{
    for (std::size_t r = 0; r < s.size(); ++r)
        for (double& v : s[r])
            v = ref_activation(c, v, r);
}

// Scales, and optionally shifts, d rows by amounts computed from the conditioning signal. With a
// shift the convolution has 2d output rows, scales first: for d = 3, row 1 is multiplied by m[1]
// and then m[4] is added.
struct RefFilm {
    bool active = false, shift = false;
    int d = 0;
    RefConv conv;

    // Rows 0..d-1 of x times the scale, plus the shift.
    Signal apply(const Signal& x, const Signal& c) const
    {
        const Signal m = conv.apply(c);
        // The conditioning signal sets the output length, so x must have at least as many frames,
        // and at least d rows.
        Signal y = zeros(d, c[0].size());
        for (int k = 0; k < d; ++k)
            for (std::size_t t = 0; t < y[k].size(); ++t)
                y[k][t] = x[k][t] * m[k][t] + (shift ? m[d + k][t] : 0.0);
        return y;
    }
};

inline Signal top_rows(const Signal& s, std::size_t rows)
{
    return Signal(s.begin(), s.begin() + rows);
}
// The result takes the shape of a; b must have at least as many rows and frames, and anything
// beyond them is ignored.
inline Signal add(const Signal& a, const Signal& b)
{
    Signal y = a;
    for (std::size_t r = 0; r < y.size(); ++r)
        for (std::size_t t = 0; t < y[r].size(); ++t)
            y[r][t] += b[r][t];
    return y;
}

// One layer of an array, with its own copy of the array's parameters and its index into the
// per-layer lists. The constructor only sizes the blocks; their weights stay zero until load().
struct RefLayer {
    LayerArrayParams p;
    std::size_t index;
    RefConv conv, mixin, layer1x1, head1x1;
    RefFilm films[8];

    RefLayer(const LayerArrayParams& array, std::size_t i) : p(array), index(i)
    {
        // A gated or blended layer computes twice the bottleneck. For a bottleneck of 4, rows 0 to
        // 3 carry the signal and rows 4 to 7 the gate.
        const int gb = (p.gating_modes[i] == GatingMode::NONE ? 1 : 2) * p.bottleneck;
        conv = RefConv(p.channels, gb, p.kernel_sizes[i], p.dilations[i], p.groups_input, true);
        mixin = RefConv(p.condition_size, gb, 1, 1, p.groups_input_mixin, false);
        if (p.layer1x1_params.active)
            layer1x1 = RefConv(p.bottleneck, p.channels, 1, 1, p.layer1x1_params.groups, true);
        if (p.head1x1_params.active)
            head1x1 = RefConv(p.bottleneck, p.head1x1_params.out_channels, 1, 1, p.head1x1_params.groups, true);
        // The positions in this table are the numbers that run() passes to film(), and also the
        // order in which load() reads the FiLM weights. The dims table below must keep the same
        // order.
        const FiLMParams* fp[8] = {&p.conv_pre_film_params,        &p.conv_post_film_params,
                                   &p.input_mixin_pre_film_params, &p.input_mixin_post_film_params,
                                   &p.activation_pre_film_params,  &p.activation_post_film_params,
                                   &p.layer1x1_post_film_params,   &p.head1x1_post_film_params};
        const int dims[8] = {p.channels, gb,           p.condition_size, gb,
                             gb,         p.bottleneck, p.channels,       p.head1x1_params.out_channels};
        for (int f = 0; f < 8; ++f) {
            // Slots 6 and 7 follow the layer and head 1x1 convolutions. If that convolution is
            // off, its FiLM is off too, whatever its own flag says, and reads no weights.
            films[f].active =
                fp[f]->active && (f != 6 || p.layer1x1_params.active) && (f != 7 || p.head1x1_params.active);
            films[f].shift = fp[f]->shift;
            films[f].d = dims[f];
            if (films[f].active)
                films[f].conv = RefConv(p.condition_size, (fp[f]->shift ? 2 : 1) * dims[f], 1, 1, fp[f]->groups, true);
        }
    }

    void load(WeightReader& r)
    {
        // The order of this list is fixed by the weight format: both convolutions, the optional
        // 1x1 blocks, then the active FiLMs by slot. Skipping an inactive block is essential, as
        // reading for it would shift every later weight.
        conv.load(r);
        mixin.load(r);
        if (p.layer1x1_params.active)
            layer1x1.load(r);
        if (p.head1x1_params.active)
            head1x1.load(r);
        for (RefFilm& f : films)
            if (f.active)
                f.conv.load(r);
    }

    // Returns the residual output; `head` receives the head contribution.
    Signal run(const Signal& x, const Signal& c, Signal& head) const
    {
        // An inactive slot passes its signal through unchanged, so the formulas below need no
        // separate case for each FiLM.
        auto film = [&](int f, const Signal& s) { return films[f].active ? films[f].apply(s, c) : s; };
        const std::size_t b = p.bottleneck;
        Signal z = film(1, conv.apply(film(0, x)));
        const Signal m = film(3, mixin.apply(film(2, c)));
        Signal h = film(4, add(z, m));
        Signal a;
        const GatingMode mode = p.gating_modes[index];
        if (mode == GatingMode::NONE) {
            a = h;
            activate(p.activation_configs[index], a);
        } else {
            // Both halves of h are used here, but the result has only the bottleneck's rows. The
            // gate in row b + r is activated as row r, so a PReLU gate starts again at its first
            // slope.
            a = zeros(b, x[0].size());
            for (std::size_t r = 0; r < b; ++r)
                for (std::size_t t = 0; t < a[r].size(); ++t) {
                    const double s = ref_activation(p.activation_configs[index], h[r][t], r);
                    const double g = ref_activation(p.secondary_activation_configs[index], h[b + r][t], r);
                    // GATED multiplies the two; the other mode blends the activated value with the
                    // value before activation. With g = 0.25, s = 0.8 and h = 0.4 the blend is 0.2
                    // + 0.3 = 0.5.
                    a[r][t] = mode == GatingMode::GATED ? s * g : g * s + (1.0 - g) * h[r][t];
                }
        }
        a = film(5, a);
        // The head takes the activated signal after its FiLM but before the layer 1x1, so that
        // convolution affects only the residual path.
        head = p.head1x1_params.active ? film(7, head1x1.apply(a)) : a;
        // With no layer 1x1 the residual leaves as it came in, and the layer contributes through
        // the head alone.
        return p.layer1x1_params.active ? add(x, film(6, layer1x1.apply(a))) : x;
    }
};

// Widens the input to the array's channels, runs the layers in turn while summing their head
// outputs, then maps that sum to head_size. The sum is as wide as the head 1x1 output if that
// block is active, otherwise as wide as the bottleneck.
struct RefArray {
    RefConv rechannel, head_rechannel;
    std::vector<RefLayer> layers;

    explicit RefArray(const LayerArrayParams& p)
        : rechannel(p.input_size, p.channels, 1, 1, 1, false),
          head_rechannel(p.head1x1_params.active ? p.head1x1_params.out_channels : p.bottleneck, p.head_size,
                         p.head_kernel_size, 1, 1, p.head_bias)
    {
        for (std::size_t i = 0; i < p.dilations.size(); ++i)
            layers.emplace_back(p, i);
    }

    void load(WeightReader& r)
    {
        rechannel.load(r);
        for (RefLayer& l : layers)
            l.load(r);
        head_rechannel.load(r);
    }

    // `head_sum` enters as the seed and leaves as the head output.
    Signal run(const Signal& x, const Signal& c, Signal& head_sum) const
    {
        // The residual chain and the head sum run side by side: each layer consumes the previous
        // residual, while its head output is only accumulated.
        Signal residual = rechannel.apply(x);
        for (const RefLayer& l : layers) {
            Signal head;
            residual = l.run(residual, c, head);
            head_sum = add(head_sum, head);
        }
        head_sum = head_rechannel.apply(head_sum);
        return residual;
    }
};

// The whole network: arrays in sequence, a scale, then an optional stack of convolutions. The
// constructor builds every block before it loads any weight, since the shapes decide how many
// weights each block reads.
struct RefWaveNet {
    std::vector<RefArray> arrays;
    std::vector<RefConv> head;
    std::optional<ActivationConfig> head_activation;
    double head_scale = 0;
    std::size_t weight_count = 0;

    RefWaveNet(const std::vector<LayerArrayParams>& params, const std::optional<PostStackHeadParams>& head_params,
               const std::vector<float>& weights)
    {
        for (const auto& p : params)
            arrays.emplace_back(p);
        if (head_params) {
            // Each stage's input width is the previous stage's output width, and the last stage
            // gives out_channels. With 1 input, 8 channels, 1 output and three kernel sizes the
            // stages are 1 to 8, 8 to 8 and 8 to 1.
            int w = head_params->in_channels;
            for (std::size_t i = 0; i < head_params->kernel_sizes.size(); ++i) {
                const int o =
                    i + 1 == head_params->kernel_sizes.size() ? head_params->out_channels : head_params->channels;
                head.emplace_back(w, o, head_params->kernel_sizes[i], 1, 1, true);
                w = o;
            }
            head_activation = head_params->activation_config;
        }
        WeightReader r(weights);
        for (RefArray& a : arrays)
            a.load(r);
        for (RefConv& c : head)
            c.load(r);
        // The scale is the last weight in the list, after the post-stack head, although run()
        // applies it before that head.
        head_scale = r.next();
        weight_count = r.consumed();
    }

    // The number of weights the reference reads for these parameters (the values are irrelevant).
    static std::size_t count_weights(const std::vector<LayerArrayParams>& params,
                                     const std::optional<PostStackHeadParams>& head_params)
    {
        // Room for 1048576 weights; a larger network makes the reader throw instead of returning a
        // count that is too low.
        std::vector<float> plenty(1u << 20, 0.0f);
        return RefWaveNet(params, head_params, plenty).weight_count;
    }

    // x: [channel][frame]; the conditioning signal is the input itself unless given.
    Signal run(const Signal& x, const Signal* condition = nullptr) const
    {
        const Signal& c = condition ? *condition : x;
        Signal input = x;
        Signal head_sum;
        for (std::size_t j = 0; j < arrays.size(); ++j) {
            // The first array starts from silence at the width its layers add up in; its first
            // layer can stand for all, since they share one set of parameters. Later arrays start
            // from the previous head output, so the previous head_size has to match the width of
            // their own sum.
            Signal seed = j == 0 ? zeros(arrays[0].layers[0].p.head1x1_params.active
                                             ? arrays[0].layers[0].p.head1x1_params.out_channels
                                             : arrays[0].layers[0].p.bottleneck,
                                         x[0].size())
                                 : head_sum;
            input = arrays[j].run(input, c, seed);
            head_sum = seed;
        }
        // Scaling has to come before the stages below, because their activations are not linear.
        for (auto& row : head_sum)
            for (double& v : row)
                v *= head_scale;
        for (const RefConv& stage : head) {
            // Activation precedes each convolution, so the last convolution's output is returned
            // without one. The optional has a value whenever there are stages, as the constructor
            // fills both from the same parameters.
            activate(*head_activation, head_sum);
            head_sum = stage.apply(head_sum);
        }
        return head_sum;
    }
};

} // namespace ryk::wavenet::testing
