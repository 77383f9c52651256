"""Model.process on the data trainers have: every array-like and layout against the (frames,) result
bit for bit, dual mono, other rates resampled around the model, errors that say how to mend the
call, pickling, and Ctrl-C during a long call."""
import array
import json
import pickle
import threading
import time
import _thread

import numpy as np
import pytest

import ryk
from conftest import ARCHITECTURES, linear, noise, wavenet, wavenet_array


class DLPackOnly:
    """An array that only speaks DLPack, as some frameworks' tensors do."""

    def __init__(self, values):
        self.values = values

    def __dlpack__(self, stream=None):
        return self.values.__dlpack__()

    def __dlpack_device__(self):
        return self.values.__dlpack_device__()


class ArrayInterfaceOnly:
    def __init__(self, values):
        self.__array_interface__ = values.__array_interface__
        self.keep = values


RATELESS = {key: value for key, value in linear().items() if key != "sample_rate"}


def fresh(model, x, **options):
    model.reset()
    return model.process(x, **options)


def test_every_array_like_and_layout_gives_the_same_bits(model_file):
    model = ryk.load(model_file("WaveNet"))
    x = noise(301).astype(np.float32)
    expected = fresh(model, x)
    column = x[:, None]
    inputs = {
        "buffer (array.array)": array.array("f", x.tobytes()),
        "buffer (memoryview of float64)": memoryview(x.astype(np.float64)),
        "__array_interface__": ArrayInterfaceOnly(x),
        "DLPack": DLPackOnly(x),
    }
    for name, value in inputs.items():
        assert np.array_equal(fresh(model, value), expected), name
    layouts = [
        (x[None, :], {}, expected[None, :]),
        (column, {"layout": "frames_first"}, expected[:, None]),
        (np.asfortranarray(np.repeat(column, 1, axis=1)), {"layout": "frames_first"}, expected[:, None]),
        (x, {"layout": "frames_first"}, expected),
    ]
    for value, options, result in layouts:
        got = fresh(model, value, **options)
        assert got.shape == result.shape and np.array_equal(got, result), (value.shape, options)

    # Several channels: frames_first is the transpose of channels_first, and dual mono runs each
    # channel as the model runs it alone.
    two_in = ryk.loads(json.dumps(linear(in_channels=2, out_channels=2)))
    pair = np.stack([x, -x[::-1]])
    by_rows = fresh(two_in, pair)
    assert np.array_equal(fresh(two_in, np.ascontiguousarray(pair.T), layout="frames_first"), by_rows.T)
    other = fresh(model, pair[1])
    dual = fresh(model, pair, dual_mono=True)
    assert dual.shape == (2, 301) and np.array_equal(dual[0], expected) and np.array_equal(dual[1], other)
    dual_columns = fresh(model, pair.T, layout="frames_first", dual_mono=True)
    assert np.array_equal(dual_columns, dual.T)
    # Chunked dual mono continues each channel's own stream.
    model.reset()
    chunks = [model.process(pair[:, i:i + 50], dual_mono=True) for i in range(0, 301, 50)]
    assert np.array_equal(np.concatenate(chunks, axis=1), dual)


# (model, input, keywords, exception, message)
ERRORS = {
    "transposed": (linear(), np.zeros((100, 1)), {}, ValueError,
                   r"^expected an array of shape \(frames,\) or \(1, frames\), got shape \(100, 1\); for "
                   r"\(frames, channels\) data pass layout=\"frames_first\", or transpose it$"),
    "transposed back": (linear(in_channels=2), np.zeros((2, 100)), {"layout": "frames_first"}, ValueError,
                        r"got shape \(2, 100\); for \(channels, frames\) data leave out layout=\"frames_first\""),
    "stereo into mono": (linear(), np.zeros((2, 100)), {}, ValueError,
                         r"got shape \(2, 100\); to run each channel through the model on its own, pass "
                         r"dual_mono=True$"),
    "dual mono, channels as frames": (linear(), np.zeros((44100, 2)), {"dual_mono": True}, ValueError,
                                      r"^an array of shape \(44100, 2\) holds 44100 channels; dual mono runs 1 to "
                                      r"64; for \(frames, channels\) data pass layout=\"frames_first\""),
    "dual mono, two inputs": (linear(in_channels=2), np.zeros((2, 4)), {"dual_mono": True}, ValueError,
                              r"^dual_mono runs a model of one input and one output channel on each channel; this "
                              r"one has 2 inputs and 1 outputs$"),
    "layout": (linear(), np.zeros(4), {"layout": "rows"}, ValueError, r"^layout must be \"channels_first\""),
    "list": (linear(), [0.0, 1.0], {}, TypeError,
             r"^expected a numpy array of float32 or float64, got list \(other arrays come in through the "
             r"buffer, __array__ or DLPack protocol\)$"),
    "bytes": (linear(), b"\0\0\0\0", {}, TypeError, r"^expected samples of float32 or float64, got \|S4$"),
    "strict rate": (linear(), np.zeros(4), {"sample_rate": 44100, "strict_rate": True}, ValueError,
                    r"^x is at 44100 Hz, the model runs at 48000 Hz: resample x, or leave strict_rate off"),
    "bad rate": (linear(), np.zeros(4), {"sample_rate": 0.0}, ValueError, r"^sample_rate \(0\) must be"),
}


@pytest.mark.parametrize("case", ERRORS)
def test_errors_say_how_to_mend_the_call(case):
    doc, x, options, error, message = ERRORS[case]
    with pytest.raises(error, match=message):
        ryk.loads(json.dumps(doc)).process(x, **options)


def test_streams_keep_their_shape_and_rate():
    model = ryk.loads(json.dumps(linear()))
    model.process(np.zeros((2, 8)), dual_mono=True)
    with pytest.raises(ValueError, match=r"^this stream runs 2 channels through the model, this call 1: call "
                                         r"reset\(\) to start a new stream$"):
        model.process(np.zeros(8))
    model.reset()
    model.process(np.zeros(8), 44100, final=False)
    for call in (lambda: model.process(np.zeros(8)), lambda: model.process(np.zeros(8), 32000)):
        with pytest.raises(ValueError, match=r"^a stream resampled from 44100 Hz is open: end it with flush\(\) or "
                                             r"a call with final=True first$"):
            call()
    assert model.flush().shape == (8,) and model.flush().shape == (0,)
    # A model trained at 48 kHz is not reset to another rate; one without a rate is.
    with pytest.raises(ValueError, match=r"^this model was trained at 48000 Hz and runs at no other rate: pass "
                                         r"the signal's rate to process\(x, sample_rate=44100\) to resample"):
        model.reset(sample_rate=44100)
    model.reset(sample_rate=48000.25)  # within half a hertz: the model's own
    rateless = ryk.loads(json.dumps(RATELESS))
    rateless.reset(sample_rate=44100)
    given_a_rate = rateless.process(noise(40), 44100)
    rateless.reset(sample_rate=44100)
    assert np.array_equal(given_a_rate, rateless.process(noise(40)))


@pytest.mark.parametrize("name", ["WaveNet", "LSTM"])
def test_resampled_pieces_continue_the_whole(name):
    """Cut anywhere, with the tail from a final call or from flush(), the pieces add up to the
    whole signal's output; every frame is there, aligned with its input."""
    model = ryk.loads(json.dumps(ARCHITECTURES[name]()))
    x = noise(5000)
    whole = model.process(x, 44100)
    assert whole.shape == (5000,)
    for cut in (1, 999, 4096):
        model.reset()
        pieces = [model.process(x[i:i + cut], 44100, final=False) for i in range(0, 5000, cut)]
        assert sum(len(p) for p in pieces) < 5000
        assert np.array_equal(np.concatenate(pieces + [model.flush()]), whole), cut
    model.reset()
    last = [model.process(x[:3000], 44100, final=False), model.process(x[3000:], 44100)]
    assert np.array_equal(np.concatenate(last), whole)
    # A 1 kHz sine comes back at its place: resampled there and back, delayed by nothing.
    line = ryk.loads(json.dumps(linear(taps=1, bias=False) | {"weights": [1.0]}))
    t = np.arange(4410) / 44100
    sine = 0.5 * np.sin(2 * np.pi * 1000 * t)
    assert np.abs(line.process(sine, 44100)[200:-200] - sine[200:-200]).max() < 1e-4


def test_pickles_through_its_document_and_settings(model_file):
    x = noise(400)
    slim = ryk.load(model_file("SlimmableWaveNet"))
    slim.set_size(0.0)
    cold = ryk.load(model_file("LSTM"))
    cold.reset(warm_up=False)
    rateless = ryk.loads(json.dumps(RATELESS))
    rateless.reset(sample_rate=8000, max_block=7)
    for model, settings in ((slim, {}), (cold, {"warm_up": False}), (rateless, {"sample_rate": 8000, "max_block": 7})):
        model.process(noise(100, seed=9))  # a copy starts a new stream, whatever ran before
        copy = pickle.loads(pickle.dumps(model))
        assert type(copy) is ryk.Model and copy.info() == model.info()
        model.reset(**settings)
        assert np.array_equal(copy.process(x), model.process(x))
    assert not np.array_equal(pickle.loads(pickle.dumps(cold)).process(x), ryk.load(model_file("LSTM")).process(x))


def test_ctrl_c_ends_a_long_call():
    dilations = [1, 2, 4, 8, 16, 32, 64, 128, 256, 512]
    arrays = [wavenet_array(1, 64, 64, dilations), wavenet_array(64, 64, 1, dilations)]
    model = ryk.loads(json.dumps(wavenet(arrays, seed=3, scale=0.02)))
    x = np.zeros(48000 * 60, np.float32)  # a minute of audio: far longer to run than the wait below
    timer = threading.Timer(0.2, _thread.interrupt_main)
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        model.process(x)
    assert time.monotonic() - start < 5
    timer.join()
    model.reset()
    assert model.process(np.zeros(10)).shape == (10,)
