/*
 * Measures a steady tone by windowing it, transforming it once and summing the power around each
 * multiple of the fundamental. The caller records analysis_length() samples, passes them to
 * harmonic_levels(), and may hand the resulting dB list to total_harmonic_distortion(). Index 0 of
 * that list is the fundamental, which the distortion sum relies on.
 */
#include "tool/harmonics.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include <fftw3.h>

namespace ryk::tool {
namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double floor_db = -200.0;
// The window's main lobe reaches four bins to either side of a tone.
constexpr int lobe_bins = 4;

// Memory from fftwf_alloc_* must go back through fftwf_free, not delete.
struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};
struct PlanDestroy {
    void operator()(fftwf_plan p) const { fftwf_destroy_plan(p); }
};

} // namespace

int analysis_length(double rate)
{
    // Doubles from 1024 until a third of a second fits: at 48000 Hz the target is 16000, so the
    // result is 16384, with bins about 2.9 Hz apart.
    int n = 1024;
    while (n < rate / 3)
        n *= 2;
    return n;
}

std::vector<double> harmonic_levels(const std::vector<float>& signal, double rate, double fundamental, int count)
{
    const int n = static_cast<int>(signal.size());
    // A real input's spectrum is symmetric, so n / 2 + 1 bins describe it.
    const int bins = n / 2 + 1;
    std::unique_ptr<float, FftwFree> in(fftwf_alloc_real(static_cast<std::size_t>(n)));
    std::unique_ptr<fftwf_complex, FftwFree> out(fftwf_alloc_complex(static_cast<std::size_t>(bins)));
    if (!in || !out)
        throw std::bad_alloc();
    // FFTW_ESTIMATE plans without running trial transforms. The plan refers to both buffers and,
    // being declared after them, is destroyed before them.
    const std::unique_ptr<std::remove_pointer_t<fftwf_plan>, PlanDestroy> plan(
        fftwf_plan_dft_r2c_1d(n, in.get(), out.get(), FFTW_ESTIMATE));
    double window_energy = 0.0;
    for (int i = 0; i < n; ++i) {
        const double phase = 2.0 * pi * i / n;
        const double w =
            0.35875 - 0.48829 * std::cos(phase) + 0.14128 * std::cos(2 * phase) - 0.01168 * std::cos(3 * phase);
        window_energy += w * w;
        in.get()[i] = static_cast<float>(w * signal[static_cast<std::size_t>(i)]);
    }
    fftwf_execute(plan.get());

    // A tone of amplitude A puts N A^2 / 4 times the window's energy into its lobe's one-sided bins.
    std::vector<double> levels;
    for (int h = 1; h <= count && h * fundamental < rate / 2; ++h) {
        // The nearest bin: 1000 Hz at 48000 Hz with n = 16384 falls at 341.33, so centre is 341
        // and bins 337 to 345 are summed. Starting at bin 1 or later keeps the DC offset out.
        const int centre = static_cast<int>(std::lround(h * fundamental * n / rate));
        double power = 0.0;
        for (int k = std::max(1, centre - lobe_bins); k <= std::min(bins - 1, centre + lobe_bins); ++k) {
            const double re = out.get()[k][0], im = out.get()[k][1];
            power += re * re + im * im;
        }
        const double amplitude = std::sqrt(4.0 * power / (n * window_energy));
        // Zero power gives minus infinity here, which the floor turns into -200.
        levels.push_back(std::max(floor_db, 20.0 * std::log10(amplitude)));
    }
    return levels;
}

double total_harmonic_distortion(const std::vector<double>& levels)
{
    if (levels.empty())
        return 0.0;
    double power = 0.0;
    // Starts at index 1 to leave the fundamental out. Harmonics 2 and 3 both 40 dB below it add
    // 0.0001 each, giving sqrt(0.0002), about 0.014.
    for (std::size_t h = 1; h < levels.size(); ++h)
        power += std::pow(10.0, (levels[h] - levels[0]) / 10.0);
    return std::sqrt(power);
}

} // namespace ryk::tool
