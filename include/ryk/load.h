// Turning a model file, or its parsed JSON document, into a model sized for blocks of load_block_size
// frames and warmed up; call reset() with the host's rate and block size before process(). Every
// failure raises an error carrying its message; neither function returns an empty model.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <ryk/dsp.h>
#include <ryk/log.h>

namespace ryk {

// Each starts the load of one file: its models' buffers and warm-up work are bounded together.
// Messages of the load, those of its nested models included, go to `log` (empty: the default sink).
std::unique_ptr<DSP> load_model(const std::string& path, const LogSink& log = {});
std::unique_ptr<DSP> load_model_from_json(const nlohmann::json& document, const LogSink& log = {});
// The document load_model(path) builds from, with the same errors: for a host that rebuilds the
// model later (a new stream wants a fresh instance) without reading the file again.
nlohmann::json read_model_document(const std::string& path);

} // namespace ryk
