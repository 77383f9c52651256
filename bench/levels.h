// The benchmarks at every instruction-set level, for one table of model x level. The level is
// chosen once, before main, so each level runs in child processes of this program started with
// RYK_ISA set; each child measures the float32 peak around every model as a lone run does.
#pragma once

namespace ryk::bench {

// The option that asks for the table; run_per_level gets the arguments without it.
constexpr const char* per_level_option = "--levels";
// --rounds=N: how many times each level runs, alternated with the others (each cell its fastest).
constexpr const char* rounds_option = "--rounds=";
constexpr int default_rounds = 5;

// Runs the model and load benchmarks (those `args` select, else every LSTM, ConvNet, WaveNet and
// Load one) at every usable level and prints the tables; returns the exit status.
int run_per_level(const char* program, int argc, char** args);

} // namespace ryk::bench
