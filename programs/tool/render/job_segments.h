// The model's part of a job: the model-rate stream cut into segments, each channel of a segment
// rendered on the pool's threads and handed on in order. When the model is not recurrent, fresh
// instances render the segments, each primed from a block boundary with the receptive field before
// it, so the samples are those of a single instance; otherwise one instance per channel runs them all.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include <ryk/document.h>
#include <ryk/dsp.h>
#include <ryk/float_stream.h>

#include "tool/render/chain_run.h"
#include "tool/render/job_run.h"
#include "tool/render/job_sink.h"
#include "tool/render/job_source.h"

namespace ryk::tool {

// How every instance of a job's model is made ready, so that all of them compute alike.
struct ModelSetup {
    StreamSettings stream;
    bool scaled;
    double gain;
};

struct Segment;

class JobSegments {
  public:
    // `first` is the job's model, loaded from `document` and prepared by `setup`; `chain` (when not
    // null) must outlive the segments. Segments are cut when the engine asks for it and the model allows.
    JobSegments(JobEngine& engine, Document document, const ModelSetup& setup, std::unique_ptr<DSP> first, int channels,
                RenderChain* chain);
    // A failed job still waits for its segments: they use its buffers.
    ~JobSegments();

    bool idle() const { return flight.empty(); }
    // Whether a segment may start now; waits for a permit only when none is in flight.
    bool may_launch();
    // Starts the next `frames` frames of the source's waiting input.
    void launch(JobSource& source, std::size_t frames);
    // Waits for the oldest segment, refuses a non-finite output and hands the rest through the
    // chain to the sink; returns its frames.
    std::size_t consume_front(JobSink& sink);
    // Gives back a permit taken for a segment that was not launched.
    void release();

  private:
    JobEngine& engine;
    Document document;
    ModelSetup setup;
    std::vector<std::unique_ptr<DSP>> instances; // one per channel when not segmented
    int channels;
    bool segmented = false;
    std::size_t primer_frames = 0;
    RenderChain* chain;
    std::vector<std::vector<float>> history; // the stream just before the waiting input, for primers
    std::deque<std::unique_ptr<Segment>> flight;
    bool permit_in_hand = false;
    std::size_t next_start = 0;
};

} // namespace ryk::tool
