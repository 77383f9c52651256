"""The check a trainer makes: a plain WaveNet and an LSTM written in PyTorch from the same flat weight
list, in the documented order, agree with the engine within 1e-5 of the peak, after silence and from
the initial state (warm_up=False); tensors as input; the README's example. Skipped without torch."""
import json
import os
import re

import numpy as np
import pytest

import ryk
from conftest import SOURCE, document, noise, seeded, wavenet, wavenet_array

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


PLAIN_WAVENET = wavenet([wavenet_array(1, 8, 4, [1, 2, 4, 8, 16], head_bias=False),
                         wavenet_array(8, 4, 1, [1, 2, 4, 8, 16], head_bias=True)], seed=11, scale=0.3)


def test_plain_wavenet_agrees_with_torch():
    doc = PLAIN_WAVENET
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


def test_wavenet_from_its_initial_state_agrees_with_torch():
    """Without the warm-up every history holds zeros: torch's causal padding, from the first sample."""
    x = noise(2000, seed=13).astype(np.float32)
    with torch.no_grad():
        theirs = torch_wavenet(PLAIN_WAVENET["config"], PLAIN_WAVENET["weights"],
                               torch.from_numpy(x)[None, None, :])[0, 0].numpy()
    result = ryk.compare(ryk.loads(json.dumps(PLAIN_WAVENET)), x, theirs)
    assert result.peak > 0.01 and result.max_error <= 1e-5
    assert ryk.compare(ryk.loads(json.dumps(PLAIN_WAVENET)), x, theirs, warm_up=True).max_error > 1e-3


def lstm_document(layers, hidden, seed):
    count = 0
    for layer in range(layers):
        inputs = 1 if layer == 0 else hidden
        count += 4 * hidden * (inputs + hidden) + 4 * hidden + 2 * hidden
    count += hidden + 1
    config = {"num_layers": layers, "input_size": 1, "hidden_size": hidden}
    return document("LSTM", config, seeded(count, seed, scale=0.6))


def torch_lstm(doc):
    """torch.nn.LSTM and a dense head set from the file: per layer [W_ih | W_hh] row by row (gates
    input, forget, cell, output, torch's order), one bias (put in bias_ih, bias_hh zero), the initial
    hidden and cell states; then the head."""
    config = doc["config"]
    layers, hidden = config["num_layers"], config["hidden_size"]
    w = WeightList(doc["weights"])
    lstm = torch.nn.LSTM(config["input_size"], hidden, num_layers=layers, batch_first=True)
    h0, c0 = torch.zeros(layers, 1, hidden), torch.zeros(layers, 1, hidden)
    with torch.no_grad():
        for layer in range(layers):
            inputs = config["input_size"] if layer == 0 else hidden
            both = w.take(4 * hidden, inputs + hidden)
            getattr(lstm, f"weight_ih_l{layer}").copy_(both[:, :inputs])
            getattr(lstm, f"weight_hh_l{layer}").copy_(both[:, inputs:])
            getattr(lstm, f"bias_ih_l{layer}").copy_(w.take(4 * hidden))
            getattr(lstm, f"bias_hh_l{layer}").zero_()
            h0[layer, 0], c0[layer, 0] = w.take(hidden), w.take(hidden)
        head = torch.nn.Linear(hidden, 1)
        head.weight.copy_(w.take(1, hidden))
        head.bias.copy_(w.take(1))
    assert w.at == len(doc["weights"])
    return lambda x: head(lstm(x.reshape(1, -1, 1), (h0, c0))[0])[0, :, 0]


def test_lstm_from_its_trained_initial_states_agrees_with_torch():
    doc = lstm_document(layers=2, hidden=6, seed=14)
    run_torch = torch_lstm(doc)
    x = torch.from_numpy(noise(3000, seed=15).astype(np.float32))
    with torch.no_grad():
        theirs = run_torch(x)
    model = ryk.loads(json.dumps(doc))
    result = ryk.compare(model, x, theirs)
    assert result.peak > 0.01 and result.max_error <= 1e-5 and result.esr < 1e-10
    # After the warm-up the states are elsewhere: the reason for warm_up=False.
    assert ryk.compare(model, x, theirs, warm_up=True).max_error > 1e-3


def test_tensors_as_input():
    model = ryk.loads(json.dumps(PLAIN_WAVENET))
    x = noise(500, seed=16)

    def fresh(value, **options):
        model.reset()
        return model.process(value, **options)

    expected = fresh(x.astype(np.float32))

    class DLPackOnly:
        def __init__(self, tensor):
            self.tensor = tensor

        def __dlpack__(self, stream=None):
            return self.tensor.__dlpack__()

        def __dlpack_device__(self):
            return self.tensor.__dlpack_device__()

    for value in (torch.from_numpy(x), torch.from_numpy(x).float(), DLPackOnly(torch.from_numpy(x).float()),
                  torch.from_numpy(x[None, :]).float()[0]):
        assert np.array_equal(fresh(value), expected)
    assert np.array_equal(fresh(torch.from_numpy(x).float()[:, None], layout="frames_first"), expected[:, None])
    trained = torch.from_numpy(x).float().requires_grad_()
    with pytest.raises(TypeError, match=r"^this tensor requires grad: pass x\.detach\(\)"):
        model.process(trained)
    assert np.array_equal(fresh(trained.detach()), expected)
    with pytest.raises(TypeError, match=r"^the reference requires grad: pass reference\.detach\(\)$"):
        ryk.compare(model, x, trained)


def test_the_readme_example(tmp_path, monkeypatch):
    """The trainer's steps 2 and 3 as the README gives them (step 1 is the package test's)."""
    readme = open(os.path.join(SOURCE, "README.md")).read()
    section = readme[readme.index("## Python\n"):readme.index("## The model file\n")]
    example = re.findall(r"```python\n(.*?)```", section, re.S)[0]
    monkeypatch.chdir(tmp_path)
    exec(compile(example, "README.md", "exec"), {})
