// One selection of the instruction-set level, made before main(): the widest level this CPU runs
// whose vector math passes a start-up self-check bit for bit against the library's own scalar
// functions (which guards against a miscompiled or misemulated level); or the level RYK_ISA names.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/kernels/glibc_math.h"
#include "runtime/kernels/select.h"

#define ALWAYS_INLINE __attribute__((always_inline)) inline

namespace ryk {
namespace kernels {
namespace {

#include "runtime/kernels/exact_math.h"

float from_bits(std::uint32_t bits)
{
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

std::uint32_t to_bits(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Both signs of: the edges of every branch of tanhf, of the expm1f it calls and of expf, with their
// neighbours; zeros, subnormals, infinities and NaNs with payloads; the two inputs where the plain
// and the FMA build of expf differ; and pseudo-random values.
std::vector<float> self_check_inputs()
{
    std::vector<std::uint32_t> centres = {
        0x00000000,
        0x00000001,
        0x00400000,
        0x007fffff,
        0x00800000,
        0x7f7fffff,
        0x7f800000,
        0x7f800001,
        0x7fbfffff,
        0x7fc00000,
        0x7fc12345,
        0x7fffffff,
        0x24000000,
        0x3f800000,
        0x41b00000, // tanhf
        0x32800000,
        0x3e317218,
        0x3f051592,
        0x4115b844, // expm1f thresholds at tanhf's 2|x|
        0x42b00000,
        to_bits(0x1.62e42ep6f),
        to_bits(0x1.9fe368p6f),
        to_bits(0x1.9d1d9ep6f), // expf
        0x4202422f,
        0x427c65d9, // plain and FMA expf differ
    };
    // tanhf's expm1f(2|x|) changes its reduction integer k where 2|x| / ln2 + 0.5 crosses k.
    for (int k = 1; k <= 64; ++k)
        centres.push_back(to_bits(static_cast<float>((k - 0.5) * 0.6931471805599453 / 2)));

    std::vector<float> inputs;
    for (const std::uint32_t centre : centres)
        for (std::uint32_t offset = 0; offset < 17; ++offset)
            for (const std::uint32_t sign : {0u, 0x80000000u})
                inputs.push_back(from_bits(((centre + offset - 8) & 0x7fffffffu) | sign));
    // Stretches inside tanhf's common ranges, so that whole vectors take their shortcuts.
    for (int i = 0; i < 1024; ++i)
        inputs.push_back(static_cast<float>(i - 512) * (7.49f / 512.0f) + 0x1p-20f);
    for (int i = 0; i < 256; ++i)
        inputs.push_back(static_cast<float>(i - 128) * (0.999f / 128.0f) + 0x1p-20f);
    for (int i = 0; i < 256; ++i)
        inputs.push_back(static_cast<float>(i - 128) * 0.1f + (i % 2 == 0 ? 9.5f : -9.5f));
    std::uint32_t state = 0x2545f491u;
    for (int i = 0; i < 2048; ++i) {
        state ^= state << 13; // xorshift32
        state ^= state >> 17;
        state ^= state << 5;
        inputs.push_back(from_bits(state));
        inputs.push_back(static_cast<float>(static_cast<std::int32_t>(state)) * 0x1p-26f); // within +-32
    }
    return inputs;
}

// Equal bits; for SiLU two NaNs also count as equal: its NaN comes from multiplying two NaNs, and
// which payload survives depends on the operand order the compiler picked for the scalar formula.
bool same_results(const std::vector<float>& a, const std::vector<float>& b, bool any_nan)
{
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_bits(a[i]) != to_bits(b[i]) && !(any_nan && std::isnan(a[i]) && std::isnan(b[i])))
            return false;
    return true;
}

// What every level's vector math must reproduce.
template <bool Fused> constexpr VectorMath scalar_math()
{
    return {map_scalar<tanhf_scalar>, map_scalar<sigmoid_scalar<Fused>>, map_scalar<silu_scalar<Fused>>,
            lstm_cell_scalar<Fused>, map_scalar<tanhf_scalar>};
}

bool agrees_with_scalar(const VectorMath& math, bool fused)
{
    const VectorMath reference = fused ? scalar_math<true>() : scalar_math<false>();
    const std::vector<float> inputs = self_check_inputs();
    const int count = static_cast<int>(inputs.size());
    std::vector<float> expected(inputs.size());
    std::vector<float> got(inputs.size());
    using Function = void (*VectorMath::*)(const float*, float*, int);
    const struct {
        Function function;
        bool any_nan;
    } checks[] = {{&VectorMath::tanh, false},
                  {&VectorMath::sigmoid, false},
                  {&VectorMath::silu, true},
                  {&VectorMath::tanh_general, false}};
    for (const auto& check : checks) {
        (reference.*check.function)(inputs.data(), expected.data(), count);
        (math.*check.function)(inputs.data(), got.data(), count);
        if (!same_results(expected, got, check.any_nan))
            return false;
    }
    // The LSTM cell: the inputs as gates, the cell state from their reversal. A NaN product's payload
    // depends on the operand order, so any NaN matches any NaN.
    const int units = count / 4;
    std::vector<float> expected_cell(inputs.rbegin(), inputs.rbegin() + units), got_cell(expected_cell);
    std::vector<float> expected_hidden(units), got_hidden(units);
    reference.lstm_cell(inputs.data(), expected_cell.data(), expected_hidden.data(), units);
    math.lstm_cell(inputs.data(), got_cell.data(), got_hidden.data(), units);
    return same_results(expected_cell, got_cell, true) && same_results(expected_hidden, got_hidden, true);
}

int index_of(IsaLevel level)
{
    return static_cast<int>(level);
}

#if defined(__x86_64__)
constexpr IsaLevel lowest = IsaLevel::BASELINE;
const Table& lowest_table = baseline::table;
#else
constexpr IsaLevel lowest = IsaLevel::PORTABLE;
const Table& lowest_table = portable::table;
#endif

struct Selection {
    bool usable[isa_level_count] = {};
    Table tables[isa_level_count] = {lowest_table, lowest_table, lowest_table,
                                     lowest_table, lowest_table, lowest_table};
    IsaLevel active = lowest;
};

Selection select_level()
{
    Selection selection;
    selection.usable[index_of(lowest)] = true;
    struct Candidate {
        IsaLevel level;
        bool cpu_ok;
        const Table& table;
    };
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const bool avx512 = avx2_fma && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    const Candidate candidates[] = {{IsaLevel::BASELINE, true, baseline::table},
                                    {IsaLevel::AVX2, avx2_fma, avx2::table},
                                    {IsaLevel::AVX512, avx512, avx512::table}};
#elif defined(__aarch64__)
    const Candidate candidates[] = {{IsaLevel::PORTABLE, true, portable::table}, {IsaLevel::NEON, true, neon::table}};
#elif defined(__wasm__)
    // A runtime without SIMD refuses the whole module, so one that runs this code has SIMD128.
    const Candidate candidates[] = {{IsaLevel::PORTABLE, true, portable::table},
                                    {IsaLevel::SIMD128, true, simd128::table}};
#else
    const Candidate candidates[] = {{IsaLevel::PORTABLE, true, portable::table}};
#endif
    for (const Candidate& candidate : candidates) {
        if (!candidate.cpu_ok)
            continue;
        Table table = candidate.table;
        if (!agrees_with_scalar(table.math, table.fused_expf)) {
            if (candidate.level != lowest)
                continue;
            // The narrowest level stays usable, with its math element by element.
            table.math = table.fused_expf ? scalar_math<true>() : scalar_math<false>();
        }
        selection.usable[index_of(candidate.level)] = true;
        selection.tables[index_of(candidate.level)] = table;
    }
    std::string message;
    selection.active = choose_isa_level(std::getenv("RYK_ISA"), selection.usable, message);
    if (!message.empty())
        std::fprintf(stderr, "%s\n", message.c_str());
    return selection;
}

const Selection& selection()
{
    static const Selection chosen = select_level();
    return chosen;
}

// Decided before main(), so that no model's first block pays for (or allocates in) the self-check.
[[maybe_unused]] const bool selected_at_start = (selection(), true);

} // namespace

const Table& active()
{
    const Selection& chosen = selection();
    return chosen.tables[index_of(chosen.active)];
}

const VectorMath& active_math()
{
    return active().math;
}

const Table& table_of(IsaLevel level)
{
    if (!isa_level_usable(level))
        throw std::invalid_argument(std::string("Instruction-set level is not usable here: ") + isa_level_name(level));
    return selection().tables[index_of(level)];
}

const VectorMath& math_of(IsaLevel level)
{
    return table_of(level).math;
}

} // namespace kernels

IsaLevel isa_level()
{
    return kernels::selection().active;
}

const char* isa_level_name(IsaLevel level)
{
    switch (level) {
    case IsaLevel::BASELINE:
        return "baseline";
    case IsaLevel::AVX2:
        return "avx2";
    case IsaLevel::AVX512:
        return "avx512";
    case IsaLevel::PORTABLE:
        return "portable";
    case IsaLevel::NEON:
        return "neon";
    case IsaLevel::SIMD128:
        return "simd128";
    }
    return "unknown";
}

bool isa_level_usable(IsaLevel level)
{
    const int i = kernels::index_of(level);
    return i >= 0 && i < isa_level_count && kernels::selection().usable[i];
}

IsaLevel lowest_isa_level()
{
    return kernels::lowest;
}

IsaLevel choose_isa_level(const char* requested, const bool (&usable)[isa_level_count], std::string& message)
{
    message.clear();
    IsaLevel widest = kernels::lowest;
    for (int i = 0; i < isa_level_count; ++i)
        if (usable[i])
            widest = static_cast<IsaLevel>(i);
    if (!requested || !*requested)
        return widest;
    for (int i = 0; i < isa_level_count; ++i) {
        const auto level = static_cast<IsaLevel>(i);
        if (std::strcmp(requested, isa_level_name(level)) != 0)
            continue;
        if (usable[i])
            return level;
        message =
            std::string("RYK_ISA=") + requested + ": this CPU cannot run that level; using " + isa_level_name(widest);
        return widest;
    }
#if defined(__x86_64__)
    const char* known = "baseline, avx2 or avx512";
#elif defined(__aarch64__)
    const char* known = "portable or neon";
#elif defined(__wasm__)
    const char* known = "portable or simd128";
#else
    const char* known = "portable";
#endif
    message = std::string("RYK_ISA=") + requested + ": unknown level (" + known + "); using " + isa_level_name(widest);
    return widest;
}

} // namespace ryk
