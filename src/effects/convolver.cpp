// Zero-latency partitioned convolution. Taps [0, 128) are computed directly; the rest go to levels
// of growing partition N = 64, 256, 1024, ... (at most 65536), each a uniform partitioned
// overlap-save convolution with real FFTs of 2N (complex FFTs of N on the even and odd samples,
// then split). A level's first tap lies at 2N - 64 (the first level's at 128), so a block's results
// are due that many frames less N after the block ends: the work is cut into units spread over
// those frames of the stream, whatever its blocks. Spectra stay in the bit-reversed order the
// forward transform (decimation in frequency) leaves, which the inverse one (decimation in time)
// takes, so nothing is permuted. All arithmetic is float, in an order no vector width changes.
#include <ryk/effects.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "effects/double_math.h"
#include "runtime/kernels/select.h"

namespace ryk {
namespace {

constexpr int tick = 64;              // the step of the stream's processing and the smallest partition
constexpr int direct_length = 128;    // taps computed directly, so the first level has a tick's slack
constexpr int largest_block = 65536;  // the largest level's block: fewer partitions for the longest responses
constexpr long long unit_cost = 4096; // about 400 butterflies: the size work is cut into
constexpr int window_piece = 4096;    // the samples of a window taken at once

int log2_of(int n)
{
    int k = 0;
    while ((1 << k) < n)
        ++k;
    return k;
}

} // namespace

struct Convolver::State {
    // A step of a level's work for one block.
    struct Unit {
        enum Kind { window, forward, unpack, products, pack, inverse, output } kind;
        int half = 0, groups = 0, span = 0, offset = 0; // passes: where and how much
        int first = 0, count = 0;                       // the others: a range of values or pairs
        int due = 0;                                    // the frames after the block's end by which it runs
    };
    struct Level {
        // size N: the partition, and the complex values of a spectrum (bins 0 to N - 1 of the real
        // FFT of 2N, bin N packed into bin 0's imaginary part, in bit-reversed order)
        int size = 0, fft = 0, partitions = 0;
        int span = 0;                 // the frames after a block's end by which its results are due: first tap - N
        std::vector<float> responses; // partitions spectra of 2 * size floats, scaled by 1 / size
        std::vector<float> split_re, split_im; // per slot q: e^(-i pi k / N) for its bin k
        std::vector<float> inputs;             // the last partitions blocks' spectra, a ring
        // Two product sums, transformed back in place: one being computed, the other's second half
        // the block of results being read (out: even samples as real parts, odd ones as imaginary).
        std::vector<float> sums[2];
        int computing = 1;
        const float* out = nullptr;
        std::vector<const float*> x_terms, h_terms;
        std::vector<Unit> units; // in the order they run, their due frames rising
        int newest = 0;
        std::size_t next = 0;       // the next unit of the current block to run
        std::int64_t block_end = 0; // the stream frame at which the current block ended
    };

    int ir_frames = 0, max_block = 0, direct_taps = 0;
    std::vector<float> direct_kernel; // taps [0, direct_taps), reversed
    std::vector<float> recent;        // tick - 1 samples of history, then the current step's input
    std::vector<float> history;       // a ring of the last samples, for the levels' windows
    int history_mask = 0;
    std::vector<float> step;                                               // the current step's output
    std::vector<float> twiddle_re, twiddle_forward_im, twiddle_inverse_im; // entries [h, 2h) for half h
    std::vector<Level> levels;
    std::int64_t time = 0;
    const kernels::Spectra* spectra = nullptr;

    void plan(Level& level) const;
    void run_unit(Level& level, const Unit& unit);
    void run_due(Level& level, int elapsed, int frames);
    void forward_passes(Level& level, float* spectrum);
};

namespace {

// The slots of pair r of a real FFT's bins k and N - k in bit-reversed order: r = 0 is slot 1
// (bin N / 2) with itself; else, with h the highest power of 2 up to r, slot r + h and its mirror
// in the octave of slots [2h, 4h).
void pair_slots(int r, int& q, int& partner)
{
    if (r == 0) {
        q = partner = 1;
        return;
    }
    int h = 1;
    while (2 * h <= r)
        h *= 2;
    q = r + h;
    partner = 6 * h - 1 - q;
}

// The real FFT's bins from the complex FFT Z of z[n] = x[2n] + i x[2n + 1], in place, for pairs
// [first, first + count): X[k] = E + W O, X[N - k] = conj(E - W O), with E = (Z[k] + conj Z[N - k]) / 2,
// O = (Z[k] - conj Z[N - k]) / 2i and W = e^(-i pi k / N); pair 0 also packs bins 0 and N into slot 0.
void unpack_pairs(const float* w_re, const float* w_im, float* re, float* im, int first, int count)
{
    if (first == 0) {
        const float a = re[0], b = im[0];
        re[0] = a + b;
        im[0] = a - b;
    }
    for (int r = first; r < first + count; ++r) {
        int q, p;
        pair_slots(r, q, p);
        const float zr = re[q], zi = im[q], pr = re[p], pi = im[p];
        const float er = 0.5f * (zr + pr), ei = 0.5f * (zi - pi);
        const float odd_r = 0.5f * (zi + pi), odd_i = 0.5f * (pr - zr);
        const float tr = w_re[q] * odd_r - w_im[q] * odd_i, ti = w_re[q] * odd_i + w_im[q] * odd_r;
        re[q] = er + tr;
        im[q] = ei + ti;
        re[p] = er - tr;
        im[p] = ti - ei;
    }
}

// The inverse: Z[k] = E + i O, Z[N - k] = conj E + i conj O, with E = (Y[k] + conj Y[N - k]) / 2 and
// O = (Y[k] - conj Y[N - k]) conj(W) / 2; pair 0 also unpacks slot 0.
void pack_pairs(const float* w_re, const float* w_im, float* re, float* im, int first, int count)
{
    if (first == 0) {
        const float a = re[0], b = im[0];
        re[0] = 0.5f * (a + b);
        im[0] = 0.5f * (a - b);
    }
    for (int r = first; r < first + count; ++r) {
        int q, p;
        pair_slots(r, q, p);
        const float yr = re[q], yi = im[q], pr = re[p], pi = im[p];
        const float er = 0.5f * (yr + pr), ei = 0.5f * (yi - pi);
        const float dr = 0.5f * (yr - pr), di = 0.5f * (yi + pi);
        const float odd_r = dr * w_re[q] + di * w_im[q], odd_i = di * w_re[q] - dr * w_im[q];
        re[q] = er - odd_i;
        im[q] = ei + odd_r;
        re[p] = er + odd_i;
        im[p] = odd_r - ei;
    }
}

} // namespace

void Convolver::State::forward_passes(Level& level, float* spectrum)
{
    const int n = level.size;
    for (int half = n / 2; half >= 1; half /= 2)
        spectra->frequency_pass(spectrum, spectrum + n, twiddle_re.data() + half, twiddle_forward_im.data() + half,
                                half, n / (2 * half), half);
    unpack_pairs(level.split_re.data(), level.split_im.data(), spectrum, spectrum + n, 0, n / 2);
}

// The units in order, each with its due frame: cut where a unit would cost much more than
// unit_cost, and spread by their cumulative cost over the N - 64 frames after the block's end,
// so that a stream in small blocks shares the work among them too.
void Convolver::State::plan(Level& level) const
{
    std::vector<Unit> units;
    std::vector<long long> costs;
    const int m = level.size; // complex values
    // The window in pieces; the ring holds twice the largest window, so the later pieces are still
    // there when they run.
    const int piece = std::min(m, window_piece / 2);
    for (int first = 0; first < m; first += piece) {
        Unit unit{Unit::window};
        unit.first = first;
        unit.count = piece;
        units.push_back(unit);
        costs.push_back(2 * piece);
    }
    const auto add_passes = [&](Unit::Kind kind) {
        for (int i = 0; i < log2_of(m); ++i) {
            const int half = kind == Unit::forward ? m >> (i + 1) : 1 << i;
            const int groups = m / (2 * half);
            const long long butterflies = m / 2;
            int parts = static_cast<int>(std::max<long long>(1, butterflies * 10 / unit_cost));
            parts = 1 << log2_of(parts);
            if (half <= 2 || parts <= groups) {
                parts = std::min(parts, groups);
                for (int p = 0; p < parts; ++p) {
                    Unit unit{kind, half, groups / parts, half, 2 * half * (groups / parts) * p};
                    units.push_back(unit);
                    costs.push_back(butterflies * 10 / parts);
                }
            } else {
                const int pieces = parts / groups; // per group, each a stretch of its butterflies
                for (int g = 0; g < groups; ++g)
                    for (int p = 0; p < pieces; ++p) {
                        Unit unit{kind, half, 1, half / pieces, 2 * half * g + half / pieces * p};
                        units.push_back(unit);
                        costs.push_back(butterflies * 10 / parts);
                    }
            }
        }
    };
    const auto add_pairs = [&](Unit::Kind kind) {
        const long long cost = 24LL * (m / 2);
        int parts = static_cast<int>(std::min<long long>(m / 2, std::max<long long>(1, cost / unit_cost)));
        for (int p = 0; p < parts; ++p) {
            Unit unit{kind};
            unit.first = static_cast<int>(static_cast<long long>(m / 2) * p / parts);
            unit.count = static_cast<int>(static_cast<long long>(m / 2) * (p + 1) / parts) - unit.first;
            units.push_back(unit);
            costs.push_back(cost / parts);
        }
    };
    add_passes(Unit::forward);
    add_pairs(Unit::unpack);
    const long long product_cost = 8LL * m * level.partitions;
    int parts = static_cast<int>(std::min<long long>(m / 16, std::max<long long>(1, product_cost / unit_cost)));
    parts = 1 << log2_of(parts);
    if (parts > m / 16)
        parts /= 2;
    for (int p = 0; p < parts; ++p) {
        Unit unit{Unit::products};
        unit.first = m / parts * p;
        unit.count = m / parts;
        units.push_back(unit);
        costs.push_back(product_cost / parts);
    }
    add_pairs(Unit::pack);
    add_passes(Unit::inverse);
    units.push_back({Unit::output});
    costs.push_back(0); // a pointer

    long long total = 0;
    for (const long long cost : costs)
        total += cost;
    const long long span = level.span;
    long long before = 0;
    for (std::size_t u = 0; u < units.size(); ++u) {
        units[u].due = static_cast<int>((before + costs[u] / 2) * span / total);
        before += costs[u];
    }
    // The results replace the block being read (a pointer's change) once it has been read to its
    // end, when every other unit has run. (The window's pieces need no haste: see above.)
    units.back().due = static_cast<int>(span);
    level.units = std::move(units);
}

void Convolver::State::run_unit(Level& level, const Unit& unit)
{
    const int m = level.size;
    float* newest = level.inputs.data() + static_cast<std::size_t>(level.newest) * 2 * m;
    float* sum = level.sums[level.computing].data();
    switch (unit.kind) {
    case Unit::window: {
        // Of the last 2N input samples before the block's end, from the ring: the even ones as real
        // parts, the odd ones as imaginary parts.
        const std::int64_t start = level.block_end - level.fft;
        for (int i = unit.first; i < unit.first + unit.count; ++i) {
            newest[i] = history[static_cast<std::size_t>((start + 2 * i) & history_mask)];
            newest[m + i] = history[static_cast<std::size_t>((start + 2 * i + 1) & history_mask)];
        }
        break;
    }
    case Unit::unpack:
        unpack_pairs(level.split_re.data(), level.split_im.data(), newest, newest + m, unit.first, unit.count);
        break;
    case Unit::pack:
        pack_pairs(level.split_re.data(), level.split_im.data(), sum, sum + m, unit.first, unit.count);
        break;
    case Unit::forward:
    case Unit::inverse: {
        float* data = unit.kind == Unit::forward ? newest : sum;
        const int j = unit.offset % (2 * unit.half); // the first butterfly's index in its group
        const float* wi = unit.kind == Unit::forward ? twiddle_forward_im.data() : twiddle_inverse_im.data();
        (unit.kind == Unit::forward ? spectra->frequency_pass : spectra->time_pass)(
            data + unit.offset, data + m + unit.offset, twiddle_re.data() + unit.half + j, wi + unit.half + j,
            unit.half, unit.groups, unit.span);
        break;
    }
    case Unit::products:
        spectra->product_sum(level.x_terms.data(), level.h_terms.data(), level.partitions, m, unit.first, unit.count,
                             sum);
        if (unit.first == 0) { // slot 0 holds two real bins, 0 and N
            float dc = level.x_terms[0][0] * level.h_terms[0][0];
            float nyquist = level.x_terms[0][m] * level.h_terms[0][m];
            for (int p = 1; p < level.partitions; ++p) {
                dc = dc + level.x_terms[p][0] * level.h_terms[p][0];
                nyquist = nyquist + level.x_terms[p][m] * level.h_terms[p][m];
            }
            sum[0] = dc;
            sum[m] = nyquist;
        }
        break;
    case Unit::output:
        level.out = sum;
        break;
    }
}

// Runs the units of the current block due before `elapsed` + `frames` frames after its end.
void Convolver::State::run_due(Level& level, int elapsed, int frames)
{
    if (elapsed == 0) {                         // a block has just completed: its spectrum takes the oldest slot
        while (level.next < level.units.size()) // the last block's results, due now (the first level's)
            run_unit(level, level.units[level.next++]);
        level.newest = (level.newest + 1) % level.partitions;
        const std::size_t spectrum = 2 * static_cast<std::size_t>(level.size);
        for (int p = 0; p < level.partitions; ++p)
            level.x_terms[p] =
                level.inputs.data() +
                spectrum * static_cast<std::size_t>((level.newest - p + level.partitions) % level.partitions);
        level.next = 0;
        level.block_end = time;
        level.computing ^= 1;
    }
    while (level.next < level.units.size() && level.units[level.next].due < elapsed + frames)
        run_unit(level, level.units[level.next++]);
}

Convolver::Convolver(const float* ir, int ir_frames, int max_block) : state_(new State)
{
    if (ir_frames < 1)
        throw std::invalid_argument("An impulse response needs at least one frame");
    if (max_block < 1)
        throw std::invalid_argument("max_block (" + std::to_string(max_block) + ") must be positive");
    State& s = *state_;
    s.ir_frames = ir_frames;
    s.max_block = max_block;
    s.spectra = &kernels::active().spectra;
    s.direct_taps = std::min(ir_frames, direct_length);
    s.direct_kernel.assign(ir + 0, ir + s.direct_taps);
    std::reverse(s.direct_kernel.begin(), s.direct_kernel.end());
    s.recent.assign(direct_length - 1 + tick, 0.0f);
    s.step.assign(tick, 0.0f);

    int first_tap = direct_length;
    for (int size = tick; first_tap < ir_frames; size = std::min(4 * size, largest_block)) {
        State::Level level;
        level.size = size;
        level.fft = 2 * size;
        level.span = first_tap - size;
        const int remaining = ir_frames - first_tap;
        level.partitions = (remaining + size - 1) / size;
        if (size < largest_block) // up to the next level's first tap: twice its partition less a tick
            level.partitions = std::min(level.partitions, (8 * size - tick - first_tap) / size);
        s.levels.push_back(std::move(level));
        first_tap += s.levels.back().partitions * size;
    }

    const int largest_fft = s.levels.empty() ? 2 : s.levels.back().fft;
    s.twiddle_re.assign(largest_fft, 1.0f);
    s.twiddle_forward_im.assign(largest_fft, 0.0f);
    s.twiddle_inverse_im.assign(largest_fft, 0.0f);
    for (int half = 1; half < largest_fft; half *= 2)
        for (int j = 0; j < half; ++j) {
            const double angle = effects::pi * j / half;
            s.twiddle_re[half + j] = static_cast<float>(effects::cos_of(angle));
            s.twiddle_forward_im[half + j] = static_cast<float>(-effects::sin_of(angle));
            s.twiddle_inverse_im[half + j] = static_cast<float>(effects::sin_of(angle));
        }
    s.history.assign(2 * static_cast<std::size_t>(largest_fft), 0.0f);
    s.history_mask = 2 * largest_fft - 1;

    first_tap = direct_length;
    for (State::Level& level : s.levels) {
        const int m = level.size;
        const std::size_t spectrum = 2 * static_cast<std::size_t>(m);
        level.split_re.assign(m, 1.0f);
        level.split_im.assign(m, 0.0f);
        const int bits = log2_of(m);
        for (int q = 0; q < m; ++q) {
            int k = 0; // q's bits reversed
            for (int b = 0; b < bits; ++b)
                k |= ((q >> b) & 1) << (bits - 1 - b);
            const double angle = effects::pi * k / m;
            level.split_re[q] = static_cast<float>(effects::cos_of(angle));
            level.split_im[q] = static_cast<float>(-effects::sin_of(angle));
        }
        level.responses.assign(spectrum * level.partitions, 0.0f);
        level.inputs.assign(spectrum * level.partitions, 0.0f);
        for (std::vector<float>& sum : level.sums)
            sum.assign(spectrum, 0.0f);
        level.x_terms.assign(level.partitions, nullptr);
        level.h_terms.assign(level.partitions, nullptr);
        const float scale = 1.0f / static_cast<float>(m); // the inverse transform's, exact
        for (int p = 0; p < level.partitions; ++p) {
            float* response = level.responses.data() + spectrum * p;
            const int from = first_tap + p * level.size;
            const int to = std::min(ir_frames, from + level.size);
            for (int i = from; i < to; ++i) // even taps as real parts, odd ones as imaginary
                response[(i - from) / 2 + ((i - from) % 2) * m] = ir[i] * scale;
            s.forward_passes(level, response);
            level.h_terms[p] = response;
        }
        first_tap += level.partitions * level.size;
        s.plan(level);
    }
    reset();
}

Convolver::~Convolver() = default;
Convolver::Convolver(Convolver&&) noexcept = default;
Convolver& Convolver::operator=(Convolver&&) noexcept = default;

void Convolver::reset()
{
    State& s = *state_;
    std::fill(s.recent.begin(), s.recent.end(), 0.0f);
    std::fill(s.history.begin(), s.history.end(), 0.0f);
    for (State::Level& level : s.levels) {
        std::fill(level.inputs.begin(), level.inputs.end(), 0.0f);
        for (std::vector<float>& sum : level.sums)
            std::fill(sum.begin(), sum.end(), 0.0f);
        level.computing = 1;
        level.out = level.sums[1].data(); // zeros until the first block's results
        level.newest = 0;
        level.next = level.units.size();
    }
    s.time = 0;
}

void Convolver::process(const float* input, float* output, int frames)
{
    State& s = *state_;
    const kernels::Columns& columns = kernels::active().columns;
    int done = 0;
    while (done < frames) {
        const int phase = static_cast<int>(s.time % tick);
        const int n = std::min(frames - done, tick - phase);
        for (State::Level& level : s.levels)
            if (s.time >= level.size)
                s.run_due(level, static_cast<int>(s.time % level.size), n);
        std::copy(input + done, input + done + n, s.recent.begin() + (direct_length - 1));
        for (int i = 0; i < n; ++i)
            s.history[static_cast<std::size_t>((s.time + i) & s.history_mask)] = input[done + i];
        columns.dot_frames(s.direct_kernel.data(), s.recent.data() + (direct_length - s.direct_taps), s.direct_taps, n,
                           s.step.data());
        for (const State::Level& level : s.levels) {
            // Results j of the block: sample N + j of the inverse, value (N + j) / 2, even or odd.
            const int first = static_cast<int>((s.time + level.size - level.span) % level.size);
            const float* even = level.out + level.size / 2;
            const float* odd = even + level.size;
            for (int i = 0; i < n; ++i) {
                const int j = first + i;
                s.step[i] = s.step[i] + ((j & 1) ? odd : even)[j >> 1];
            }
        }
        std::copy(s.step.begin(), s.step.begin() + n, output + done);
        std::copy(s.recent.begin() + n, s.recent.begin() + n + (direct_length - 1), s.recent.begin());
        s.time += n;
        done += n;
    }
}

int Convolver::ir_frames() const
{
    return state_->ir_frames;
}

} // namespace ryk
