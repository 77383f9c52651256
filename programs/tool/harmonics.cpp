#include "tool/harmonics.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include <unsupported/Eigen/FFT>

namespace ryk::tool {
namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double floor_db = -200.0;
// The window's main lobe reaches four bins to either side of a tone.
constexpr int lobe_bins = 4;

} // namespace

int analysis_length(double rate)
{
    int n = 1024;
    while (n < rate / 3)
        n *= 2;
    return n;
}

std::vector<double> harmonic_levels(const std::vector<float>& signal, double rate, double fundamental, int count)
{
    const int n = static_cast<int>(signal.size());
    const int bins = n / 2 + 1;
    std::vector<double> in(static_cast<std::size_t>(n));
    double window_energy = 0.0;
    for (int i = 0; i < n; ++i) {
        const double phase = 2.0 * pi * i / n;
        const double w =
            0.35875 - 0.48829 * std::cos(phase) + 0.14128 * std::cos(2 * phase) - 0.01168 * std::cos(3 * phase);
        window_energy += w * w;
        in[static_cast<std::size_t>(i)] = w * signal[static_cast<std::size_t>(i)];
    }
    // Only the bins up to Nyquist: the input is real.
    Eigen::FFT<double> fft;
    fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    std::vector<std::complex<double>> out;
    fft.fwd(out, in);

    // A tone of amplitude A puts N A^2 / 4 times the window's energy into its lobe's one-sided bins.
    std::vector<double> levels;
    for (int h = 1; h <= count && h * fundamental < rate / 2; ++h) {
        const int centre = static_cast<int>(std::lround(h * fundamental * n / rate));
        double power = 0.0;
        for (int k = std::max(1, centre - lobe_bins); k <= std::min(bins - 1, centre + lobe_bins); ++k)
            power += std::norm(out[static_cast<std::size_t>(k)]);
        const double amplitude = std::sqrt(4.0 * power / (n * window_energy));
        levels.push_back(std::max(floor_db, 20.0 * std::log10(amplitude)));
    }
    return levels;
}

double total_harmonic_distortion(const std::vector<double>& levels)
{
    if (levels.empty())
        return 0.0;
    double power = 0.0;
    for (std::size_t h = 1; h < levels.size(); ++h)
        power += std::pow(10.0, (levels[h] - levels[0]) / 10.0);
    return std::sqrt(power);
}

} // namespace ryk::tool
