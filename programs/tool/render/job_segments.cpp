#include "tool/render/job_segments.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include <ryk/load.h>

namespace ryk::tool {
namespace {

constexpr int block_size = StreamSettings{}.max_block; // render's
constexpr std::size_t no_index = static_cast<std::size_t>(-1);

// A model being loaded holds buffers for the loader's large blocks, many times what it keeps once
// reset to blocks of 64 frames (18 MB against 1 MB for a standard WaveNet): a few loads at a time
// keep the peak memory of many threads in bounds, and cost little beside rendering a segment.
Permits loads_at_once(2);

std::unique_ptr<DSP> fresh_instance(const Document& document, const ModelSetup& setup)
{
    loads_at_once.take();
    std::unique_ptr<DSP> model;
    try {
        // The first load of this document has reported its messages already.
        model = load_model(document, [](const std::string&) {});
        prepare_stream(*model, setup.stream);
    } catch (...) {
        loads_at_once.give();
        throw;
    }
    loads_at_once.give();
    return model;
}

// Runs `samples` through the model in blocks of 64 frames, as render does, and writes each block's
// output over its input: the first `skip` frames (a multiple of 64) only prime the model and keep
// their input. Outputs are rounded to float and then scaled in double, as render scales them.
// Returns the index (from `skip`) of the first non-finite output, or no_index.
std::size_t run_model(DSP& model, std::vector<float>& samples, std::size_t skip, const ModelSetup& setup)
{
    FloatStream stream(model, block_size);
    stream.process_first(samples.data(), nullptr, skip);
    stream.process_first(samples.data() + skip, samples.data() + skip, samples.size() - skip);
    std::size_t first_bad = no_index;
    for (std::size_t i = skip; i < samples.size(); ++i) {
        float& s = samples[i];
        if (setup.scaled)
            s = static_cast<float>(static_cast<double>(s) * setup.gain);
        if (first_bad == no_index && !std::isfinite(s))
            first_bad = i - skip;
    }
    return first_bad;
}

} // namespace

struct Segment {
    std::size_t start = 0; // model-rate frame of its first own sample
    std::size_t frames = 0;
    std::size_t primer = 0; // frames of the stream before `start` at the head of each channel
    // Per channel: the primer and the segment's input, the input then replaced by the output.
    std::vector<std::vector<float>> samples;
    std::vector<std::vector<float>> keys; // per channel, the input the noise gate hears, when it is on
    std::vector<std::size_t> first_bad;   // per channel
    std::vector<std::future<void>> done;
    bool holds_permit = false;
};

JobSegments::JobSegments(JobEngine& the_engine, Document the_document, const ModelSetup& the_setup,
                         std::unique_ptr<DSP> first, int the_channels, RenderChain* the_chain)
    : engine(the_engine), document(std::move(the_document)), setup(the_setup), channels(the_channels), chain(the_chain)
{
    segmented = engine.segment && !first->is_recurrent() && first->receptive_field() >= 1;
    primer_frames = segmented ? static_cast<std::size_t>(first->receptive_field() - 1) : 0;
    if (!segmented) {
        instances.push_back(std::move(first));
        while (static_cast<int>(instances.size()) < channels)
            instances.push_back(fresh_instance(document, setup));
    }
    history.resize(static_cast<std::size_t>(channels));
}

JobSegments::~JobSegments()
{
    for (auto& segment : flight) {
        for (auto& done : segment->done)
            if (done.valid())
                done.wait();
        if (segment->holds_permit)
            engine.segments.give();
    }
    release();
}

bool JobSegments::may_launch()
{
    if (!segmented)
        return flight.empty();
    if (!permit_in_hand) {
        if (flight.empty()) {
            engine.segments.take(); // holding none, so others can always finish theirs
            permit_in_hand = true;
        } else {
            permit_in_hand = engine.segments.try_take();
        }
    }
    return permit_in_hand;
}

void JobSegments::release()
{
    if (permit_in_hand) {
        engine.segments.give();
        permit_in_hand = false;
    }
}

void JobSegments::launch(JobSource& source, std::size_t frames)
{
    auto segment = std::make_unique<Segment>();
    segment->start = next_start;
    segment->frames = frames;
    // Primers start on a block boundary, so that every block is the one a single instance runs.
    const std::size_t primer_start =
        next_start > primer_frames ? (next_start - primer_frames) / block_size * block_size : 0;
    segment->primer = segmented ? next_start - primer_start : 0;
    segment->samples.resize(static_cast<std::size_t>(channels));
    segment->first_bad.assign(static_cast<std::size_t>(channels), no_index);
    const std::size_t keep = segmented ? primer_frames + block_size : 0;
    for (int c = 0; c < channels; ++c) {
        std::vector<float>& in = segment->samples[c];
        const std::vector<float>& waiting = source.waiting(c);
        in.assign(history[c].end() - static_cast<std::ptrdiff_t>(segment->primer), history[c].end());
        in.insert(in.end(), waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(frames));
        if (chain && chain->gating())
            segment->keys.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(segment->primer), in.end());
        history[c].insert(history[c].end(), in.begin() + static_cast<std::ptrdiff_t>(segment->primer), in.end());
        if (history[c].size() > keep)
            history[c].erase(history[c].begin(), history[c].end() - static_cast<std::ptrdiff_t>(keep));
    }
    source.taken(frames);
    Segment* s = segment.get();
    for (int c = 0; c < channels; ++c) {
        if (segmented) {
            segment->done.push_back(engine.pool.submit([this, s, c] {
                const std::unique_ptr<DSP> model = fresh_instance(document, setup);
                s->first_bad[c] = run_model(*model, s->samples[c], s->primer, setup);
            }));
        } else {
            DSP* model = instances[c].get();
            segment->done.push_back(engine.pool.submit(
                [this, s, c, model] { s->first_bad[c] = run_model(*model, s->samples[c], 0, setup); }));
        }
    }
    segment->holds_permit = permit_in_hand;
    permit_in_hand = false;
    next_start += frames;
    flight.push_back(std::move(segment));
}

std::size_t JobSegments::consume_front(JobSink& sink)
{
    Segment& s = *flight.front();
    for (auto& done : s.done)
        done.get();
    const std::size_t bad = *std::min_element(s.first_bad.begin(), s.first_bad.end());
    if (bad != no_index)
        throw std::runtime_error("Error: output sample " + std::to_string(s.start + bad) + " (from 0) is not finite");
    for (int c = 0; c < channels; ++c) {
        if (chain) // in order, one segment after the other: the chain's stages carry state
            chain->after_model(c, s.keys.empty() ? nullptr : s.keys[c].data(), s.samples[c].data() + s.primer,
                               s.frames);
        sink.add(c, s.samples[c].data() + s.primer, s.frames);
    }
    const std::size_t frames = s.frames;
    if (s.holds_permit)
        engine.segments.give();
    flight.pop_front();
    sink.write();
    return frames;
}

} // namespace ryk::tool
