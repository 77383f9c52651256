"""The check a trainer makes: a plain WaveNet written in PyTorch from the same flat weight list, in
the documented order, agrees with the engine within 1e-5 of the peak. Skipped without torch."""
import json

import numpy as np
import pytest

import ryk
from conftest import noise, wavenet, wavenet_array

torch = pytest.importorskip("torch")
F = torch.nn.functional


class WeightList:
    def __init__(self, weights):
        self.weights = torch.tensor(weights, dtype=torch.float32)
        self.at = 0

    def take(self, *shape):
        count = int(np.prod(shape))
        taken = self.weights[self.at:self.at + count].reshape(shape)
        self.at += count
        return taken


def causal_conv(x, weight, bias=None, dilation=1):
    return F.conv1d(F.pad(x, ((weight.shape[2] - 1) * dilation, 0)), weight, bias, dilation=dilation)


def torch_wavenet(config, weights, x):
    """Each layer array: a 1x1 rechannel; per layer a dilated convolution plus the input mixin, tanh,
    added to the head sum and, through a 1x1, to the residual; then the head rechannel. The head
    scale is the last weight. Weights of a convolution are (out, in, taps), oldest tap first."""
    w = WeightList(weights)
    condition = x
    residual_in, head = x, None
    for array in config["layers"]:
        c, k = array["channels"], array["kernel_size"]
        h = array["head"]
        residual = causal_conv(residual_in, w.take(c, array["input_size"], 1))
        head_sum = torch.zeros_like(residual) if head is None else head
        for d in array["dilations"]:
            conv_w, conv_b = w.take(c, c, k), w.take(c)
            mixin = w.take(c, 1, 1)
            out_w, out_b = w.take(c, c, 1), w.take(c)
            z = torch.tanh(causal_conv(residual, conv_w, conv_b, d) + causal_conv(condition, mixin))
            head_sum = head_sum + z
            residual = residual + causal_conv(z, out_w, out_b)
        head_w = w.take(h["out_channels"], c, h["kernel_size"])
        head = causal_conv(head_sum, head_w, w.take(h["out_channels"]) if h["bias"] else None)
        residual_in = residual
    scale = w.take(1)
    assert w.at == len(weights)
    return head * scale


def test_plain_wavenet_agrees_with_torch():
    arrays = [wavenet_array(1, 8, 4, [1, 2, 4, 8, 16], head_bias=False),
              wavenet_array(8, 4, 1, [1, 2, 4, 8, 16], head_bias=True)]
    doc = wavenet(arrays, seed=11, scale=0.3)
    model = ryk.loads(json.dumps(doc))
    x = noise(4000, seed=12).astype(np.float32)
    ours = model.process(x)

    # The engine starts after silence: so does the torch model, given enough of it.
    lead = model.receptive_field
    padded = torch.from_numpy(np.concatenate([np.zeros(lead, np.float32), x]))[None, None, :]
    with torch.no_grad():
        theirs = torch_wavenet(doc["config"], doc["weights"], padded)[0, 0, lead:].numpy()
    peak = np.abs(theirs).max()
    assert peak > 0.01
    assert np.abs(ours - theirs).max() <= 1e-5 * peak
