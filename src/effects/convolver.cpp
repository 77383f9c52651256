// Zero-latency partitioned convolution. Taps [0, 64) are computed directly; the rest go to levels of
// growing block size N = 64, 256, 1024, ... (at most 65536), each a uniform partitioned overlap-save
// convolution with FFTs of 2N. A level's work for a block is cut into units and spread over the
// N - 64 frames after the block completes (the stream's frames, whatever its blocks); its result is
// needed only from then on, because the level's first tap lies at 2N - 64. Spectra stay in the bit-reversed order
// the forward transform (decimation in frequency) leaves, which the inverse one (decimation in time)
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

constexpr int tick = 64;               // the step of the schedule, and the direct part's length
constexpr int largest_block = 65536;   // the largest level's block: fewer partitions for the longest responses
constexpr int blocks_per_level = 6;    // a level of N covers [2N - 64, 8N - 64): the next one starts there
constexpr long long unit_cost = 20480; // about 2048 butterflies: the size work is cut into
constexpr int window_piece = 4096;     // the samples of a window taken at once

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
        enum Kind { window, forward, products, inverse, output } kind;
        int half = 0, groups = 0, span = 0, offset = 0; // passes: where and how much
        int first = 0, count = 0;                       // products
        int due = 0;                                    // the frames after the block's end by which it runs
    };
    struct Level {
        int size = 0, fft = 0, partitions = 0;
        std::vector<float> responses; // partitions spectra of 2 * fft floats, scaled by 1 / fft
        std::vector<float> inputs;    // the last partitions blocks' spectra, a ring
        // Two product sums, transformed back in place: one being computed, the other's second half
        // the block of results being read (out).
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

void Convolver::State::forward_passes(Level& level, float* spectrum)
{
    for (int half = level.fft / 2; half >= 1; half /= 2)
        spectra->frequency_pass(spectrum, spectrum + level.fft, twiddle_re.data() + half,
                                twiddle_forward_im.data() + half, half, level.fft / (2 * half), half);
}

// The units in order, each with its due frame: cut where a unit would cost much more than
// unit_cost, and spread by their cumulative cost over the N - 64 frames after the block's end,
// so that a stream in small blocks shares the work among them too.
void Convolver::State::plan(Level& level) const
{
    std::vector<Unit> units;
    std::vector<long long> costs;
    const int m = level.fft;
    // The window in pieces; the ring holds twice the largest window, so the later pieces are still
    // there when they run.
    const int piece = std::min(m, window_piece);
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
    add_passes(Unit::forward);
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
    add_passes(Unit::inverse);
    units.push_back({Unit::output});
    costs.push_back(0); // a pointer

    long long total = 0;
    for (const long long cost : costs)
        total += cost;
    const long long span = level.size - tick; // 0 for the first level: all at once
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
    const int m = level.fft;
    float* newest = level.inputs.data() + static_cast<std::size_t>(level.newest) * 2 * m;
    switch (unit.kind) {
    case Unit::window: {
        // Of the last 2N input samples before the block's end, from the ring, as the real parts; no
        // imaginary parts.
        const std::int64_t start = level.block_end - m;
        for (int i = unit.first; i < unit.first + unit.count; ++i)
            newest[i] = history[static_cast<std::size_t>((start + i) & history_mask)];
        std::fill(newest + m + unit.first, newest + m + unit.first + unit.count, 0.0f);
        break;
    }
    case Unit::forward:
    case Unit::inverse: {
        float* data = unit.kind == Unit::forward ? newest : level.sums[level.computing].data();
        const int j = unit.offset % (2 * unit.half); // the first butterfly's index in its group
        const float* wi = unit.kind == Unit::forward ? twiddle_forward_im.data() : twiddle_inverse_im.data();
        (unit.kind == Unit::forward ? spectra->frequency_pass : spectra->time_pass)(
            data + unit.offset, data + m + unit.offset, twiddle_re.data() + unit.half + j, wi + unit.half + j,
            unit.half, unit.groups, unit.span);
        break;
    }
    case Unit::products:
        spectra->product_sum(level.x_terms.data(), level.h_terms.data(), level.partitions, m, unit.first, unit.count,
                             level.sums[level.computing].data());
        break;
    case Unit::output:
        level.out = level.sums[level.computing].data() + level.size;
        break;
    }
}

// Runs the units of the current block due before `elapsed` + `frames` frames after its end.
void Convolver::State::run_due(Level& level, int elapsed, int frames)
{
    if (elapsed == 0) { // a block has just completed: its spectrum takes the oldest slot
        level.newest = (level.newest + 1) % level.partitions;
        const std::size_t spectrum = 2 * static_cast<std::size_t>(level.fft);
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
    s.direct_taps = std::min(ir_frames, tick);
    s.direct_kernel.assign(ir + 0, ir + s.direct_taps);
    std::reverse(s.direct_kernel.begin(), s.direct_kernel.end());
    s.recent.assign(2 * tick - 1, 0.0f);
    s.step.assign(tick, 0.0f);

    int first_tap = tick;
    for (int size = tick; first_tap < ir_frames; size = std::min(4 * size, largest_block)) {
        State::Level level;
        level.size = size;
        level.fft = 2 * size;
        const int remaining = ir_frames - first_tap;
        level.partitions = (remaining + size - 1) / size;
        if (size < largest_block)
            level.partitions = std::min(level.partitions, blocks_per_level);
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

    first_tap = tick;
    for (State::Level& level : s.levels) {
        const int m = level.fft;
        const std::size_t spectrum = 2 * static_cast<std::size_t>(m);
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
            for (int i = from; i < to; ++i)
                response[i - from] = ir[i] * scale;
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
        level.out = level.sums[1].data() + level.size; // zeros until the first block's results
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
        std::copy(input + done, input + done + n, s.recent.begin() + (tick - 1));
        for (int i = 0; i < n; ++i)
            s.history[static_cast<std::size_t>((s.time + i) & s.history_mask)] = input[done + i];
        columns.dot_frames(s.direct_kernel.data(), s.recent.data() + (tick - s.direct_taps), s.direct_taps, n,
                           s.step.data());
        for (const State::Level& level : s.levels) {
            const float* out = level.out + (s.time + tick) % level.size;
            for (int i = 0; i < n; ++i)
                s.step[i] = s.step[i] + out[i];
        }
        std::copy(s.step.begin(), s.step.begin() + n, output + done);
        std::copy(s.recent.begin() + n, s.recent.begin() + n + (tick - 1), s.recent.begin());
        s.time += n;
        done += n;
    }
}

int Convolver::ir_frames() const
{
    return state_->ir_frames;
}

} // namespace ryk
