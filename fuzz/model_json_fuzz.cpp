// Fuzz target: any text as a model description. Loading must either refuse with an error or give
// a model that survives reset, blocks of several sizes, size changes of slimmable models and a
// second reset, writing nothing past the frames it was given.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "loading/model_loader.h"
#include "loading/plain_json.h"
#include <ryk/load.h>
#include <ryk/dsp.h>

namespace {

constexpr double canary = -12345.678;

class Channels {
  public:
    Channels(int count, int frames) : storage(static_cast<std::size_t>(count), std::vector<double>(frames + 1))
    {
        for (auto& channel : storage)
            pointers.push_back(channel.data());
    }
    std::vector<std::vector<double>> storage;
    std::vector<double*> pointers;
};

// One block of `frames` frames; every output sample past them must keep its canary.
void run_block(ryk::DSP& model, int frames, int capacity, int& clock)
{
    Channels in(model.num_input_channels(), capacity);
    Channels out(model.num_output_channels(), capacity);
    for (auto& channel : in.storage)
        for (int t = 0; t < frames; ++t)
            channel[t] = 0.5 * std::sin(0.05 * (clock + t));
    for (auto& channel : out.storage)
        std::fill(channel.begin(), channel.end(), canary);
    std::vector<const double*> inputs(in.pointers.begin(), in.pointers.end());
    model.process(inputs.data(), out.pointers.data(), frames);
    for (const auto& channel : out.storage)
        for (int t = frames; t <= capacity; ++t)
            if (channel[t] != canary)
                std::abort();
    clock += frames;
}

void exercise(ryk::DSP& model)
{
    const double rate = model.expected_sample_rate() > 0 ? model.expected_sample_rate() : 48000.0;
    int clock = 0;
    try {
        model.reset(rate, 64);
    } catch (const std::exception&) {
        return; // a resource refusal
    }
    for (int frames : {64, 1, 63, 64})
        run_block(model, frames, 64, clock);
    if (auto* slimmable = dynamic_cast<ryk::SlimmableModel*>(&model)) {
        for (double size : {0.0, 0.5, 1.0}) {
            try {
                slimmable->set_slimmable_size(size);
            } catch (const std::exception&) {
                continue; // refused narrowing; the previous form keeps running
            }
            run_block(model, 64, 64, clock);
        }
    }
    try {
        model.reset(rate, 16);
    } catch (const std::exception&) {
        return;
    }
    for (int frames : {16, 3})
        run_block(model, frames, 16, clock);
}

// The plain reader gives the library's document (its text the same, so every value and type) or
// nothing; never a document where the library refuses the text.
void check_plain_reader(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<nlohmann::json> plain = ryk::parse_plain_json(text);
    if (!plain)
        return;
    std::istringstream stream(text);
    nlohmann::json library;
    try {
        stream >> library;
    } catch (const nlohmann::json::exception&) {
        std::abort();
    }
    if (plain->dump() != library.dump())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ryk::fuzz::silence_stderr();
    check_plain_reader(data, size);
    const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded())
        return 0;
    std::unique_ptr<ryk::DSP> model;
    try {
        model = ryk::load_model_from_json(document);
    } catch (const std::exception&) {
        return 0;
    }
    if (!model)
        std::abort(); // loading never gives an empty model
    exercise(*model);
    return 0;
}
