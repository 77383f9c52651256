// The LSTM architecture: a stack of long short-term memory layers run one frame at a time, then a
// dense head. All memory lives in the layers' hidden and cell states, which start at trained values
// from the weight list and persist across blocks and resets. process() allocates nothing.
#pragma once

#include <memory>
#include <vector>

#include "loading/model_config.h"
#include <ryk/dsp.h>
#include "runtime/footprint.h"
#include "runtime/matrix.h"
#include "runtime/weight_cursor.h"

namespace ryk::lstm {

// An LSTM's blocks before any is built, in weight order: each layer's 4H x (I + H) gate matrix row
// by row, its 4H biases and its initial hidden and cell states (H each), the first layer's I being
// input_size and every later one's H; then the head's out_channels x H weights and its biases.
struct LSTMShape {
    int num_layers = 0;
    int input_size = 0;
    int hidden_size = 0;
    int out_channels = 0;

    // The constructor's checks, in its order.
    void check(int in_channels) const;
    int layer_input_size(int layer) const { return layer == 0 ? input_size : hidden_size; }
    // Weights the model reads (saturating).
    long long weight_count() const;
    // Multiply-adds of one frame, the layers' floors included, and those floors.
    long long multiply_adds() const;
    long long stage_floor() const;

  private:
    long long over_layers(long long first, long long later) const;
    long long gate_weights(int layer) const;
};

// One layer with I inputs and H hidden units. The hidden state lives in xh[I .. I+H), so one
// matrix-vector product over [x; h] yields all four gate blocks (input, forget, cell, output).
class LSTMLayer {
  public:
    LSTMLayer(int input_size, int hidden_size);

    // w row by row, b, initial hidden state, initial cell state.
    void load_weights(WeightCursor& cursor);
    // x holds input_size() values; it must not point into this layer's own xh.
    void step(const float* x);

    int input_size() const { return static_cast<int>(xh.size() - c.size()); }
    int hidden_size() const { return static_cast<int>(c.size()); }
    const float* hidden() const { return xh.data() + input_size(); }

    Matrix w;     // 4H x (I + H)
    Vector b;     // 4H
    Vector xh;    // [x; h]
    Vector gates; // pre-activations of the last step
    Vector c;     // cell state
};

class LSTM : public DSP, public Accounted {
  public:
    // Refuses a configuration that cannot be sized and a weight list shorter than the configuration
    // needs, before anything large is allocated; values left over at the end are ignored.
    LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
         const std::vector<float>& weights, double expected_sample_rate);

    void process(const double* const* inputs, double* const* outputs, int frames) override;
    // Half a second at the model's rate (at most limits::max_lookback_frames); 1 when the rate is unknown.
    int warm_up_sample_count() const override;
    // Its gates, heads and layers' floors; it holds no buffers beyond its states.
    Footprint footprint() const override;
    int receptive_field() const override { return unbounded_receptive_field; }
    bool is_recurrent() const override { return true; }
    const char* architecture() const override { return "LSTM"; }
    long long weight_count() const override { return shape.weight_count(); }

    // Number of weights a configuration needs; saturates at LLONG_MAX.
    static long long weight_count(int num_layers, int input_size, int hidden_size, int out_channels)
    {
        return LSTMShape{num_layers, input_size, hidden_size, out_channels}.weight_count();
    }

    LSTMShape shape; // what the model is built from

    Matrix head_weight; // out_channels x H
    Vector head_bias;
    std::vector<LSTMLayer> layers;
    Vector input;  // input_size; entries at and beyond in_channels stay 0
    Vector output; // out_channels

  protected:
    // Silence with the state watched for a repeat: once it recurs, the frames left change it only as
    // their count modulo the repeat's length does, so those alone run (the same bits as every frame).
    void feed_silence(long long frames, int piece) override;

  private:
    void frame_step();
    // Every layer's hidden and cell state, into `to`; whether they equal such a copy, bit for bit.
    void read_state(std::vector<float>& to) const;
    bool state_is(const std::vector<float>& state) const;
};

struct LSTMConfig : ModelConfig {
    int num_layers = 0;
    int input_size = 0;
    int hidden_size = 0;
    int in_channels = 1;
    int out_channels = 1;

    std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

std::unique_ptr<ModelConfig> parse_config(const nlohmann::json& config, double expected_sample_rate);
void register_architecture(ConfigParserRegistry& registry);

} // namespace ryk::lstm
