// A model's description document: what a host or a tool needs to know of a loaded model without
// running it. Key names are stable and snake_case; the README gives the schema.
#pragma once

#include <ryk/document.h>
#include <ryk/dsp.h>

namespace ryk {

// Describes the model as it stands now: its active form, the conditioning model and submodels it
// holds, and, for a model with sizes, the form and cost of every size. describe(model).text() is the
// JSON text `ryk info --json` prints (there indented).
Document describe(const DSP& model);

} // namespace ryk
