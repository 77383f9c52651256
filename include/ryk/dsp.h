// The one streaming interface behind which every model runs, and the size interface of models
// that can trade quality for cost. Samples are doubles at this interface; a block is an array of
// input channel pointers, an array of output channel pointers and a frame count.
// Contract: reset() before the first process(); process() frame counts never exceed the largest
// block size given to the last reset().
#pragma once

#include <optional>

#include <ryk/document.h>

namespace ryk {

// receptive_field() of a model whose output depends on its whole past.
inline constexpr int unbounded_receptive_field = -1;

// The block size of the loader's warm-up, and so the block size every buffer is sized for at load.
inline constexpr int load_block_size = 4096;
// The block size of every warm-up from the first reset() on, whatever largest block reset() is given,
// so that the state a reset leaves does not depend on it (the renderer's own block size).
inline constexpr int reset_warm_up_block_size = 64;

// What a model file says of its model beside the architecture and the weights.
struct ModelMetadata {
    std::optional<double> loudness;    // dB
    std::optional<float> input_level;  // dBu
    std::optional<float> output_level; // dBu
    // The model file's own "metadata" object, every key as the file gives it; null when the file
    // gives none or something other than an object. The three above are read from it.
    Document file_metadata;
};

class DSP {
  public:
    DSP(int num_input_channels, int num_output_channels, double expected_sample_rate);
    virtual ~DSP() = default;

    DSP(const DSP&) = delete;
    DSP& operator=(const DSP&) = delete;

    // Feeds warm_up_sample_count() samples of silence in whole blocks: of max_block_size frames
    // (load_block_size when unsized) until the first reset(), of reset_warm_up_block_size frames
    // after it. A warm-up block longer than max_block_size goes to process() in pieces, which give
    // the same bits as one block. Feeds nothing while a WithoutWarmUp exists on this thread.
    virtual void warm_up();
    // Base: copies input channel c to output channel c and zeroes further outputs; may run in place.
    virtual void process(const double* const* inputs, double* const* outputs, int frames);
    // Base: stores the rate, sizes the buffers, warms up. A negative max_block_size is refused; 0
    // sizes for load_block_size.
    virtual void reset(double sample_rate, int max_block_size);
    virtual int warm_up_sample_count() const { return 0; }
    virtual void set_max_block_size(int n) { max_block_size_ = n; }
    // The input samples, the current one included, on which one output sample depends, counted
    // through every part that runs (heads, conditioning model, a container's active submodel);
    // unbounded_receptive_field when a recurrent state carries the whole past. Base: 1.
    virtual int receptive_field() const { return 1; }
    // Whether some part keeps a state that every past sample feeds (an LSTM); judged on the form
    // that runs now, so it can change with a size change.
    virtual bool is_recurrent() const { return false; }
    // Samples by which an output lags the input that caused it: 0 for every architecture here.
    virtual int latency() const { return 0; }
    // The registered name of the architecture ("DSP" for this pass-through base).
    virtual const char* architecture() const { return "DSP"; }
    // The weights this model holds, those of the models it holds included.
    virtual long long weight_count() const { return 0; }

    // Whether the model file gave its loudness; get_loudness() throws when it did not.
    bool has_loudness() const { return metadata_.loudness.has_value(); }
    double get_loudness() const;
    double current_sample_rate() const
    {
        return has_external_sample_rate_ ? external_sample_rate_ : expected_sample_rate_;
    }

    int num_input_channels() const { return num_input_channels_; }
    int num_output_channels() const { return num_output_channels_; }
    double expected_sample_rate() const { return expected_sample_rate_; } // Hz; -1 when the model file gives none
    // The rate of the last reset(); -1 (and has_external_sample_rate() false) before the first.
    bool has_external_sample_rate() const { return has_external_sample_rate_; }
    double external_sample_rate() const { return external_sample_rate_; }
    int max_block_size() const { return max_block_size_; } // 0: not yet set
    bool was_reset() const { return was_reset_; } // by reset(): warm-ups run in blocks of reset_warm_up_block_size

    const ModelMetadata& metadata() const { return metadata_; }
    // Set once by the loader right after construction, never by the model itself.
    void set_metadata(ModelMetadata metadata);

  protected:
    // reset()'s record of the rate it was given, for models that reset their parts themselves.
    void record_reset(double sample_rate);
    // warm_up()'s feed: `frames` frames of silence through process() in pieces of at most `piece`
    // frames. A model may feed them another way that leaves the same state.
    virtual void feed_silence(long long frames, int piece);

    int max_block_size_ = 0;
    bool was_reset_ = false;

  private:
    double expected_sample_rate_;
    bool has_external_sample_rate_ = false;
    double external_sample_rate_ = -1.0;
    int num_input_channels_;
    int num_output_channels_;
    ModelMetadata metadata_;
};

// While one exists on a thread, warm_up() on that thread only sizes the buffers and feeds nothing:
// models loaded, reset or resized there start from their initial state (an LSTM's trained states,
// zeroed histories), the state in which a training framework runs a model's first sample.
// Elsewhere, and once the last one is gone, warm-ups are as before.
class WithoutWarmUp {
  public:
    WithoutWarmUp();
    ~WithoutWarmUp();
    WithoutWarmUp(const WithoutWarmUp&) = delete;
    WithoutWarmUp& operator=(const WithoutWarmUp&) = delete;

  private:
    bool outer; // whether one already existed on this thread
};

// Implemented beside DSP (DSP first) by models that can run a cheaper form of themselves.
class SlimmableModel {
  public:
    virtual ~SlimmableModel() = default;
    // 0 asks for the cheapest form, 1 for the full model.
    virtual void set_slimmable_size(double size) = 0;
};

} // namespace ryk
