// The portable level, for every processor but x86-64: the library's scalar tanhf and expf element by
// element and the products over single rows, every multiply-add fused (in hardware where the
// processor has it, else by the C library's fmaf), so that the bits equal those of x86-64's FMA
// levels. Plain C++ and builtins only.
#include <cstdint>

#include "runtime/kernels/glibc_math.h"
#include "runtime/kernels/kernels.h"

#define ALWAYS_INLINE __attribute__((always_inline)) inline

namespace ryk::kernels::portable {
namespace {

#include "runtime/kernels/exact_math.h"

#include "runtime/kernels/row_products.h"
#include "runtime/kernels/elementwise.h"
#include "runtime/kernels/columns.h"
#include "runtime/kernels/fourier.h"

} // namespace

const Table table = {{map_scalar<tanhf_scalar>, map_scalar<sigmoid_scalar<true>>, map_scalar<silu_scalar<true>>,
                      lstm_cell_scalar<true>, map_scalar<tanhf_scalar>},
                     true,
                     row_products<ScalarRows, ScalarRows, ScalarRows>(Products{}),
                     lstm_gates<ScalarRows>,
                     lstm_head<ScalarRows>,
                     {map_fast_tanh, map_softsign, modulate, copy_columns, gate_columns, blend_columns},
                     columns<ScalarRows, ScalarRows>(),
                     spectra<ScalarRows>()};

} // namespace ryk::kernels::portable
