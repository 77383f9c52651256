// `ryk plot MODEL -o FILE.svg`: what the model does to a signal, as a picture. Left, the static
// transfer curve: the output a constant input settles to, from -1 to 1 full scale. Right, the
// harmonics of a 1 kHz sine at four input levels. Both are of the model's raw output (no loudness
// normalisation), at its own rate; the SVG appears whole, through the safe writer, or not at all.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <ryk/dsp.h>

#include "file_output/output_file.h"
#include "tool/channel_buffers.h"
#include "tool/command.h"
#include "tool/model_file.h"
#include "tool/harmonics.h"
#include "tool/messages.h"
#include "tool/svg.h"

namespace ryk::tool {
namespace {

constexpr double fallback_rate = 48000.0;
constexpr double tone = 1000.0;
constexpr int harmonic_count = 10;
constexpr int transfer_points = 129;
constexpr int block = 256;
const double tone_levels_db[] = {-40.0, -20.0, -10.0, 0.0};
const char* const level_colours[] = {"#4e79a7", "#59a14f", "#f28e2b", "#e15759"};

struct PlotOptions {
    std::string model_path;
    std::string output_path;
    std::optional<double> size;
};

// The longest receptive field plotted: a second at the model's rate, and never more samples than a
// second at 96 kHz. The transfer curve holds each of its levels for a receptive field, so its cost
// grows with the square of the field (a Linear model of a second at 48 kHz takes several seconds,
// at 96 kHz four times that; one of 2^20 taps would take hours).
constexpr double longest_field_seconds = 1.0;
constexpr double longest_field_samples = 96000.0;
// The highest rate plotted, the highest `ryk render` reads: the tone analysis spans a third of a
// second at the model's rate, so a file declaring 1 GHz asked for gigabytes and minutes.
constexpr double highest_rate = 768000.0;

// Only SVG is drawn: an output named otherwise would be a file of the wrong kind under its name.
void check_output_name(const std::string& path)
{
    if (path == "-")
        return;
    const std::string name = path.substr(path.rfind('/') + 1);
    std::string ext = name.rfind('.') == std::string::npos ? "" : name.substr(name.rfind('.') + 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != "svg")
        throw UsageError("-o " + path + ": only SVG can be written (a name ending in .svg, or - for standard output)");
}

// Runs `input` through the model in blocks; every input channel gets the signal, output 0 is kept.
class Probe {
  public:
    Probe(DSP& m, const std::string& path)
        : model(m), model_path(path), buffers(m.num_input_channels(), std::max(1, m.num_output_channels()), block)
    {
    }

    // Feeds the next `count` samples of signal(n), n counting from the first sample ever fed. The
    // outputs are appended to `kept` when given; `last` receives the final one.
    template <typename Signal>
    void run(long long count, const Signal& signal, std::vector<float>* kept = nullptr, double* last = nullptr)
    {
        for (long long done = 0; done < count;) {
            const int n = static_cast<int>(std::min<long long>(block, count - done));
            for (auto& c : buffers.in)
                for (int i = 0; i < n; ++i)
                    c[static_cast<std::size_t>(i)] = signal(position + i);
            buffers.process(model, n);
            for (int i = 0; i < n; ++i) {
                const double y = buffers.out[0][static_cast<std::size_t>(i)];
                if (!std::isfinite(y))
                    throw std::runtime_error(model_path + ": the model's output is not finite");
                if (kept)
                    kept->push_back(static_cast<float>(y));
            }
            if (last)
                *last = buffers.out[0][static_cast<std::size_t>(n - 1)];
            done += n;
            position += n;
        }
    }

    DSP& model;

  private:
    std::string model_path;
    long long position = 0;
    ChannelBuffers buffers;
};

// Samples after which a constant or steady input gives a steady output: the receptive field, or a
// quarter of a second for a model whose state carries its whole past.
long long settle_samples(const DSP& model, double rate)
{
    const int field = model.receptive_field();
    return field == unbounded_receptive_field ? static_cast<long long>(rate / 4) : field + 64;
}

std::vector<std::pair<double, double>> transfer_curve(Probe& probe, double rate)
{
    probe.model.reset(rate, block);
    const long long hold = settle_samples(probe.model, rate);
    std::vector<std::pair<double, double>> curve;
    for (int k = 0; k < transfer_points; ++k) {
        const double x = -1.0 + 2.0 * k / (transfer_points - 1);
        double y = 0.0;
        probe.run(
            hold, [x](long long) { return x; }, nullptr, &y);
        curve.emplace_back(x, y);
    }
    return curve;
}

std::vector<double> tone_harmonics(Probe& probe, double rate, double level_db)
{
    probe.model.reset(rate, block);
    const double amplitude = std::pow(10.0, level_db / 20.0);
    const double step = 2.0 * 3.14159265358979323846 * tone / rate;
    const auto sine = [&](long long n) { return amplitude * std::sin(step * static_cast<double>(n)); };
    probe.run(settle_samples(probe.model, rate), sine);
    std::vector<float> output;
    const int length = analysis_length(rate);
    output.reserve(static_cast<std::size_t>(length));
    probe.run(length, sine, &output);
    return harmonic_levels(output, rate, tone, harmonic_count);
}

std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string trimmed_number(double v)
{
    return format("%g", std::abs(v) < 1e-12 ? 0.0 : v);
}

void draw_transfer(Svg& svg, const std::vector<std::pair<double, double>>& curve)
{
    double peak = 0.0;
    for (const auto& point : curve)
        peak = std::max(peak, std::abs(point.second));
    const double range = peak > 0.0 ? peak * 1.1 : 1.0;
    Axis x{-1.0, 1.0, nice_ticks(-1.0, 1.0), "Input (DC level, full scale)", trimmed_number};
    Axis y{-range, range, nice_ticks(-range, range), "Output (full scale)", trimmed_number};
    Chart chart(svg, 80, 70, 360, 360, x, y);
    chart.draw_frame("Static transfer curve");
    const double identity = std::min(1.0, range);
    svg.line(chart.px(-identity), chart.py(-identity), chart.px(identity), chart.py(identity), "#999", 1.0, "5,4");
    std::vector<std::pair<double, double>> points;
    for (const auto& [in, out] : curve)
        points.emplace_back(chart.px(in), chart.py(out));
    svg.polyline(points, "#d62728", 2.0);
    svg.text(chart.px(-0.95), chart.py(range) + 18, "dashed: output = input", 11);
}

void draw_harmonics(Svg& svg, const std::vector<std::vector<double>>& levels)
{
    double top = -200.0;
    for (const auto& l : levels)
        for (double v : l)
            top = std::max(top, v);
    top = 10.0 * std::ceil(top / 10.0 + 0.01);
    const double bottom = top - 140.0;
    const int harmonics = static_cast<int>(levels[0].size());
    Axis x{0.5, harmonics + 0.5, {}, "Harmonic of 1 kHz (frequency in kHz)", trimmed_number};
    for (int h = 1; h <= harmonics; ++h)
        x.ticks.push_back(h);
    Axis y{bottom, top, nice_ticks(bottom, top), "Output level (dBFS)", trimmed_number};
    Chart chart(svg, 560, 70, 500, 360, x, y);
    chart.draw_frame("Harmonics of a 1 kHz sine");
    const double group = chart.px(1.0) - chart.px(0.0);
    const double bar = group * 0.8 / static_cast<double>(levels.size());
    for (std::size_t l = 0; l < levels.size(); ++l) {
        for (int h = 1; h <= harmonics; ++h) {
            const double v = std::max(bottom, levels[l][static_cast<std::size_t>(h - 1)]);
            const double x0 = chart.px(h) - group * 0.4 + bar * static_cast<double>(l);
            svg.rect(x0, chart.py(v), bar * 0.9, chart.py(bottom) - chart.py(v), level_colours[l],
                     format("%g kHz at ", h) + format("%g dBFS in: ", tone_levels_db[l]) +
                         format("%.2f dBFS", levels[l][static_cast<std::size_t>(h - 1)]));
        }
        const double legend_y = 500 + 18 * static_cast<double>(l);
        svg.rect(560, legend_y - 10, 12, 12, level_colours[l]);
        svg.text(580, legend_y,
                 format("%g dBFS in", tone_levels_db[l]) + ": THD " +
                     format("%.3g%%", 100.0 * total_harmonic_distortion(levels[l])),
                 12);
    }
}

int run_plot(const PlotOptions& options)
{
    check_output_name(options.output_path);
    const std::unique_ptr<DSP> model = load_model_file(options.model_path, "plot", options.size);
    const bool has_rate = model->expected_sample_rate() > 0.0;
    const double rate = has_rate ? model->expected_sample_rate() : fallback_rate;
    if (rate <= 2 * tone)
        throw std::runtime_error(options.model_path + ": a " + trimmed_number(rate) +
                                 " Hz model cannot carry a 1 kHz tone");
    if (rate > highest_rate)
        throw std::runtime_error(options.model_path + ": a " + trimmed_number(rate) +
                                 " Hz model is faster than a plot can show (at most " + trimmed_number(highest_rate) +
                                 " Hz)");
    const int field = model->receptive_field();
    const double longest_field = std::min(longest_field_seconds * rate, longest_field_samples);
    if (field != unbounded_receptive_field && field > longest_field)
        throw std::runtime_error(options.model_path + ": a receptive field of " + std::to_string(field) +
                                 " samples is longer than a plot can show (at most " + trimmed_number(longest_field) +
                                 (longest_field < longest_field_samples
                                      ? ", a second at " + trimmed_number(rate) + " Hz)"
                                      : " samples, a second at 96 kHz)"));
    Probe probe(*model, options.model_path);
    const auto curve = transfer_curve(probe, rate);
    std::vector<std::vector<double>> levels;
    for (double level : tone_levels_db)
        levels.push_back(tone_harmonics(probe, rate, level));

    Svg svg(1100, 590);
    svg.text(40, 30,
             options.model_path + ": " + model->architecture() + " at " + trimmed_number(rate) + " Hz" +
                 (has_rate ? "" : " (the file gives no rate)") + ", raw output",
             16, "start", 0.0, "bold");
    draw_transfer(svg, curve);
    draw_harmonics(svg, levels);
    const std::string document = svg.document();
    if (options.output_path == "-") {
        if (std::fwrite(document.data(), 1, document.size(), stdout) != document.size() || std::fflush(stdout) != 0)
            throw std::runtime_error(file_error("-", errno));
        return 0;
    }
    file_output::OutputFile file(options.output_path);
    file.write(document.data(), document.size());
    file.commit();
    return 0;
}

} // namespace

Runner add_plot_command(CLI::App& app)
{
    auto options = std::make_shared<PlotOptions>();
    CLI::App* command =
        add_model_command(app, "plot", "Draws a model's transfer curve and harmonic spectrum", options->model_path);
    command->add_option("-o,--output", options->output_path, "The SVG file to write; '-' is standard output")
        ->required();
    add_size_option(command, options->size);
    return [options] { return run_plot(*options); };
}

} // namespace ryk::tool
