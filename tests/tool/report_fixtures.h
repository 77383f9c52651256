// What the tests of `ryk info`, `ryk bench` and `ryk plot` share: running the built tool, and small
// model files of every shape the description has (nested models, sizes, recurrence, metadata).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program_run.h"

namespace ryk::test {

ProgramResult run_ryk(const std::vector<std::string>& args);

// The model file the repository bundles (a WaveNet).
std::string example_model();

// `document` written to a fresh file named after `name`; returns its path.
std::string model_file(const std::string& name, const nlohmann::json& document);

// Linear models with one tap and no bias act as gains.
nlohmann::json gain_model(float gain);
nlohmann::json lstm_model();
// A WaveNet whose single layer array can run with 1, 2 or 4 channels, with a Linear conditioning model.
nlohmann::json slimmable_wavenet_model();
// Two submodels, for sizes up to 0.5 and up to 1, with both calibration levels and a loudness.
nlohmann::json container_model();

} // namespace ryk::test
