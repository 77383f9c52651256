/*
 * Turns a command line with a mandatory size from 0 to 1 into a RenderJob and runs it through
 * render_file() under report_failures(). The size goes two ways: into the job, for the model to be
 * set to, and into the job's callback, which prints the report once the model is prepared. The
 * report reads the active form from the model's own description instead of working it out from the
 * size. Bad arguments end in the usage line and status 1 before a file is opened.
 */
#include "renderer/render_slim.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include <ryk/describe.h>
#include <ryk/dsp.h>

#include "renderer/render.h"

namespace ryk {
namespace {

const char* const usage = "Usage: render-slim --size <0..1> <model.ryk> <input.wav> [output.wav]\n";

// The whole text must be a number from 0 to 1.
std::optional<double> parse_size(const std::string& text)
{
    // strtod would stop at once on an empty text, with *end at the terminator, and it would pass
    // as 0.
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // Trailing characters, as in "0.5x", leave *end short of the terminator. The range test is
    // negated so that NaN, which fails both comparisons, is refused too.
    if (errno != 0 || *end != '\0' || !(value >= 0.0 && value <= 1.0))
        return std::nullopt;
    return value;
}

} // namespace

std::string slimmable_size_report(const DSP& model, double size)
{
    std::ostringstream report;
    report << "Slimmable size " << size << ": ";
    // The chosen form, as the model's description names it: a container's submodel, or a slimmable
    // WaveNet's channels per layer array against the full count (the widest form's).
    const nlohmann::json document = nlohmann::json::parse(describe(model).text());
    const nlohmann::json& forms = document.at("forms");
    // Stays null when no form is active, which leads to the plain "size applied".
    const nlohmann::json* active = nullptr;
    for (const nlohmann::json& form : forms)
        if (form.at("active").get<bool>())
            active = &form;
    if (active && active->contains("submodel")) {
        const auto index = active->at("submodel").get<std::size_t>();
        const nlohmann::json& submodels = document.at("children");
        report << "submodel " << index + 1 << " of " << submodels.size() << " (max_value "
               << submodels.at(index).at("max_value").get<double>() << ")";
    } else if (active && active->contains("channels")) {
        const auto channels = active->at("channels").get<std::vector<int>>();
        // The full count is the maximum at each position over all forms: with forms {4, 2} and
        // {16, 8} and the first active, the report reads "4 of 16, 2 of 8". Each form needs at
        // least as many entries as the active one.
        std::vector<int> full = channels;
        for (const nlohmann::json& form : forms) {
            const auto widths = form.at("channels").get<std::vector<int>>();
            for (std::size_t i = 0; i < full.size(); ++i)
                full[i] = std::max(full[i], widths[i]);
        }
        report << "layer array channels";
        for (std::size_t i = 0; i < channels.size(); ++i)
            report << (i == 0 ? " " : ", ") << channels[i] << " of " << full[i];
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
        if (a == "--size" && i + 1 < args.size()) {
            // A second size is an error, even an equal one.
            bad |= size.has_value();
            size = parse_size(args[++i]);
            bad |= !size;
        } else if (a.rfind("--size=", 0) == 0) {
            bad |= size.has_value();
            size = parse_size(a.substr(7));
            bad |= !size;
        } else if (a == "--") {
            // Whatever follows "--" is a path, so file names may begin with a dash.
            paths.insert(paths.end(), args.begin() + i + 1, args.end());
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            // Also reached by a "--size" that comes last, without its value; a lone "-" counts as
            // a path.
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
    RenderJob job{paths[0], paths[1], paths.size() == 3 ? paths[2] : "output.wav", chosen,
                  [chosen](DSP& model) { std::cerr << slimmable_size_report(model, chosen) << "\n"; }};
    return report_failures([&] { return render_file(job); });
}

} // namespace ryk
