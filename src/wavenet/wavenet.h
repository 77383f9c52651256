// The WaveNet model: a chain of layer arrays over the block's input and conditioning signal,
// then the last array's head output times head_scale, or a post-stack head run on that.
// Every buffer is sized in set_max_block_size() for passes of at most largest_pass frames; process()
// runs a longer block as consecutive passes (a stream's output does not depend on how it is cut) and
// allocates nothing. The conditioning model, when present, is owned here and only processed here.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <ryk/dsp.h>
#include "runtime/footprint.h"
#include "runtime/limits.h"
#include "runtime/matrix.h"
#include "runtime/passes.h"
#include "wavenet/head.h"
#include "wavenet/layer_array.h"
#include "wavenet/params.h"
#include "wavenet/shape.h"

namespace ryk::wavenet {

using limits::largest_pass;

class WaveNet : public DSP, public Accounted {
  public:
    // Checks the shape, the weight count, the dimension chain and the footprint, then builds the
    // blocks and consumes `weights` in the fixed order.
    WaveNet(int in_channels, const std::vector<LayerArrayParams>& layer_array_params, float head_scale, bool with_head,
            std::optional<PostStackHeadParams> head_params, std::vector<float> weights,
            std::unique_ptr<DSP> condition_dsp, double expected_sample_rate);
    ~WaveNet() override;

    void process(const double* const* inputs, double* const* outputs, int frames) override;
    int warm_up_sample_count() const override { return warm_up_samples; }
    void set_max_block_size(int n) override;
    Footprint footprint() const override;
    int receptive_field() const override { return field; }
    bool is_recurrent() const override { return condition_dsp && condition_dsp->is_recurrent(); }
    const char* architecture() const override { return "WaveNet"; }
    long long weight_count() const override;

    // Every check the constructor makes of the post-stack head and the layer arrays, in its order,
    // then the weights the model reads, head scale included, and the zeros of its grouped
    // convolutions (saturating); sizes nothing.
    static WeightPlan planned_weights(const std::vector<LayerArrayParams>& layer_array_params, bool with_head,
                                      const std::optional<PostStackHeadParams>& head_params, const DSP* condition_dsp);
    static long long planned_weight_count(const std::vector<LayerArrayParams>& layer_array_params, bool with_head,
                                          const std::optional<PostStackHeadParams>& head_params,
                                          const DSP* condition_dsp)
    {
        return planned_weights(layer_array_params, with_head, head_params, condition_dsp).values;
    }

    virtual void compute_condition(int n);
    virtual void load_input(const double* const* inputs, int n);
    virtual int conditioning_input_channels() const { return num_input_channels(); }

    // Buffers of pass_frames() columns.
    Matrix input_matrix;     // conditioning_input_channels() rows
    Matrix condition_matrix; // conditioning channels
    std::unique_ptr<DSP> condition_dsp;
    std::vector<std::vector<double>> condition_input_staging;
    std::vector<std::vector<double>> condition_output_staging;
    std::vector<const double*> condition_input_pointers;
    std::vector<double*> condition_output_pointers;
    std::vector<LayerArray> layer_arrays;
    float head_scale = 0.0f; // the weights' last value
    std::unique_ptr<PostStackHead> post_stack_head;
    std::optional<WaveNetShape> shape; // what the model was built from; set once its checks passed
    Matrix head_input;                 // the post-stack head's in_channels rows
    int warm_up_samples = 0;
    int field = 0; // receptive_field()

  private:
    // One pass of at most pass_frames() frames.
    void process_pass(const double* const* inputs, double* const* outputs, int n);
    int pass_frames() const { return Passes::frames_for(max_block_size_); }
    void load_weights(const std::vector<float>& weights);
    void check_dimension_chain() const;
    void check_history_size() const;

    long long grouped_zeros = 0;
    int exact_receptive_field() const;
    Passes passes;
};

} // namespace ryk::wavenet
