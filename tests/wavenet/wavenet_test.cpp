// The WaveNet model: construction messages and their order, the dimension chain, weight counts,
// receptive field, the conditioning model, and the forward pass against a double-precision reference.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "wavenet/wavenet.h"
#include "wavenet_testing.h"

namespace ryk::wavenet {
namespace {

using activations::ActivationKind;
using test::expect_error;
using test::NoAllocationScope;
using testing::act;
using testing::ArrayShape;
using testing::prelu;
using testing::RefWaveNet;
using testing::Signal;

// A conditioning model that records how it is driven. Output c is (c + 1) x input 0 + c / 4.
class ProbeDSP : public DSP {
  public:
    // The warm-up count is merely reported back, so a test can watch it enter the model's
    // receptive field; process() itself uses no past samples.
    ProbeDSP(int in, int out, int warm_up_samples) : DSP(in, out, 48000.0), warm_samples(warm_up_samples) {}

    void process(const double* const* inputs, double* const* outputs, int frames) override
    {
        for (int c = 0; c < num_output_channels(); ++c)
            for (int t = 0; t < frames; ++t)
                outputs[c][t] = (c + 1) * inputs[0][t] + 0.25 * c;
        if (frames > 0)
            last_input = inputs[0][frames - 1];
    }
    int warm_up_sample_count() const override { return warm_samples; }
    void reset(double rate, int block) override
    {
        ++resets;
        DSP::reset(rate, block);
    }
    void warm_up() override
    {
        ++warm_ups;
        DSP::warm_up();
    }

    // One sample of the formula in process(). The reference test builds its condition signal from
    // this, so the two must be changed together.
    static double condition(int c, double x) { return (c + 1) * x + 0.25 * c; }

    int warm_samples;
    int resets = 0;
    int warm_ups = 0;
    // Kept as a double, so a test can tell whether the sample passed through a float on the way
    // here.
    double last_input = 0.0;
};

std::vector<LayerArrayParams> params_of(const std::vector<ArrayShape>& specs)
{
    std::vector<LayerArrayParams> params;
    for (const ArrayShape& s : specs)
        params.push_back(s.params());
    return params;
}

// A recipe rather than a network: tests edit the fields first and build afterwards, and the weight
// count follows the edits because it is computed on each call.
struct Model {
    std::vector<ArrayShape> arrays;
    // Its presence also sets the with_head argument in build(), so the two agree there.
    std::optional<PostStackHeadParams> head;
    std::function<std::unique_ptr<DSP>()> condition; // may be empty

    // Counted by the reference implementation and not by WaveNet, so a model that reads a
    // different number of weights is noticed.
    std::size_t weight_count() const { return RefWaveNet::count_weights(params_of(arrays), head); }
    std::vector<float> weights(unsigned seed = 1) const { return test::random_weights(weight_count(), seed, 0.4f); }

    // `head_scale` is only the constructor argument; the last entry of `w` replaces it. The
    // condition factory is called for each build, so every model owns a conditioning DSP of its
    // own.
    std::unique_ptr<WaveNet> build(std::vector<float> w, int in_channels = 1, float head_scale = 0.0f) const
    {
        return std::make_unique<WaveNet>(in_channels, params_of(arrays), head_scale, head.has_value(), head,
                                         std::move(w), condition ? condition() : nullptr, 48000.0);
    }
    std::unique_ptr<WaveNet> build() const { return build(weights()); }
};

// A plain two-array model: NONE layers, layer 1x1 active, no head 1x1.
Model standard_model(int channels0 = 4, int channels1 = 2)
{
    ArrayShape a0, a1;
    a0.channels = a0.bottleneck = channels0;
    // Array 0's head output is the starting value of array 1's head sum, so its size must equal
    // array 1's head width, which is channels1 here.
    a0.head_size = channels1;
    a0.kernel_sizes = {3, 3, 3, 3};
    a0.dilations = {1, 2, 4, 8};
    // Copying keeps the kernels and dilations; the lines below set what the chain demands, such as
    // an input size equal to array 0's channel count.
    a1 = a0;
    a1.input_size = channels0;
    a1.channels = a1.bottleneck = channels1;
    a1.head_size = 1;
    a1.head_bias = true;
    return Model{{a0, a1}, std::nullopt, {}};
}

// Every gating mode, groups, both 1x1 convolutions, every FiLM point, per-channel PReLUs (one whose
// slope count does not divide the bottleneck), a head kernel of 2 and a post-stack head.
Model rich_model()
{
    ArrayShape a0;
    a0.channels = 4;
    a0.bottleneck = 2;
    a0.kernel_sizes = {3, 2, 3};
    a0.dilations = {1, 2, 4};
    a0.activations = {act(ActivationKind::Tanh), act(ActivationKind::Tanh), act(ActivationKind::Softsign)};
    a0.gating_modes = {GatingMode::NONE, GatingMode::GATED, GatingMode::BLENDED};
    a0.secondary_activations = {act(ActivationKind::Sigmoid), act(ActivationKind::Sigmoid),
                                act(ActivationKind::Sigmoid)};
    a0.layer1x1 = {true, 2};
    a0.head1x1 = {true, 3, 1};
    a0.head_size = 2;
    a0.head_kernel_size = 2;
    a0.head_bias = true;
    a0.groups_input = 2;
    for (int f = 0; f < 8; ++f)
        a0.films[f] = {true, f % 2 == 1, 1};

    ArrayShape a1;
    a1.input_size = 4;
    a1.channels = a1.bottleneck = 2;
    a1.kernel_sizes = {2, 2, 2};
    a1.dilations = {1, 3, 2};
    a1.activations = {prelu({0.1f, 0.3f}), prelu({0.05f, 0.2f, 0.4f}), prelu({0.2f, 0.5f})};
    a1.gating_modes = {GatingMode::NONE, GatingMode::GATED, GatingMode::GATED};
    a1.secondary_activations = {act(ActivationKind::Sigmoid), act(ActivationKind::Sigmoid), act(ActivationKind::SiLU)};
    a1.layer1x1 = {false, 1};
    a1.head_size = 1;
    a1.films[0] = {true, true, 1};

    PostStackHeadParams head{1, 3, 1, {2, 1}, act(ActivationKind::SiLU)};
    return Model{{a0, a1}, head, {}};
}

// Array 1 gated, taking array 0's channels as input; conditioned by a three-channel probe.
Model conditioned_model()
{
    Model m = standard_model();
    // Both arrays take the probe's three outputs as their condition, and each of their layers is
    // gated: the mode list gets one entry per dilation.
    for (ArrayShape& a : m.arrays) {
        a.condition_size = 3;
        a.gating_modes = std::vector<GatingMode>(a.dilations.size(), GatingMode::GATED);
    }
    // A factory, so building twice gives two separate probes. The 5 is the warm-up length that the
    // probe reports.
    m.condition = [] { return std::make_unique<ProbeDSP>(1, 3, 5); };
    return m;
}

std::vector<double> test_signal(std::size_t frames, unsigned seed)
{
    // Generated as floats and then widened, so converting the samples back to float inside the
    // model loses nothing.
    const std::vector<float> v = test::random_weights(frames, seed, 0.9f);
    return std::vector<double>(v.begin(), v.end());
}

// Feeds x through the model in blocks cycling through `blocks`; one output channel.
std::vector<double> render(DSP& model, const std::vector<double>& x, const std::vector<int>& blocks)
{
    // A sample that the model fails to write stays NaN and fails the comparisons made by the
    // callers.
    std::vector<double> y(x.size(), NAN);
    std::size_t done = 0;
    // `blocks` must not be empty, and it needs a positive entry, since blocks of zero frames do
    // not advance `done`.
    for (std::size_t b = 0; done < x.size(); ++b) {
        // The last block is cut to what is left: 300 samples in blocks of 64 give four full blocks
        // and one of 44.
        const int n = std::min<int>(blocks[b % blocks.size()], static_cast<int>(x.size() - done));
        const double* in[1] = {x.data() + done};
        double* out[1] = {y.data() + done};
        model.process(in, out, n);
        done += n;
    }
    return y;
}

TEST(WaveNet, MatchesDoublePrecisionReference)
{
    struct Case {
        const char* name;
        Model model;
    };
    const Case cases[] = {{"standard", standard_model()}, {"rich", rich_model()}, {"conditioned", conditioned_model()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The model and the reference get the same weight vector, which is what makes their
        // outputs comparable.
        const std::vector<float> w = c.model.weights(3);
        auto model = c.model.build(w);
        model->set_max_block_size(64); // zero history, as the reference assumes
        const std::vector<double> x = test_signal(300, 4);
        const std::vector<double> y = render(*model, x, {64});

        Signal input{std::vector<double>(x.size())};
        for (std::size_t t = 0; t < x.size(); ++t)
            input[0][t] = static_cast<float>(x[t]); // the model sees the input as 32-bit floats
        std::optional<Signal> condition;
        if (c.model.condition) {
            condition = testing::zeros(3, x.size());
            // Worked out from the probe's formula on the float input, without going through the
            // model, so the model's conditioning path is tested as well.
            for (int r = 0; r < 3; ++r)
                for (std::size_t t = 0; t < x.size(); ++t)
                    (*condition)[r][t] = ProbeDSP::condition(r, input[0][t]);
        }
        const RefWaveNet ref(params_of(c.model.arrays), c.model.head, w);
        // If the two read different numbers of weights, the comparison of samples below would tell
        // nothing, so the test stops here.
        ASSERT_EQ(ref.weight_count, w.size());
        const Signal expected = ref.run(input, condition ? &*condition : nullptr);

        double peak = 0;
        for (double v : expected[0])
            peak = std::max(peak, std::fabs(v));
        // The tolerance below scales with the peak, 5e-6 for a peak of 0.5. This rejects a
        // reference so close to silence that agreement would show little.
        ASSERT_GT(peak, 1e-3);
        for (std::size_t t = 0; t < x.size(); ++t)
            ASSERT_NEAR(y[t], expected[0][t], 1e-5 * peak) << "frame " << t;
    }
}

TEST(WaveNet, BlockSizesGiveTheSameOutputAndProcessAllocatesNothing)
{
    const Model models[] = {standard_model(), rich_model(), conditioned_model()};
    const std::vector<double> x = test_signal(500, 9);
    for (std::size_t m = 0; m < std::size(models); ++m) {
        SCOPED_TRACE(m);
        auto model = models[m].build();
        model->reset(48000.0, 64);
        const std::vector<double> whole = render(*model, x, {64});
        for (const std::vector<int>& blocks : {std::vector<int>{1}, std::vector<int>{7, 64, 1, 33, 50, 13}}) {
            model->reset(48000.0, 64);
            const std::vector<double> y = render(*model, x, blocks);
            for (std::size_t t = 0; t < x.size(); ++t)
                ASSERT_NEAR(y[t], whole[t], 1e-5) << "frame " << t;
        }
        // One block longer than a pass through the layers runs as several passes, in place too.
        const int frames = static_cast<int>(x.size());
        ASSERT_GT(frames, wavenet::largest_pass);
        model->reset(48000.0, frames);
        std::vector<double> in_place(x);
        double* channel[1] = {in_place.data()};
        model->process(channel, channel, frames);
        for (int t = 0; t < frames; ++t)
            ASSERT_EQ(in_place[t], whole[t]) << "frame " << t;

        if (!NoAllocationScope::available())
            continue;
        model->reset(48000.0, frames);
        std::vector<double> y(x.size());
        const double* in[1] = {x.data()};
        double* out[1] = {y.data()};
        NoAllocationScope scope;
        model->process(in, out, 64);
        model->process(in, out, 17);
        model->process(in, out, frames);
        EXPECT_EQ(scope.count(), 0u);
    }
}

TEST(WaveNet, ReceptiveFieldIsTheWarmUpLength)
{
    ArrayShape a;
    a.kernel_sizes = {3, 3, 3, 3};
    a.dilations = {1, 2, 4, 8};
    Model m{{a}, std::nullopt, {}};
    // One current sample plus (3 - 1) x (1 + 2 + 4 + 8) = 30 past ones.
    EXPECT_EQ(m.build()->warm_up_sample_count(), 31);

    m.arrays[0].head_kernel_size = 2;
    m.head = PostStackHeadParams{1, 2, 1, {3, 1}, act(ActivationKind::Tanh)};
    // The head kernel of 2 adds one past sample, and the post-stack kernels 3 and 1 add 2 + 0, so
    // 31 becomes 34.
    EXPECT_EQ(m.build()->warm_up_sample_count(), 34);

    m.condition = [] { return std::make_unique<ProbeDSP>(1, 1, 10); };
    // The probe's 10 samples add only 9, since its count and the model's both include the current
    // sample: 34 + 10 - 1 = 43.
    EXPECT_EQ(m.build()->warm_up_sample_count(), 43);

    // A receptive field beyond the warm-up limit is refused, though every convolution is within it.
    Model far{{a}, std::nullopt, {}};
    far.arrays[0].kernel_sizes = {2, 2, 2};
    // Each kernel of 2 looks back one dilation, 1048576 samples, and the three of them add up to 1
    // + 3 x 1048576 = 3145729.
    far.arrays[0].dilations = std::vector<int>(3, 1 << 20);
    expect_error<std::runtime_error>([&] { far.build(); }, "WaveNet: receptive field (3145729 samples) exceeds the "
                                                           "largest warm-up length (1048576 samples)");

    // A layer without taps looks back over nothing rather than subtracting its dilation.
    Model no_taps{{a}, std::nullopt, {}};
    no_taps.arrays[0].kernel_sizes = {3, 0, 3, 3};
    // The second layer, with dilation 2, has kernel size 0 and adds nothing, which gives 27. A
    // plain (0 - 1) x 2 would have lowered the sum to 25.
    EXPECT_EQ(no_taps.build()->warm_up_sample_count(), 1 + 2 + 8 + 16);
}

TEST(WaveNet, WeightCountMismatch)
{
    ArrayShape a;
    a.channels = a.bottleneck = 4;
    a.layer1x1.active = false;
    a.kernel_sizes = {2, 2};
    a.dilations = {1, 2};
    a.head_size = 3;
    a.head_bias = true;
    const Model m{{a}, std::nullopt, {}};
    // The input projection takes 1 x 4 = 4. Each layer takes 2 x 4 x 4 tap weights, 4 biases and 4
    // mixin weights, 40 in all and 80 for both. The head rechannel takes 4 x 3 + 3 = 15 and the
    // head scale 1, which makes 100.
    ASSERT_EQ(m.weight_count(), 100u);
    EXPECT_NO_THROW(m.build(test::random_weights(100, 1)));
    // One weight too many and one too few get different messages: a surplus names how many were
    // assigned, a shortage only says that more are expected.
    expect_error<std::runtime_error>([&] { m.build(test::random_weights(101, 1)); },
                                     "Weight mismatch: assigned 100 weights, but 101 were provided.");
    expect_error<std::runtime_error>([&] { m.build(test::random_weights(99, 1)); },
                                     "Weight mismatch: provided 99 weights, but the model expects more.");
    expect_error<std::runtime_error>([&] { m.build({}); },
                                     "Weight mismatch: provided 0 weights, but the model expects more.");
}

TEST(WaveNet, HeadScaleIsTheLastWeight)
{
    const Model m = standard_model();
    const std::vector<float> w = m.weights();
    // Two very different constructor arguments must lead to the same output, which shows that the
    // stored weight wins over both.
    auto a = m.build(w, 1, 0.0f), b = m.build(w, 1, 123.0f);
    EXPECT_EQ(a->head_scale, w.back());
    a->reset(48000.0, 64);
    b->reset(48000.0, 64);
    const std::vector<double> x = test_signal(64, 2);
    const std::vector<double> ya = render(*a, x, {64}), yb = render(*b, x, {64});
    EXPECT_EQ(ya, yb);
    // Still holds frames 0 to 63, because the render was one single block of 64.
    const Matrix& head = a->layer_arrays.back().head_output();
    // The product is formed in float and widened afterwards. Multiplying in double would round
    // differently and break the exact comparison.
    for (int t = 0; t < 64; ++t)
        EXPECT_EQ(ya[t], static_cast<double>(head(0, t) * w.back()));
}

// Array 1's head sum starts from array 0's head output: with array 1's layers silenced, the model's
// output is array 1's head rechannel applied to array 0's head output.
TEST(WaveNet, LaterArrayHeadSumStartsFromPreviousHeadOutput)
{
    auto model = standard_model().build();
    for (Layer& layer : model->layer_arrays[1].layers) {
        for (Matrix& tap : layer.conv.weights)
            tap.setZero();
        layer.conv.bias.setZero();
        layer.input_mixin.weight.setZero();
    }
    model->reset(48000.0, 64);
    const std::vector<double> x = test_signal(64, 5);
    const std::vector<double> y = render(*model, x, {64});
    const DilatedConv& rechannel = model->layer_arrays[1].head_rechannel;
    const Matrix expected = (rechannel.weights[0] * model->layer_arrays[0].head_output()).array() + rechannel.bias(0);
    for (int t = 0; t < 64; ++t)
        EXPECT_NEAR(y[t], expected(0, t) * model->head_scale, 1e-6);
}

TEST(WaveNet, ConditioningModelIsStagedAndSizedButNeverReset)
{
    Model m = conditioned_model();
    ProbeDSP* probe = nullptr;
    m.condition = [&] {
        auto p = std::make_unique<ProbeDSP>(1, 3, 5);
        probe = p.get();
        return p;
    };
    auto model = m.build();
    EXPECT_EQ(model->condition_matrix.rows(), 0);
    model->reset(48000.0, 64);
    EXPECT_EQ(probe->max_block_size(), 64);
    EXPECT_EQ(model->condition_matrix.rows(), 3);
    model->set_max_block_size(32);
    EXPECT_EQ(probe->max_block_size(), 32);
    EXPECT_EQ(probe->resets, 0);
    EXPECT_EQ(probe->warm_ups, 0);

    // The probe sees the input after a round trip through 32-bit floats.
    const std::vector<double> x = {0.1};
    render(*model, x, {1});
    EXPECT_EQ(probe->last_input, static_cast<double>(0.1f));
    EXPECT_EQ(model->condition_matrix(2, 0), static_cast<float>(3 * static_cast<double>(0.1f) + 0.5));
}

struct ErrorCase {
    const char* name;
    std::function<void(Model&, int&)> edit; // may change the model and the input channel count
    const char* message;
    bool invalid_argument = false;
};

// Starts each case from a new standard model with one input channel, applies the edit and expects
// construction to throw the given type and message. An edit should leave the rest of the chain
// intact, or else rely on the order of the checks.
void expect_construction_errors(const std::vector<ErrorCase>& cases)
{
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        Model m = standard_model();
        int in_channels = 1;
        c.edit(m, in_channels);
        // Exactly the weights the edited model reads, so that only the tested check can fire.
        const std::vector<float> w = m.weights();
        // The weights are drawn before this point, so counting them has to work even for broken
        // shapes such as an empty array list.
        if (c.invalid_argument)
            expect_error<std::invalid_argument>([&] { m.build(w, in_channels); }, c.message);
        else
            expect_error<std::runtime_error>([&] { m.build(w, in_channels); }, c.message);
    }
}

TEST(WaveNet, ConstructorMessagesInOrder)
{
    // The outer call fixes the channel counts and returns a factory for build() to call. Capturing
    // by value lets that factory outlive the outer call.
    const auto probe = [](int in, int out) { return [=] { return std::make_unique<ProbeDSP>(in, out, 1); }; };
    const PostStackHeadParams head{1, 2, 1, {1}, act(ActivationKind::Tanh)};
    // Cases that break two rules pin the order. An empty array list is reported ahead of zero
    // input channels, and an empty kernel list in the head ahead of the channel mismatch in array
    // 1.
    expect_construction_errors({
        {"no arrays, before the channel check", [](Model& m, int& in) { m.arrays.clear(), in = 0; },
         "WaveNet requires at least one layer array"},
        {"channel counts", [](Model&, int& in) { in = 0; }, "Channel counts must be positive"},
        {"output channels", [](Model& m, int&) { m.arrays.back().head_size = 0; }, "Channel counts must be positive"},
        {"condition DSP inputs", [&](Model& m, int&) { m.condition = probe(2, 1); },
         "input channels of WaveNet (1) don't match input channels of condition DSP (2!\n"},
        {"head in_channels",
         [&](Model& m, int&) {
             m.head = head;
             m.head->in_channels = 2;
         },
         "WaveNet head in_channels (2) must match last layer array head_size (1)"},
        {"head before arrays",
         [&](Model& m, int&) {
             m.head = head;
             m.head->kernel_sizes = {};
             // Five channels would not match the preceding head size of 2, but the head is checked
             // first.
             m.arrays[1].channels = 5;
         },
         "PostStackHead: kernel_sizes must be non-empty"},
        {"condition_size against the condition DSP",
         [&](Model& m, int&) {
             // Both arrays disagree with the three probe outputs, and the first one is named.
             m.condition = probe(1, 3);
             for (ArrayShape& a : m.arrays)
                 a.condition_size = 2;
         },
         "condition_size of layer 0 (2) doesn't match output channels of condition DSP (3!\n"},
        {"condition_size of a later array",
         [&](Model& m, int&) {
             m.condition = probe(1, 3);
             // Array 0 now agrees with the probe, so the check goes on to array 1, which still has
             // the default size of 1.
             m.arrays[0].condition_size = 3;
         },
         "condition_size of layer 1 (1) doesn't match output channels of condition DSP (3!\n"},
        {"array errors pass through",
         [](Model& m, int&) { m.arrays[1].layer1x1.active = false, m.arrays[1].bottleneck = 3; },
         "When layer1x1.active is false, bottleneck (3) must equal channels (2)", true},
        {"channels against preceding head_size",
         [](Model& m, int&) { m.arrays[1].channels = m.arrays[1].bottleneck = 3; },
         "channels of layer 1 (3) doesn't match head_size of preceding layer (2!\n"},
    });
}

TEST(WaveNet, HeadFlagAndParametersMustAgree)
{
    const Model m = standard_model();
    const std::vector<float> w = m.weights();
    auto build = [&](bool with_head, std::optional<PostStackHeadParams> head) {
        WaveNet(1, params_of(m.arrays), 1.0f, with_head, std::move(head), w, nullptr, 48000.0);
    };
    expect_error<std::runtime_error>([&] { build(true, std::nullopt); },
                                     "WaveNet: with_head is true but head configuration is missing");
    expect_error<std::runtime_error>(
        [&] {
            build(false, PostStackHeadParams{1, 2, 1, {1}, act(ActivationKind::Tanh)});
        },
        "WaveNet: head configuration provided but with_head is false");
}

// The parts of the chain that processing relies on and that the checks above leave open; each
// would otherwise make process() read or write outside a matrix.
TEST(WaveNet, RefusesABrokenDimensionChain)
{
    expect_construction_errors({
        {"first input_size", [](Model& m, int&) { m.arrays[0].input_size = 2; },
         "WaveNet: layer 0 input_size (2) doesn't match input channels of WaveNet (1)"},
        {"later input_size", [](Model& m, int&) { m.arrays[1].input_size = 3; },
         "WaveNet: layer 1 input_size (3) doesn't match channels of preceding layer (4)"},
        {"condition_size without condition DSP", [](Model& m, int&) { m.arrays[1].condition_size = 2; },
         "WaveNet: layer 1 condition_size (2) doesn't match input channels of WaveNet (1), the conditioning signal "
         "without a condition DSP"},
        {"head width from the bottleneck", [](Model& m, int&) { m.arrays[1].bottleneck = 3; },
         "WaveNet: layer 1 head width (3) doesn't match head_size of preceding layer (2)"},
        {"head width from the head 1x1",
         [](Model& m, int&) {
             m.arrays[1].head1x1 = {true, 4, 1};
         },
         "WaveNet: layer 1 head width (4) doesn't match head_size of preceding layer (2)"},
        {"the preceding head_size message first",
         [](Model& m, int&) { m.arrays[0].input_size = 2, m.arrays[1].channels = m.arrays[1].bottleneck = 3; },
         "channels of layer 1 (3) doesn't match head_size of preceding layer (2!\n"},
    });
    // A broken chain with the wrong number of weights reports the weights.
    Model m = standard_model();
    m.arrays[0].input_size = 2;
    expect_error<std::runtime_error>([&] { m.build(test::random_weights(10, 1)); },
                                     "Weight mismatch: provided 10 weights, but the model expects more.");
}

} // namespace
} // namespace ryk::wavenet
