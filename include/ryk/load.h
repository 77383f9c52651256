// Turning a model file, or its parsed document, into a model sized for blocks of load_block_size
// frames and warmed up; call reset() with the host's rate and block size before process(). Every
// failure raises an error carrying its message; neither load returns an empty model.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <ryk/document.h>
#include <ryk/dsp.h>
#include <ryk/log.h>

namespace ryk {

// Each starts the load of one file: its models' buffers and warm-up work are bounded together.
// Messages of the load, those of its nested models included, go to `log` (empty: the default sink).
std::unique_ptr<DSP> load_model(const std::string& path, const LogSink& log = {});
std::unique_ptr<DSP> load_model(const Document& document, const LogSink& log = {});
// The document load_model(path) builds from, with the same errors: for a host that rebuilds the
// model later (a new stream wants a fresh instance) without reading the file again. A file of more
// than 32 MiB is refused before it is parsed (a pipe or a device, once it has given that much).
// Text after the first complete JSON value is not examined.
Document read_model_document(const std::string& path);
// The document of a model's JSON text, by the same rules (and the same limit) as a file's.
Document parse_model_text(const std::string& text);

// A failed load as a program that names its model files reports it: "<path>: <reason>", the reason
// being the error's message without trailing newlines, or, for a file that is not JSON (the JSON
// library's parse_error), "not a model file (JSON expected): <where the parser stopped and why>".
std::string model_file_failure(const std::string& path, const std::exception& failure);

} // namespace ryk
