// LSTM: weight order and counts, the gate layout, the zero-layer copy, refusals, and agreement with
// a naive double-precision reference written here from the documented equations.
#include "architectures/lstm.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <ryk/load.h>
#include "loading/model_loader.h"
#include "test_support.h"

namespace ryk::lstm {
namespace {

using ryk::test::expect_error;

// Checks the LSTM against ReferenceLSTM, a direct double-precision version of the same recurrence
// that reads the same weight list. reference_count gives the list length for a Shape, make builds
// the model, and run streams a signal through it in fixed blocks. Both sides carry hidden and cell
// state from frame to frame, so a comparison holds only if both have seen the same frames, the
// silence of the warm-up included. Other tests set single weights by index to pin down the layout,
// or compare two models bit for bit.
struct Shape {
    int num_layers, input_size, hidden_size, in_channels, out_channels;
};

long long reference_count(const Shape& s)
{
    long long total = 0;
    for (int l = 0; l < s.num_layers; ++l) {
        const long long in = l == 0 ? s.input_size : s.hidden_size;
        // Four gate rows per unit, each over the layer input and the previous hidden state, then
        // 4h biases, h initial hidden and h initial cell values, hence the 6h.
        total += 4LL * s.hidden_size * (in + s.hidden_size) + 6LL * s.hidden_size;
    }
    // The head adds a row of weights and a bias per output. The smallest model needs 4 * 2 + 6 + 2
    // = 16 values.
    return total + static_cast<long long>(s.out_channels) * (s.hidden_size + 1);
}

// The constructor takes both channel counts first, while Shape keeps them last. All of them are
// int, so the compiler would not notice a swap.
std::unique_ptr<LSTM> make(const Shape& s, const std::vector<float>& weights, double rate = -1.0)
{
    return std::make_unique<LSTM>(s.in_channels, s.out_channels, s.num_layers, s.input_size, s.hidden_size, weights,
                                  rate);
}

// Runs `signal` (channels x frames) through the model in blocks of `block` frames.
std::vector<std::vector<double>> run(DSP& model, const std::vector<std::vector<double>>& signal, int block)
{
    const int frames = static_cast<int>(signal[0].size());
    std::vector<std::vector<double>> out(model.num_output_channels(), std::vector<double>(frames));
    for (int start = 0; start < frames; start += block) {
        // The final block shrinks to what is left: 300 frames in blocks of 64 end with one of 44.
        const int n = std::min(block, frames - start);
        std::vector<const double*> ins;
        std::vector<double*> outs;
        for (const auto& ch : signal)
            ins.push_back(ch.data() + start);
        for (auto& ch : out)
            outs.push_back(ch.data() + start);
        model.process(ins.data(), outs.data(), n);
    }
    return out;
}

std::vector<std::vector<double>> random_signal(int channels, int frames, unsigned seed)
{
    std::vector<std::vector<double>> signal;
    for (int c = 0; c < channels; ++c) {
        // Each channel gets its own seed, so swapped channels would show in the output.
        const auto values = ryk::test::random_weights(frames, seed + c, 0.9f);
        signal.emplace_back(values.begin(), values.end());
    }
    return signal;
}

// The documented equations in double precision, reading the weight list in the documented order.
class ReferenceLSTM {
  public:
    ReferenceLSTM(const Shape& s, const std::vector<float>& weights) : shape(s)
    {
        std::size_t pos = 0;
        // at() throws if the layout read here needs more values than the list has.
        auto next = [&] { return static_cast<double>(weights.at(pos++)); };
        const int h = s.hidden_size;
        // Per layer the list holds the 4h weight rows, 4h biases, the initial hidden state and the
        // initial cell state. The head follows after the last layer, so this order of reads must
        // stay as it is.
        for (int l = 0; l < s.num_layers; ++l) {
            Layer layer;
            layer.in = l == 0 ? s.input_size : h;
            layer.w.resize(4 * h, std::vector<double>(layer.in + h));
            for (auto& row : layer.w)
                for (auto& v : row)
                    v = next();
            for (int k = 0; k < 4 * h; ++k)
                layer.b.push_back(next());
            for (int k = 0; k < h; ++k)
                layer.h.push_back(next());
            for (int k = 0; k < h; ++k)
                layer.c.push_back(next());
            layers.push_back(layer);
        }
        head_w.resize(s.out_channels, std::vector<double>(h));
        for (auto& row : head_w)
            for (auto& v : row)
                v = next();
        for (int k = 0; k < s.out_channels; ++k)
            head_b.push_back(next());
    }

    // One frame: x holds in_channels values; input entries beyond them are 0.
    std::vector<double> step(std::vector<double> x)
    {
        // x is a copy, so padding it leaves the caller's frame alone. With 1 channel and an input
        // size of 3 the layer sees {x, 0, 0}.
        x.resize(shape.input_size, 0.0);
        // The new hidden state of one layer is the input of the next within the same frame.
        for (auto& layer : layers)
            x = layer.step(x);
        // The head reads hidden_size values from x, which holds after at least one layer has run;
        // shapes without layers are not given to this class.
        std::vector<double> y(shape.out_channels);
        for (int o = 0; o < shape.out_channels; ++o) {
            y[o] = head_b[o];
            for (int k = 0; k < shape.hidden_size; ++k)
                y[o] += head_w[o][k] * x[k];
        }
        return y;
    }

  private:
    // h and c are the state that survives between frames; they start from the values in the weight
    // list and not from zero.
    struct Layer {
        int in = 0;
        std::vector<std::vector<double>> w;
        std::vector<double> b, h, c;

        std::vector<double> step(const std::vector<double>& x)
        {
            const int hs = static_cast<int>(h.size());
            // Copies the previous hidden state behind the input before h is overwritten below.
            std::vector<double> xh(x);
            xh.insert(xh.end(), h.begin(), h.end());
            // All gate sums are finished before any state changes, so every unit sees the hidden
            // state of the previous frame.
            std::vector<double> g(4 * hs);
            for (int r = 0; r < 4 * hs; ++r) {
                g[r] = b[r];
                for (std::size_t j = 0; j < xh.size(); ++j)
                    g[r] += w[r][j] * xh[j];
            }
            auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
            for (int k = 0; k < hs; ++k) {
                // The quarters of g are input gate, forget gate, candidate and output gate. c must
                // be updated before h, because h is taken from the new cell state.
                c[k] = sig(g[k]) * std::tanh(g[2 * hs + k]) + sig(g[hs + k]) * c[k];
                h[k] = sig(g[3 * hs + k]) * std::tanh(c[k]);
            }
            return h;
        }
    };

    Shape shape;
    std::vector<Layer> layers;
    std::vector<std::vector<double>> head_w;
    std::vector<double> head_b;
};

TEST(LSTM, MatchesDoubleReference)
{
    const Shape shapes[] = {
        {2, 2, 4, 2, 2}, // two layers, stereo in and out
        {1, 3, 3, 1, 1}, // input entries beyond in_channels are held at 0
        {3, 1, 5, 1, 1},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.num_layers << " layers, hidden " << s.hidden_size);
        const auto weights = ryk::test::random_weights(reference_count(s), 7, 0.6f);
        auto model = make(s, weights);
        // Starts from the initial state in the weight list, and so has to be taken through the
        // warm-up as well.
        ReferenceLSTM reference(s, weights);
        // The model's rate is unknown, so reset warms it up with one block of 64 silent frames.
        model->reset(48000.0, 64);
        for (int i = 0; i < 64; ++i)
            reference.step(std::vector<double>(s.in_channels, 0.0));

        // Both sides have now seen 64 silent frames, and frame i of the signal is the same step
        // for each.
        const auto signal = random_signal(s.in_channels, 300, 11);
        const auto out = run(*model, signal, 64);
        for (int i = 0; i < 300; ++i) {
            std::vector<double> x;
            // Rounded to float first, so the reference starts from the same input precision as the
            // model.
            for (const auto& ch : signal)
                x.push_back(static_cast<float>(ch[i]));
            const auto y = reference.step(x);
            for (int o = 0; o < s.out_channels; ++o)
                ASSERT_NEAR(out[o][i], y[o], 1e-5) << "frame " << i << " channel " << o;
        }
    }
}

TEST(LSTM, SmallestModelReadsSixteenWeightsInOrder)
{
    const Shape s{1, 1, 1, 1, 1};
    // w rows [x, h] for gates i, f, g, o; b; h0; c0; head weight; head bias.
    std::vector<float> weights(16, 0.0f);
    // With everything else zero, the head weight included, the output is the head bias for any
    // state or input, so it can be compared exactly.
    weights[15] = 0.5f;
    auto model = make(s, weights);
    model->reset(48000.0, 64);
    const auto out = run(*model, random_signal(1, 200, 3), 64);
    for (double y : out[0])
        ASSERT_EQ(y, 0.5);

    // h0 and c0 are weights 12 and 13: they land in the hidden and cell states.
    weights[12] = 0.25f;
    // Index 14 is the head weight and 15 the head bias. If the two states were read in the other
    // order, the checks below would see them swapped.
    weights[13] = -0.75f;
    // No reset here: a warm-up would step the states away from the values just read.
    auto seeded = make(s, weights);
    EXPECT_EQ(seeded->layers[0].hidden()[0], 0.25f);
    EXPECT_EQ(seeded->layers[0].c[0], -0.75f);
}

TEST(LSTM, ForgetGateIsTheSecondQuarter)
{
    const Shape s{1, 1, 2, 1, 1};
    const int h = 2;
    // sigma(30) is almost 1 and sigma(-30) almost 0, so the gate is in effect fully open or shut.
    for (float forget_bias : {30.0f, -30.0f}) {
        SCOPED_TRACE(forget_bias);
        std::vector<float> weights(reference_count(s), 0.0f);
        // The biases follow the 4 * 2 * (1 + 2) = 24 weights. The forget biases are then at 26 and
        // 27, c0 at 34 and 35, the head weights at 36 and 37, and the head bias at 38 stays 0.
        const int bias_at = 4 * h * (1 + h);
        for (int k = 0; k < h; ++k) {
            weights[bias_at + h + k] = forget_bias;
            weights[bias_at + 4 * h + h + k] = 0.7f; // c0
            weights[bias_at + 6 * h + k] = 1.0f;     // head weight
        }
        auto model = make(s, weights);
        model->reset(48000.0, 64);
        const auto out = run(*model, random_signal(1, 500, 5), 64);
        // Input and output gates are sigma(0) = 0.5 and the candidate is tanh(0) = 0, so the cell
        // state only keeps (forget gate open) or loses (closed) its initial value.
        const double expected = forget_bias > 0 ? 2 * 0.5 * std::tanh(0.7) : 0.0;
        // Open, each of the two units gives 0.5 * tanh(0.7), about 0.302, so the sum is about
        // 0.604. Closed, the cell decays to 0 within the first few frames.
        EXPECT_NEAR(out[0].back(), expected, 1e-6);
        EXPECT_NEAR(model->layers[0].c[0], forget_bias > 0 ? 0.7 : 0.0, 1e-6);
    }
}

TEST(LSTM, ZeroLayersCopiesInputsAndStillReadsTheHead)
{
    // Three outputs for two inputs: the third has no input to copy and must be silent.
    const Shape s{0, 2, 2, 2, 3};
    // The head still takes its 3 * (2 + 1) = 9 values even though the outputs are plain copies of
    // the inputs; the 8 values further down are refused for that reason.
    const auto weights = ryk::test::random_weights(3 * (2 + 1), 1);
    auto model = make(s, weights);
    model->reset(48000.0, 64);
    const auto signal = random_signal(2, 100, 9);
    const auto out = run(*model, signal, 64);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(out[0][i], static_cast<float>(signal[0][i]));
        EXPECT_EQ(out[1][i], static_cast<float>(signal[1][i]));
        EXPECT_EQ(out[2][i], 0.0);
    }
    expect_error<std::runtime_error>([&] { make(s, std::vector<float>(8)); },
                                     "LSTM weight list is too short: the configuration needs 9 values, the list has 8");
}

TEST(LSTM, WarmUpIsHalfASecond)
{
    // Half the rate in frames, kept between 1 and 1 << 20: a rate of 1 gives 1 and not 0, the
    // unknown rate -1 also gives 1, and 1e30 stops at the upper limit.
    const std::pair<double, int> cases[] = {{44100.0, 22050}, {48000.0, 24000}, {1.0, 1}, {-1.0, 1}, {1e30, 1 << 20}};
    for (const auto& [rate, count] : cases) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(make({1, 1, 1, 1, 1}, std::vector<float>(16), rate)->warm_up_sample_count(), count);
    }
}

TEST(LSTM, BlockSizeDoesNotChangeTheOutput)
{
    const Shape s{2, 1, 8, 1, 1};
    const auto weights = ryk::test::random_weights(reference_count(s), 21);
    const auto signal = random_signal(1, 1000, 4);
    auto whole = make(s, weights);
    whole->reset(48000.0, 1000);
    const auto expected = run(*whole, signal, 1000);
    // Sizes 1 and 37 put block borders where the 1000-frame run has none. The outputs must be
    // equal bit for bit, so the state has to pass between calls without any change.
    for (int block : {64, 1, 37}) {
        SCOPED_TRACE(block);
        auto model = make(s, weights);
        model->reset(48000.0, 1000); // the same warm-up as the whole-signal model
        EXPECT_EQ(run(*model, signal, block), expected);
    }
}

// The warm-up skips frames once the state repeats; it must leave the bits that every frame of silence
// leaves. With these seeded weights the state settles at a fixed point (step 36), into cycles of 2
// and 6 frames, and, with large weights, never repeats within the warm-up.
TEST(LSTM, WarmUpLeavesTheStateOfEverySilentFrame)
{
    // The test depends on the seed and scales: other values could settle differently and leave one
    // of these situations untried.
    const std::pair<Shape, float> cases[] = {
        {{1, 1, 16, 1, 1}, 0.2f}, {{1, 1, 16, 1, 1}, 0.3f}, {{2, 1, 32, 1, 1}, 0.3f}, {{1, 1, 8, 1, 1}, 2.0f}};
    for (const auto& [shape, scale] : cases) {
        SCOPED_TRACE(testing::Message() << shape.hidden_size << " units, weights up to " << scale);
        const auto weights = ryk::test::random_weights(reference_count(shape), 1, scale);
        auto warmed = make(shape, weights, 48000.0);
        warmed->reset(48000.0, 64);
        auto fed = make(shape, weights, 48000.0);
        {
            // The inner braces end the guard's life right after this reset, so it does not reach
            // the code that follows.
            WithoutWarmUp skip;
            fed->reset(48000.0, 64);
        }
        // Feeds the warm-up by hand: half a second at 48000 is 24000 frames, exactly 375 blocks of
        // 64.
        run(*fed, std::vector<std::vector<double>>(1, std::vector<double>(24000, 0.0)), 64);
        for (std::size_t l = 0; l < fed->layers.size(); ++l) {
            const LSTMLayer& a = warmed->layers[l];
            const LSTMLayer& b = fed->layers[l];
            // Compares bytes because == would accept 0.0 for -0.0 and reject identical NaNs. The
            // gates are included, so the values left over from the last frame must match too.
            for (const auto& [x, y] : {std::pair(&a.xh, &b.xh), std::pair(&a.c, &b.c), std::pair(&a.gates, &b.gates)})
                EXPECT_EQ(std::memcmp(x->data(), y->data(), sizeof(float) * x->size()), 0);
        }
        EXPECT_EQ(warmed->output[0], fed->output[0]);
        const auto signal = random_signal(1, 300, 5);
        // Runs a real signal from the two states to show that the outputs stay identical
        // afterwards.
        EXPECT_EQ(run(*warmed, signal, 64), run(*fed, signal, 64));
    }
}

TEST(LSTM, RefusesWhatCannotBeBuilt)
{
    struct Case {
        Shape shape;
        std::size_t weights;
        const char* message;
    };
    // The expected counts follow reference_count: for a hidden size of 10^9 it is 4 * 10^9 * (10^9
    // + 1) + 6 * 10^9 + 10^9 + 1 = 4000000011000000001. A million layers of size 1 take 14 values
    // each plus 2 for the head. These lists hold 16 values or fewer, so the refusal has to come
    // from the count.
    const Case cases[] = {
        {{1, 1, 1, 1, 1}, 15, "LSTM weight list is too short: the configuration needs 16 values, the list has 15"},
        {{1, 1, 1, 1, 1}, 0, "LSTM weight list is too short: the configuration needs 16 values, the list has 0"},
        {{1, 1, 1000000000, 1, 1},
         16,
         "LSTM weight list is too short: the configuration needs 4000000011000000001 values, the list has 16"},
        // A count past the 64-bit range saturates instead of wrapping into a small number.
        {{3, 2147483647, 2147483647, 1, 1},
         16,
         "LSTM weight list is too short: the configuration needs 9223372036854775807 values, the list has 16"},
        {{1000000, 1, 1, 1, 1},
         16,
         "LSTM weight list is too short: the configuration needs 14000002 values, the list has 16"},
        {{1, 1, 1, 2, 1}, 16, "LSTM in_channels (2) must not exceed input_size (1)"},
        {{-1, 1, 1, 1, 1}, 16, "LSTM num_layers must not be negative (got -1)"},
        {{1, 0, 1, 1, 1}, 16, "LSTM input_size must be positive (got 0)"},
        {{1, 1, 0, 1, 1}, 16, "LSTM hidden_size must be positive (got 0)"},
        {{1, 1, -4, 1, 1}, 16, "LSTM hidden_size must be positive (got -4)"},
        {{1, 1, 1, 0, 1}, 16, "Channel counts must be positive"},
        {{1, 1, 1, 1, -1}, 16, "Channel counts must be positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_error<std::runtime_error>([&] { make(c.shape, std::vector<float>(c.weights)); }, c.message);
    }
    // Leftover values at the end are not an error.
    EXPECT_NO_THROW(make({1, 1, 1, 1, 1}, std::vector<float>(17)));
}

TEST(LSTM, LoadsFromAModelFile)
{
    const Shape s{1, 1, 3, 1, 1};
    const auto weights = ryk::test::random_weights(reference_count(s), 8);
    // Gives no channel counts; the result must equal a model with one input and one output.
    const nlohmann::json config = {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 3}};
    auto loaded = load_model_from_json(ryk::test::model_document("LSTM", config, weights, 8000.0));
    ASSERT_NE(dynamic_cast<LSTM*>(loaded.get()), nullptr);
    EXPECT_EQ(loaded->max_block_size(), 4096);
    // Half a second at the document's rate of 8000.
    EXPECT_EQ(loaded->warm_up_sample_count(), 4000);

    // The loader already warmed up once (one block of 4096); reset warms up again from there.
    auto direct = make(s, weights, 8000.0);
    // reset continues from the current state and does not restore the initial one, so the direct
    // model needs this extra warm-up to match the loader's.
    direct->warm_up();
    loaded->reset(8000.0, 64);
    direct->reset(8000.0, 64);
    const auto signal = random_signal(1, 256, 6);
    // Exact equality: loading must hand over the weights and the warmed-up state without any
    // rounding of its own.
    EXPECT_EQ(run(*loaded, signal, 64), run(*direct, signal, 64));

    // A missing key and a value of the wrong type raise different JSON exceptions, so each is
    // tried on its own copy of the config.
    nlohmann::json no_hidden = config;
    no_hidden.erase("hidden_size");
    EXPECT_THROW(load_model_from_json(ryk::test::model_document("LSTM", no_hidden, weights)),
                 nlohmann::json::out_of_range);
    nlohmann::json text_layers = config;
    text_layers["num_layers"] = "1";
    EXPECT_THROW(load_model_from_json(ryk::test::model_document("LSTM", text_layers, weights)),
                 nlohmann::json::type_error);
}

} // namespace
} // namespace ryk::lstm
