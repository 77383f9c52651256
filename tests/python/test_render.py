"""ryk.render against the render and render-slim programs: the same output bits for the same
samples, and render's own message wherever render refuses; Model.process at other rates against
the companion tool's render."""
import os
import wave

import numpy as np
import pytest

import ryk
from conftest import (ARCHITECTURES, EXAMPLE_INPUT, EXAMPLE_MODEL, SLIMMABLE, linear, noise, read_float_wav,
                      read_wav_data, run, write_float_wav)


def bits(samples):
    return np.asarray(samples, dtype=np.float32).view(np.uint32)


def test_bundled_example_equals_render(tmp_path):
    with wave.open(EXAMPLE_INPUT) as f:
        rate = f.getframerate()
        pcm = np.frombuffer(f.readframes(f.getnframes()), dtype="<i2")
    status, _ = run("RYK_RENDER", EXAMPLE_MODEL, EXAMPLE_INPUT, tmp_path / "out.wav")
    assert status == 0
    ours = ryk.render(EXAMPLE_MODEL, pcm / 32768.0, rate)  # the reader's scaling, exact in float32
    assert ours.dtype == np.float32 and ours.shape == pcm.shape
    assert np.array_equal(bits(ours), bits(read_float_wav(tmp_path / "out.wav")))


@pytest.mark.parametrize("name", ARCHITECTURES)
def test_every_architecture_equals_render(name, model_file, tmp_path):
    path = model_file(name)
    x = noise(1000)  # float64: both sides round it to float32 first
    status, _ = run("RYK_RENDER", path, write_float_wav(tmp_path / "in.wav", x, 48000), tmp_path / "out.wav")
    assert status == 0
    assert np.array_equal(bits(ryk.render(path, x, 48000)), bits(read_float_wav(tmp_path / "out.wav")))


@pytest.mark.parametrize("name", SLIMMABLE)
@pytest.mark.parametrize("size", [0.0, 0.4, 0.5, 1.0])
def test_sizes_equal_render_slim(name, size, model_file, tmp_path):
    path = model_file(name)
    x = noise(300)
    status, _ = run("RYK_RENDER_SLIM", "--size", size, path, write_float_wav(tmp_path / "in.wav", x, 48000),
                    tmp_path / "out.wav")
    assert status == 0
    expected = bits(read_float_wav(tmp_path / "out.wav"))
    assert np.array_equal(bits(ryk.render(path, x, 48000, size=size)), expected)
    # The model at that size: its raw output, scaled as render scales it, is the same file.
    model = ryk.load(path)
    model.process(noise(50, seed=9))  # a size starts a new stream, whatever came before
    model.set_size(size)
    assert np.array_equal(bits(model.process(x)), expected)  # these fixtures have no loudness


def non_finite_at(index, frames=100):
    x = noise(frames)
    x[index] = np.nan
    return x


# (model document or None for a missing file, samples, rate, size): render refuses each.
REFUSALS = {
    "rate": (linear(), noise(10), 44100, None),
    "non-finite input": (linear(), non_finite_at(70), 48000, None),
    "two inputs": (linear(in_channels=2), noise(10), 48000, None),
    "no sizes": (linear(), noise(10), 48000, 0.5),
    "non-finite output": (linear(taps=1, bias=False) | {"weights": [3e38]}, np.full(3, 2.0), 48000, None),
    "missing file": (None, noise(10), 48000, None),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_refusals_carry_render_messages(case, model_file, tmp_path):
    doc, x, rate, size = REFUSALS[case]
    path = model_file(doc) if doc is not None else str(tmp_path / "absent.ryk")
    wav = write_float_wav(tmp_path / "in.wav", x, rate)
    if size is None:
        status, lines = run("RYK_RENDER", path, wav, tmp_path / "out.wav")
    else:
        status, lines = run("RYK_RENDER_SLIM", "--size", size, path, wav, tmp_path / "out.wav")
    assert status == 1
    with pytest.raises(ryk.RenderError) as raised:
        ryk.render(path, x, rate, size=size)
    assert str(raised.value) == lines[-1]
    if doc is None:  # render reports the load's message first: here the cause
        assert isinstance(raised.value.__cause__, ryk.ModelError)
        assert str(raised.value.__cause__).rstrip("\n") == lines[-2]


@pytest.mark.skipif("RYK_TOOL" not in os.environ, reason="the companion tool is not built")
@pytest.mark.parametrize("name, rate", [("WaveNet", 44100), ("LSTM", 44100), ("ConvNet", 96000)])
def test_other_rates_equal_the_tool(name, rate, model_file, tmp_path):
    """Model.process at another rate resamples as `ryk render` does: the same bits for a whole
    signal in one call, and for a stereo file through a mono model run as dual mono. Longer than
    the tool reads at a time, so that its pieces are not the module's."""
    path = model_file(name)
    x = noise(20000, seed=5)
    stereo = np.stack([x, noise(20000, seed=6)], axis=1)  # (frames, channels), as in the file
    for signal in (x, stereo):
        wav = write_float_wav(tmp_path / "in.wav", signal, rate)
        status, lines = run("RYK_TOOL", "render", "--model", path, "--bits", "float", "--output",
                            tmp_path / "out.wav", wav)
        assert status == 0, lines
        theirs = read_wav_data(tmp_path / "out.wav", 1 if signal.ndim == 1 else 2)
        model = ryk.load(path)
        ours = model.process(signal, rate, layout="frames_first", dual_mono=signal.ndim == 2)
        assert ours.shape == signal.shape
        assert np.array_equal(bits(ours), bits(theirs))
