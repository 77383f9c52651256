// Range reduction and Taylor series: terms summed from the smallest, so that each series is
// accurate to about an ulp; powers of two built from their bits.
#include "effects/double_math.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ryk::effects {
namespace {

constexpr double ln2_hi = 6.93147180369123816490e-01; // ln 2 in two parts, the first with
constexpr double ln2_lo = 1.90821492927058770002e-10; // trailing zero bits: k * ln2_hi is exact
constexpr double inv_ln2 = 1.44269504088896338700e+00;
constexpr double ln10 = 2.302585092994045684017991454684364208;
// pi / 2 in three parts, each with trailing zero bits for the products with small k.
constexpr double half_pi_1 = 1.57079632673412561417e+00;
constexpr double half_pi_2 = 6.07710050630396597660e-11;
constexpr double half_pi_3 = 2.02226624879595063154e-21;
constexpr double two_over_pi = 6.36619772367581382433e-01;

double power_of_two(int k)
{
    const std::uint64_t bits = static_cast<std::uint64_t>(k + 1023) << 52;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Nearest integer of x (|x| < 2^31), halves away from zero.
int nearest(double x)
{
    return static_cast<int>(x < 0.0 ? x - 0.5 : x + 0.5);
}

// x = k pi/2 + r with |r| <= pi/4 (about), then sin r and cos r from their series.
void reduced_sin_cos(double x, int& k, double& sine, double& cosine)
{
    k = nearest(x * two_over_pi);
    const double r = ((x - k * half_pi_1) - k * half_pi_2) - k * half_pi_3;
    const double r2 = r * r;
    double s = 0.0, c = 0.0;
    for (int n = 23; n >= 3; n -= 2) // -r^2/(2*3) (1 - r^2/(4*5) (...))
        s = (s + 1.0) * -r2 / static_cast<double>((n - 1) * n);
    for (int n = 22; n >= 2; n -= 2)
        c = (c + 1.0) * -r2 / static_cast<double>((n - 1) * n);
    sine = r + r * s;
    cosine = 1.0 + c;
}

} // namespace

double exp_of(double x)
{
    // Beyond the exponents of a double (and for NaN) the reduction below would overflow its integer.
    if (!(x > -708.0))
        return x != x ? x : 0.0;
    if (x > 709.0)
        return HUGE_VAL;
    const int k = nearest(x * inv_ln2);
    const double r = (x - k * ln2_hi) - k * ln2_lo;
    double sum = 1.0;
    for (int n = 22; n >= 1; --n) // 1 + r (1 + r/2 (1 + r/3 (...)))
        sum = 1.0 + sum * r / static_cast<double>(n);
    // Two steps, so that a k near either end of the exponent range stays representable.
    const int half = k / 2;
    return sum * power_of_two(half) * power_of_two(k - half);
}

double gain_of_db(double db)
{
    return exp_of(db * (ln10 / 20.0));
}

// sin(x + q pi / 2) from x's reduction.
static double quadrant_sine(double x, int q)
{
    int k;
    double sine, cosine;
    reduced_sin_cos(x, k, sine, cosine);
    switch ((k + q) & 3) {
    case 0:
        return sine;
    case 1:
        return cosine;
    case 2:
        return -sine;
    default:
        return -cosine;
    }
}

double sin_of(double x)
{
    return quadrant_sine(x, 0);
}

double cos_of(double x)
{
    return quadrant_sine(x, 1);
}

} // namespace ryk::effects
