// An embedder's smallest use of the library, built by each consumer project: load a model file
// with a log sink of its own, describe it (JSON text, with no JSON library here), and process one
// block after reset().
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <ryk/ryk.h>

// The public headers keep the library's JSON parser to themselves.
#ifdef NLOHMANN_JSON_VERSION_MAJOR
#error "a public header includes nlohmann-json"
#endif

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODEL\n", argv[0]);
        return 2;
    }
    try {
        std::vector<std::string> messages;
        const auto model = ryk::load_model(argv[1], [&](const std::string& line) { messages.push_back(line); });
        const std::string description = ryk::describe(*model).text();
        const std::string architecture = model->architecture();
        if (description.find("\"architecture\":\"" + architecture + "\"") == std::string::npos) {
            std::fprintf(stderr, "the description does not name %s: %s\n", architecture.c_str(), description.c_str());
            return 1;
        }
        constexpr int frames = 64;
        model->reset(model->expected_sample_rate() > 0 ? model->expected_sample_rate() : 48000.0, frames);
        std::vector<double> input(frames), output(frames);
        for (int i = 0; i < frames; ++i)
            input[i] = 0.5 * std::sin(0.1 * i);
        const double* inputs[] = {input.data()};
        double* outputs[] = {output.data()};
        model->process(inputs, outputs, frames);
        double energy = 0.0;
        for (double y : output)
            energy += y * y;
        if (!std::isfinite(energy) || energy == 0.0) {
            std::fprintf(stderr, "unexpected output energy %g\n", energy);
            return 1;
        }
        std::printf("ryk %s (%s): %s, %zu messages, energy %g\n", RYK_VERSION_STRING,
                    ryk::isa_level_name(ryk::isa_level()), architecture.c_str(), messages.size(), energy);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
