// Exponential, sine and cosine in plain double arithmetic (IEEE operations only, rounded as
// written), so that filter coefficients and FFT twiddles have the same bits whatever the C library
// and the processor. Accurate to a few units in the last place over the arguments used here.
#pragma once

namespace ryk::effects {

// e^x, to a few ulp for |x| < 700; 0 below -708, infinity above 709.
double exp_of(double x);
// 10^(db / 20): the amplitude of a level in decibels.
double gain_of_db(double db);
// Sine and cosine of x for |x| < 1e6.
double sin_of(double x);
double cos_of(double x);

inline constexpr double pi = 3.141592653589793238462643383279502884;

} // namespace ryk::effects
