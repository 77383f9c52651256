// Block buffers for driving a model from the tool: a vector per input and output channel, sized
// once for blocks of up to `frames`, and the pointer arrays process() takes, so that running a
// block allocates nothing.
#pragma once

#include <cstddef>
#include <vector>

#include <ryk/dsp.h>

namespace ryk::tool {

struct ChannelBuffers {
    std::vector<std::vector<double>> in, out;
    std::vector<const double*> in_ptrs;
    std::vector<double*> out_ptrs;

    ChannelBuffers(int inputs, int outputs, int frames)
        : in(static_cast<std::size_t>(inputs), std::vector<double>(static_cast<std::size_t>(frames))),
          out(static_cast<std::size_t>(outputs), std::vector<double>(static_cast<std::size_t>(frames)))
    {
        for (auto& channel : in)
            in_ptrs.push_back(channel.data());
        for (auto& channel : out)
            out_ptrs.push_back(channel.data());
    }

    void process(DSP& model, int frames) { model.process(in_ptrs.data(), out_ptrs.data(), frames); }
};

} // namespace ryk::tool
