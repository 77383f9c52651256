// Everything an embedder needs: the streaming interface and the size interface, loading a model
// file into a document or a model, a loaded model's description, where the library's messages go,
// and the instruction-set level its kernels run at. Nothing here includes the library's private
// headers, its JSON parser or Eigen.
#pragma once

#include <ryk/describe.h>
#include <ryk/document.h>
#include <ryk/dsp.h>
#include <ryk/float_stream.h>
#include <ryk/isa.h>
#include <ryk/load.h>
#include <ryk/log.h>
#include <ryk/loudness.h>
#include <ryk/version.h>
