"""Trained neural-network models of audio processors, run exactly as the ryk library runs them.

The extension module ryk._ryk does the work; this package adds the comparison with a training
framework's output. Everything public is typed (py.typed; the extension's stubs in _ryk.pyi).
"""
import os
from typing import Any, NamedTuple, Optional, Union

import numpy as np
import numpy.typing as npt

from ._ryk import (Model, ModelError, ModelFileNotFoundError, ModelWarning, RenderError, __version__, info, isa, load,
                   loads, render)

__all__ = ["Comparison", "Model", "ModelError", "ModelFileNotFoundError", "ModelWarning", "RenderError", "__version__", "compare", "info",
           "isa", "load", "loads", "render"]

for _public in (Model, ModelError, ModelFileNotFoundError, ModelWarning, RenderError):
    _public.__module__ = __name__  # ryk.Model, as users write it, and where pickle finds it


class Comparison(NamedTuple):
    """The engine's output against a reference: errors relative to the reference's peak, and the
    error-to-signal ratio (ESR) that training losses use."""
    max_error: float  # max |output - reference| / peak
    rms_error: float  # sqrt(mean (output - reference)^2) / peak
    esr: float  # sum (output - reference)^2 / sum reference^2
    peak: float  # max |reference|
    output: npt.NDArray[np.float32]  # what the engine gave


def _reference_array(reference: Any) -> npt.NDArray[np.float64]:
    if getattr(reference, "requires_grad", False):
        raise TypeError("the reference requires grad: pass reference.detach()")
    return np.asarray(reference, dtype=np.float64)


def compare(model: Union[Model, str, "os.PathLike[str]"], x: Any, reference: Any,
            sample_rate: Optional[float] = None, *, warm_up: bool = False, layout: str = "channels_first",
            dual_mono: bool = False) -> Comparison:
    """Runs x through the model from a new stream and measures the output against `reference`, the
    framework's output for the same x.

    model: a Model (reset here: a new stream) or the path of a model file. warm_up=False (the
    default) starts the model from its initial state, as a framework runs it from its first sample;
    warm_up=True from the state the programs' warm-up leaves (see Model.reset). x, sample_rate,
    layout and dual_mono as Model.process takes them. The reference may carry extra axes of length 1
    (a framework's batch and channel axes). ValueError when the shapes differ or the reference is
    silent.
    """
    if not isinstance(model, Model):
        model = load(model)
    model.reset(warm_up=warm_up)
    output = model.process(x, sample_rate, layout=layout, dual_mono=dual_mono)
    expected = _reference_array(reference)
    if expected.shape != output.shape:
        if np.squeeze(expected).shape != np.squeeze(output).shape:
            raise ValueError(f"the reference has shape {expected.shape}, the model's output {output.shape}")
        expected = expected.reshape(output.shape)
    peak = float(np.abs(expected).max()) if expected.size else 0.0
    if peak == 0.0:
        raise ValueError("the reference is silent: there is no peak to measure errors against")
    error = output.astype(np.float64) - expected
    return Comparison(max_error=float(np.abs(error).max()) / peak,
                      rms_error=float(np.sqrt(np.mean(error ** 2))) / peak,
                      esr=float(np.sum(error ** 2) / np.sum(expected ** 2)), peak=peak, output=output)
