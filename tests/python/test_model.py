"""ryk.load, ryk.loads, ryk.info and Model: the library's messages, the description, streams that
do not depend on how they are cut, threads, and a clear exception for every bad array."""
import json
import os
import re
import subprocess
import threading
import warnings
from pathlib import Path

import numpy as np
import pytest

import ryk
from conftest import (ARCHITECTURES, SLIMMABLE, document, linear, noise, run, wavenet, wavenet_array,
                      write_float_wav)


def stderr_of_render(path, tmp_path):
    """render's standard error for a model file, and its status."""
    status, lines = run("RYK_RENDER", path, write_float_wav(tmp_path / "in.wav", noise(10), 48000),
                        tmp_path / "out.wav")
    return status, lines


short_wavenet = wavenet([wavenet_array(1, 2, 1, [1])])
short_wavenet["weights"] = short_wavenet["weights"][:-3]

# Texts the library refuses; render prints the same message before "Failed to load model".
BAD_TEXTS = {
    "syntax": '{"version": "0.5.0",',
    "missing key": json.dumps({k: v for k, v in linear().items() if k != "weights"}),
    "version": json.dumps(linear() | {"version": "0.9.0"}),
    "short weights": json.dumps(short_wavenet),
    "non-finite weight": json.dumps(linear()).replace('"weights": [', '"weights": [1e39, ', 1),
    "loudness": json.dumps(linear() | {"metadata": {"loudness": 500}}),
}


@pytest.mark.parametrize("case", BAD_TEXTS)
def test_load_failures_carry_the_library_message(case, tmp_path):
    path = tmp_path / "bad.ryk"
    path.write_text(BAD_TEXTS[case])
    status, lines = stderr_of_render(path, tmp_path)
    assert status == 1 and lines[-1] == "Failed to load model"
    message = "\n".join(lines[1:-1])  # after "Loading model [...]"
    # A file that is not JSON is named, and the parser's place given without its prefix.
    in_file = message if case != "syntax" else \
        f"{path}: not a model file (JSON expected): " + message.split("] parse error at ", 1)[1]
    for load, expected in ((lambda: ryk.load(path), in_file), (lambda: ryk.loads(BAD_TEXTS[case]), message),
                           (lambda: ryk.info(str(path)), in_file)):
        with pytest.raises(ryk.ModelError) as raised:
            load()
        assert isinstance(raised.value, ValueError)
        assert str(raised.value) == expected


def test_files_that_cannot_be_models(tmp_path):
    # A name whose bytes are not UTF-8 comes back as the caller gave it (os.fsdecode), not as a
    # UnicodeDecodeError in place of the FileNotFoundError.
    for absent in (tmp_path / "absent.ryk", tmp_path / os.fsdecode(b"absent-\xff.ryk")):
        for load in (ryk.load, ryk.info):
            with pytest.raises(FileNotFoundError) as raised:
                load(absent)
            assert isinstance(raised.value, ryk.ModelError)  # callers that catch every refusal still do
            assert (raised.value.errno, raised.value.filename) == (2, str(absent))
            assert str(raised.value) == f"[Errno 2] No such file or directory: {str(absent)!r}"
    folder = tmp_path / os.fsdecode(b"folder-\xff")  # the message as whole as the name
    folder.mkdir()
    for load in (ryk.load, ryk.info):
        for path in (tmp_path, folder):
            with pytest.raises(ryk.ModelError, match=f"^{re.escape(str(path))}: Is a directory$"):
                load(path)
    # Refused from its size before it is read: a sparse file one byte over the limit.
    limit = 32 << 20
    big = tmp_path / "big.ryk"
    big.write_text(json.dumps(linear()))
    os.truncate(big, limit + 1)
    with pytest.raises(ryk.ModelError, match=f"^Model file is {limit + 1} bytes, more than the limit of {limit}$"):
        ryk.load(big)
    with pytest.raises(ryk.ModelError, match=f"^Model text is {limit + 1} bytes, more than the limit of {limit}$"):
        ryk.loads(" " * (limit + 1))


def test_library_messages_become_warnings(model_file, tmp_path):
    path = model_file(linear() | {"version": "0.7.9"})
    _, lines = stderr_of_render(path, tmp_path)
    messages = lines[1:lines.index("Model loaded successfully")]  # after "Loading model [...]"
    assert messages and all("0.7.9" in m for m in messages)
    assert messages == messages[:1] * 2  # render's, at each of the loader's two checks
    for load in (lambda: ryk.load(path), lambda: ryk.loads(Path(path).read_text()), lambda: ryk.info(path)):
        with pytest.warns(ryk.ModelWarning) as caught:
            load()
        assert [str(w.message) for w in caught] == messages[:1]  # once
    with pytest.warns(ryk.ModelWarning):
        model = ryk.load(path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a new stream does not repeat what the load said
        model.reset()
    with warnings.catch_warnings():
        warnings.simplefilter("error", ryk.ModelWarning)  # a warning made an error fails the load
        with pytest.raises(ryk.ModelWarning):
            ryk.load(path)


def weights_in(doc):
    """Every weight a file holds, nested models included."""
    total = len(doc["weights"])
    for sub in doc["config"].get("submodels", []):
        total += weights_in(sub["model"])
    return total


# name: (receptive field, recurrent, sizes)
FACTS = {
    "Linear": (4, False, []),
    "LSTM": (None, True, []),
    "ConvNet": (8, False, []),
    "WaveNet": (17, False, []),
    "SlimmableWaveNet": (15, False, [0.0, 1 / 3, 2 / 3]),
    "SlimmableContainer": (7, False, [0.0, 0.5]),
}


@pytest.mark.parametrize("name", ARCHITECTURES)
def test_description(name, model_file):
    path = model_file(name)
    doc = json.load(open(path))
    model = ryk.load(path)
    info = ryk.info(path)
    assert info == model.info()
    if "RYK_TOOL" in os.environ:  # the companion tool prints the same document
        tool = subprocess.run([os.environ["RYK_TOOL"], "info", "--json", path], capture_output=True, text=True)
        assert (tool.returncode, json.loads(tool.stdout)) == (0, info)
    assert set(info) == {"architecture", "sample_rate", "channels", "weight_count", "receptive_field", "recurrent",
                         "warm_up_samples", "latency", "multiply_adds_per_sample", "metadata", "children", "forms"}
    field, recurrent, sizes = FACTS[name]
    assert (model.receptive_field, model.recurrent) == (field, recurrent)
    assert model.sizes() == pytest.approx(sizes)
    assert model.architecture == doc["architecture"] == info["architecture"]
    assert (model.in_channels, model.out_channels, model.latency) == (1, 1, 0)
    assert model.sample_rate == 48000.0
    assert model.weight_count == weights_in(doc)
    assert model.macs_per_sample == info["multiply_adds_per_sample"] > 0
    assert (model.loudness, model.metadata) == (None, {})
    # Each size runs its own form, and the properties follow it.
    for form in info["forms"]:
        model.set_size(form["min_size"])
        assert model.macs_per_sample == form["multiply_adds_per_sample"]
        assert [f["active"] for f in model.info()["forms"]] == [f is form for f in info["forms"]]


def test_metadata_and_missing_rate():
    model = ryk.loads(json.dumps(document("Linear", {"receptive_field": 1, "bias": False}, [1.0], sample_rate=None,
                                          metadata={"loudness": -20.5, "input_level_dbu": 12.0})))
    assert model.sample_rate is None
    assert model.loudness == -20.5
    assert model.metadata == {"loudness": -20.5, "input_level_dbu": 12.0}
    assert model.process(np.array([0.25, -1.0])).tolist() == [0.25, -1.0]


def test_metadata_carries_every_key(model_file):
    extra = {"name": "Crunch", "gain": 5, "ratio": 0.5, "live": True, "tags": ["amp", None], "date": {"year": 2024},
             "note": None}
    path = model_file(linear() | {"metadata": {"loudness": -20.5, "output_level_dbu": 12.3} | extra})
    model = ryk.load(path)
    # The levels as the engine keeps them (float32), the rest as the file gives them.
    assert model.metadata == {"loudness": -20.5, "output_level_dbu": float(np.float32(12.3))} | extra
    assert ryk.info(path)["metadata"] == model.metadata and model.loudness == -20.5
    assert isinstance(model.metadata["gain"], int)


def in_chunks(model, x, size):
    return np.concatenate([model.process(x[i:i + size]) for i in range(0, len(x), size)])


@pytest.mark.parametrize("name", ARCHITECTURES)
def test_streams_do_not_depend_on_how_they_are_cut(name, model_file):
    path = model_file(name)
    x = noise(2000)
    whole = ryk.load(path).process(x)
    model = ryk.load(path)
    for size in (1, 7, 1000):
        model.reset()
        assert np.array_equal(in_chunks(model, x, size), whole), size
    for block in (1, 7, 4096):
        model.reset(max_block=block)
        assert np.array_equal(model.process(x), whole), block
    # A new stream is a fresh model, whatever ran before.
    model.process(noise(500, seed=3))
    model.reset()
    assert np.array_equal(model.process(x), whole)


def test_reset_keeps_the_size(model_file):
    model = ryk.load(model_file("SlimmableWaveNet"))
    x = noise(200)
    model.set_size(0.0)
    small = model.process(x)
    model.reset()
    assert np.array_equal(model.process(x), small)
    assert not np.array_equal(ryk.load(model_file("SlimmableWaveNet")).process(x), small)


def test_input_layouts(model_file):
    model = ryk.load(model_file("WaveNet"))
    x = noise(301)

    def fresh(samples):
        model.reset()
        return model.process(samples)

    expected = fresh(x.astype(np.float32))
    assert expected.dtype == np.float32 and expected.shape == (301,)
    assert np.array_equal(fresh(x), expected)  # float64 is rounded to float32 first
    assert np.array_equal(fresh(x.astype(">f8")), expected)
    assert np.array_equal(fresh(x[None, :]), expected[None, :])
    wide = np.zeros(602)
    wide[::2] = x
    assert np.array_equal(fresh(wide[::2]), expected)

    two_in = ryk.loads(json.dumps(linear(in_channels=2, out_channels=2)))
    pair = np.asfortranarray(np.stack([x, -x]))
    two_in.reset()
    strided = two_in.process(pair)
    two_in.reset()
    assert strided.shape == (2, 301) and np.array_equal(strided, two_in.process(np.ascontiguousarray(pair)))
    # One input channel, two outputs: a 1-D input still gives (out_channels, frames).
    assert ryk.loads(json.dumps(linear(out_channels=2))).process(x).shape == (2, 301)


mono = linear()
two_inputs = linear(in_channels=2)


def with_value(frames, at, value, shape=None):
    x = np.zeros(frames)
    x[at] = value
    return x if shape is None else x.reshape(shape)


# (model, input, exception, message or None for a result, expected result shape)
BAD_ARRAYS = {
    "list": (mono, [0.0, 1.0], TypeError, "expected a numpy array of float32 or float64, got list"),
    "int32": (mono, np.zeros(4, np.int32), TypeError, "expected samples of float32 or float64, got int32"),
    "float16": (mono, np.zeros(4, np.float16), TypeError, "got float16"),
    "complex": (mono, np.zeros(4, np.complex128), TypeError, "got complex128"),
    "scalar": (mono, np.array(1.0), ValueError, r"expected an array of shape \(frames,\) or \(1, frames\), got "
                                                 r"shape \(\)"),
    "3-D": (mono, np.zeros((1, 1, 4)), ValueError, r"got shape \(1, 1, 4\)"),
    "two channels to one": (mono, np.zeros((2, 4)), ValueError, r"got shape \(2, 4\)"),
    "one channel to two": (two_inputs, np.zeros(4), ValueError,
                           r"^expected an array of shape \(2, frames\), got shape \(4,\)$"),
    "NaN": (mono, with_value(9, 5, np.nan), ValueError, r"^input sample 5 \(from 0\) is not finite$"),
    "inf in channel 1": (two_inputs, with_value(8, 6, -np.inf, (2, 4)), ValueError,
                         r"^input sample 2 \(from 0\) of channel 1 is not finite$"),
    "beyond float32": (mono, with_value(4, 3, 1e300), ValueError, r"input sample 3 \(from 0\) is not finite"),
    "empty": (mono, np.zeros(0), None, (0,)),
    "empty, two channels": (two_inputs, np.zeros((2, 0), np.float32), None, (1, 0)),
}


@pytest.mark.parametrize("case", BAD_ARRAYS)
def test_bad_arrays(case):
    doc, x, error, expected = BAD_ARRAYS[case]
    model = ryk.loads(json.dumps(doc))
    if error is None:
        result = model.process(x)
        assert result.dtype == np.float32 and result.shape == expected
    else:
        with pytest.raises(error, match=expected):
            model.process(x)


def test_bad_arguments(model_file):
    model = ryk.load(model_file("SlimmableWaveNet"))
    for call in (lambda: model.reset(max_block=0), lambda: model.reset(sample_rate=-1.0),
                 lambda: model.reset(sample_rate=float("nan")), lambda: model.set_size(1.5),
                 lambda: model.set_size(float("nan")), lambda: ryk.render(model_file("Linear"), noise(4), 0)):
        with pytest.raises(ValueError):
            call()
    with pytest.raises(TypeError, match="^this model has no cheaper forms"):
        ryk.load(model_file("LSTM")).set_size(0.5)
    with pytest.raises(TypeError):
        ryk.Model()


def test_threads(model_file):
    paths = [model_file("WaveNet"), model_file("LSTM")]
    x = noise(20000)
    alone = [ryk.load(p).process(x) for p in paths]
    models = [ryk.load(p) for p in paths]
    results = [None, None]

    def work(i):
        results[i] = models[i].process(x)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(a, b) for a, b in zip(results, alone))

    # Two threads on one model take turns: together they make one stream, in one of two orders.
    shared = ryk.load(paths[0])
    halves = [x[:10000], x[10000:]]
    threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, shared.process(halves[i])))
               for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    first_then_second = ryk.load(paths[0]).process(x)
    second_then_first = ryk.load(paths[0]).process(np.concatenate(halves[::-1]))
    assert (np.array_equal(np.concatenate(results), first_then_second) or
            np.array_equal(np.concatenate(results[::-1]), second_then_first))
