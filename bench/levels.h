// The benchmarks once per instruction-set level, for one table of model x level. The level is
// chosen once, before main, so each level runs in a child process of this program started with
// RYK_ISA set; each child measures the float32 peak around every model as a lone run does.
#pragma once

namespace ryk::bench {

// The option that asks for the table; run_per_level gets the arguments without it.
constexpr const char* per_level_option = "--levels";

// Runs the model benchmarks (those `args` select, else every LSTM, ConvNet and WaveNet) at every
// usable level and prints the table; returns the exit status.
int run_per_level(const char* program, int argc, char** args);

} // namespace ryk::bench
