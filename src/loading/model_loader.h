// The loader's inner steps, for the architectures that hold models and for tests: building a model
// from its parts, and loading a description nested inside the load that is running.
// Every failure raises an error carrying its message; no function here returns an empty model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <ryk/dsp.h>
#include <ryk/load.h>
#include <ryk/log.h>

#include "runtime/footprint.h"

namespace ryk {

struct ModelData {
    std::string version;
    std::string architecture;
    nlohmann::json config;
    nlohmann::json metadata; // null when absent
    std::vector<float> weights;
    double expected_sample_rate = -1.0; // -1 when the file gives none
};

// load_model(document) for the document's JSON value, which tests and fuzz targets build themselves.
std::unique_ptr<DSP> load_model_from_json(const nlohmann::json& document, const LogSink& log = {});
// Like load_model_from_json, for a document already split into its parts.
std::unique_ptr<DSP> build_model(ModelData data, const LogSink& log = {});

// For architectures that hold models: builds the description at `where` (such as
// "submodels[2].model" or "condition_dsp") inside the load that is running on this thread, whose
// bounds, error messages and log sink it shares; outside any load, it starts one of its own that
// logs to `log`.
std::unique_ptr<DSP> load_nested_model(const nlohmann::json& document, const std::string& where,
                                       const LogSink& log = {});
// The sink of the load running on this thread (empty outside any load), for a model that loads
// nested descriptions again later.
LogSink current_log_sink();

// For every architecture, once its shape passed every check of its construction and before it
// sizes anything: refuses the footprint (warm-up scratch included) when, with what the models built
// so far in the load running on this thread hold, it would pass the file's limits, and else adds it
// to them. Outside any load it checks nothing: the limits are the file's.
void check_footprint(const DSP& model, const Footprint& footprint);

// While one exists on a thread, check_footprint() checks nothing: for a model that builds another
// directly and counts that one's footprint as its own.
class FootprintOfOwner {
  public:
    FootprintOfOwner();
    ~FootprintOfOwner();
    FootprintOfOwner(const FootprintOfOwner&) = delete;
    FootprintOfOwner& operator=(const FootprintOfOwner&) = delete;

  private:
    bool outer; // whether one already existed on this thread
};

// For models with grouped convolutions, before they size them: refuses `zeros` (the footprint's zeros
// of the model being built) when, with what the models built so far in the load running on this
// thread hold, they would pass limits::max_history_floats. Outside any load they count alone.
void check_grouped_weight_zeros(long long zeros);

} // namespace ryk
