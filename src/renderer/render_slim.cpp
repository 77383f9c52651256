/*
 * Reads a size and two or three paths from the command line, then renders through render_file with
 * a callback that applies the size to the model. The callback throws for a model that is not
 * slimmable, and the whole render runs inside report_failures, whose result becomes the exit
 * status.
 */
#include "renderer/render_slim.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "architectures/container.h"
#include "architectures/slimmable_wavenet.h"
#include "renderer/render.h"
#include <ryk/dsp.h>

namespace ryk {
namespace {

const char* const usage = "Usage: render-slim --size <0..1> <model.ryk> <input.wav> [output.wav]\n";

// The whole text must be a number from 0 to 1.
std::optional<double> parse_size(const std::string& text)
{
    // On empty text strtod returns 0 with end at the terminator, which the checks below would
    // accept as size 0.
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The range is negated so that NaN, which strtod can read from "nan", is refused too; trailing
    // text as in "0.5x" fails on *end.
    if (errno != 0 || *end != '\0' || !(value >= 0.0 && value <= 1.0))
        return std::nullopt;
    return value;
}

} // namespace

std::string apply_slimmable_size(DSP& model, double size)
{
    auto* slimmable = dynamic_cast<SlimmableModel*>(&model);
    if (slimmable == nullptr)
        throw std::runtime_error("Error: this model has no cheaper forms (it is not slimmable)");
    // The size is set first because the report reads the active form back from the model.
    slimmable->set_slimmable_size(size);
    std::ostringstream report;
    report << "Slimmable size " << size << ": ";
    if (auto* container = dynamic_cast<container::ContainerModel*>(&model)) {
        report << "submodel " << container->active_index + 1 << " of " << container->submodels.size()
               << " (max_value " << container->submodels[container->active_index].max_value << ")";
    } else if (auto* wavenet = dynamic_cast<slimmable_wavenet::SlimmableWavenet*>(&model)) {
        report << "layer array channels";
        for (std::size_t i = 0; i < wavenet->active_channels.size(); ++i)
            report << (i == 0 ? " " : ", ") << wavenet->active_channels[i] << " of "
                   << wavenet->layer_array_params[i].channels;
    } else {
        report << "size applied";
    }
    return report.str();
}

int run_render_slim(const std::vector<std::string>& args)
{
    std::cerr << std::unitbuf;
    std::vector<std::string> paths;
    std::optional<double> size;
    bool bad = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A final --size without a value falls through to the dash branch and is refused.
        if (a == "--size" && i + 1 < args.size()) {
            bad |= size.has_value();
            size = parse_size(args[++i]);
            bad |= !size;
        } else if (a.rfind("--size=", 0) == 0) {
            bad |= size.has_value();
            size = parse_size(a.substr(7));
            bad |= !size;
        } else if (a == "--") {
            // After -- even names that begin with a dash are paths; a lone - counts as one
            // anywhere.
            paths.insert(paths.end(), args.begin() + i + 1, args.end());
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            bad = true;
        } else {
            paths.push_back(a);
        }
    }
    if (bad || !size || paths.size() < 2 || paths.size() > 3) {
        std::cerr << usage;
        return 1;
    }
    const double chosen = *size;
    RenderJob job{paths[0], paths[1], paths.size() == 3 ? paths[2] : "output.wav",
                  [chosen](DSP& model) { std::cerr << apply_slimmable_size(model, chosen) << "\n"; }};
    return report_failures([&] { return render_file(job); });
}

} // namespace ryk
