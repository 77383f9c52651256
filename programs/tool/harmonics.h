// Harmonic levels of a steady tone, from one windowed FFT (Eigen's, in double precision). A 4-term
// Blackman-Harris window keeps leakage below -92 dB, and each harmonic's level is the power of its
// whole main lobe, so that it does not depend on where the tone falls between bins.
#pragma once

#include <vector>

namespace ryk::tool {

// The FFT length for a signal at `rate`: a power of two of at least a third of a second.
int analysis_length(double rate);

// The peak amplitude of harmonics 1..count of `fundamental` (Hz) in `signal` (at `rate`), in dB
// re 1 (dBFS), floored at -200 dB. Harmonics at or above the Nyquist frequency are not returned.
std::vector<double> harmonic_levels(const std::vector<float>& signal, double rate, double fundamental, int count);

// Total harmonic distortion, as a fraction of the fundamental, from harmonic_levels().
double total_harmonic_distortion(const std::vector<double>& levels);

} // namespace ryk::tool
