// Prints one line per reference model: its name and a 64-bit FNV-1a digest of the bits of its output
// over a fixed signal in blocks of changing size (`--write DIR` writes the models as model files
// instead, for the speed figures of the web page). Built natively and for WebAssembly: the SIMD128
// level must print exactly what the native baseline level (RYK_ISA=baseline) prints, as both round
// every multiply-add twice. Weights and signal come from a fixed xorshift, not <random>, whose
// distributions differ between standard libraries; the digest is 64-bit whatever size_t is.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <ryk/ryk.h>

#include "architectures/convnet.h"
#include "architectures/lstm.h"
#include "loading/model_loader.h"
#include "test_support.h"
#include "wavenet/config.h"
#include "wavenet/layer_array.h"

using nlohmann::json;

namespace {

constexpr double rate = 48000.0;

struct Xorshift {
    std::uint32_t state;
    float next(float scale) // uniform in [-scale, scale)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return scale * (static_cast<float>(state >> 8) * 0x1p-23f - 1.0f);
    }
};

std::vector<float> seeded(std::size_t n, float scale, std::uint32_t seed)
{
    Xorshift rng{seed};
    std::vector<float> w(n);
    for (float& v : w)
        v = rng.next(scale);
    return w;
}

std::vector<int> powers_of_two(int last)
{
    std::vector<int> d;
    for (int v = 1; v <= last; v *= 2)
        d.push_back(v);
    return d;
}

// Two layer arrays of `channels0` and `channels1` channels, dilations 1 to `last`.
json wavenet(int channels0, int channels1, int last, const json& layer_extra)
{
    auto array = [&](int input, int channels, int head, bool bias) {
        json a = {{"input_size", input},
                  {"condition_size", 1},
                  {"channels", channels},
                  {"head_size", head},
                  {"head_bias", bias},
                  {"kernel_size", 3},
                  {"dilations", powers_of_two(last)},
                  {"activation", "Tanh"}};
        a.update(layer_extra);
        return a;
    };
    const json config = {{"layers", {array(1, channels0, channels1, false), array(channels0, channels1, 1, true)}},
                         {"head_scale", 0.02}};
    long long count = 1; // the head scale
    for (const auto& p : ryk::wavenet::parse_wavenet_config(config, rate).layer_array_params)
        count += ryk::wavenet::LayerArrayShape(p).weights().values;
    return ryk::test::model_document("WaveNet", config, seeded(static_cast<std::size_t>(count), 0.2f, 11), rate);
}

json lstm(int layers, int hidden)
{
    const auto count = ryk::lstm::LSTM::weight_count(layers, 1, hidden, 1);
    return ryk::test::model_document("LSTM", {{"num_layers", layers}, {"input_size", 1}, {"hidden_size", hidden}},
                                     seeded(static_cast<std::size_t>(count), 0.3f, 12), rate);
}

json convnet(int channels)
{
    const std::vector<int> dilations = {1, 2, 4, 8, 16, 1, 2, 4};
    std::vector<float> w = seeded(
        static_cast<std::size_t>(ryk::convnet::ConvNet::weight_count(1, 1, channels, dilations, false, 1)), 0.3f, 13);
    return ryk::test::model_document(
        "ConvNet", {{"channels", channels}, {"dilations", dilations}, {"batchnorm", false}, {"activation", "Tanh"}}, w,
        rate);
}

json linear()
{
    return ryk::test::model_document("Linear", {{"receptive_field", 37}, {"bias", true}}, seeded(38, 0.2f, 14), rate);
}

json example()
{
    std::ifstream in(RYK_SOURCE_DIR "/examples/example.ryk");
    return json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// Quiet stretches, a moderate level and a hard drive, so that tanh takes each of its ranges.
std::vector<double> signal()
{
    Xorshift rng{7};
    std::vector<double> x(6000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float level = i < 1500 ? 0.01f : i < 3000 ? 0.5f : i < 4500 ? 4.0f : 0.1f;
        x[i] = i % 997 == 0 ? 0.0 : rng.next(level);
    }
    return x;
}

std::uint64_t digest(ryk::DSP& model)
{
    const std::vector<double> in = signal();
    std::vector<double> out(in.size());
    const int blocks[] = {64, 1, 37, 128, 5, 256, 17, 100};
    model.reset(rate, 256);
    std::size_t done = 0;
    for (int b = 0; done < in.size(); ++b) {
        const int n = static_cast<int>(std::min<std::size_t>(blocks[b % 8], in.size() - done));
        const double* ins[1] = {in.data() + done};
        double* outs[1] = {out.data() + done};
        model.process(ins, outs, n);
        done += static_cast<std::size_t>(n);
    }
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const double y : out) {
        const float f = static_cast<float>(y);
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        for (int k = 0; k < 4; ++k) {
            hash ^= (bits >> (8 * k)) & 0xffu;
            hash *= 0x100000001b3ull;
        }
    }
    return hash;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const struct {
            const char* name;
            json document;
        } models[] = {
            {"example", example()},
            {"WaveNet standard", wavenet(16, 8, 512, json::object())},
            {"WaveNet gated", wavenet(12, 6, 64, {{"gating_mode", "gated"}})},
            {"LSTM 1x16", lstm(1, 16)},
            {"LSTM 2x12", lstm(2, 12)},
            {"ConvNet 8", convnet(8)},
            {"Linear 37", linear()},
        };
        if (argc == 3 && std::string(argv[1]) == "--write") {
            for (const auto& m : models) {
                std::string file = m.name;
                for (char& c : file)
                    c = c == ' ' ? '-' : c;
                std::ofstream(std::string(argv[2]) + "/" + file + ".ryk") << m.document.dump();
            }
            return 0;
        }
        std::printf("level %s\n", ryk::isa_level_name(ryk::isa_level()));
        for (const auto& m : models) {
            const std::unique_ptr<ryk::DSP> model = ryk::load_model_from_json(m.document);
            std::printf("%s %016llx\n", m.name, static_cast<unsigned long long>(digest(*model)));
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
