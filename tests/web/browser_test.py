#!/usr/bin/env python3
"""The web page in Debian's Chromium, headless, driven over --remote-debugging-pipe with the standard
library alone. The site is served on 127.0.0.1; the example model and input go in through the page's
own file inputs; the offline render (downloaded as the page downloads it) and the AudioWorklet path
(in an OfflineAudioContext) must each equal `ryk render` on the same input within 1e-5 of its peak,
and bit for bit at the baseline level, whose arithmetic the page's SIMD128 level shares, plainly and
with the amp chain set on the page's controls (gains, gate, tone and the example cabinet) as the same
options of `ryk render` set it; a cabinet the library refuses shows its message;
a slimmable model's size, chosen on the page's slider, reaches both paths as `ryk render --size`
chooses it; a bad model file shows the library's message; live input from Chromium's fake device
starts; the page's JavaScript logs no error. Exits 77 (skipped) with a message where Chromium cannot start.
--bench MODEL... adds the speed figures of each model: the worklet path and the worker's offline path."""
import argparse
import base64
import functools
import http.server
import json
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

SKIP = 77


class Browser:
    """Chromium with the DevTools protocol on fds 3 (commands in) and 4 (replies and events out)."""

    def __init__(self, profile):
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()
        # Above 4, so that the child's dup2 onto 3 and 4 cannot overwrite one of them.
        to_chrome_r, from_chrome_w = (os.dup2(fd, 10 + i) for i, fd in enumerate((to_chrome_r, from_chrome_w)))

        def plumb():
            os.dup2(to_chrome_r, 3)
            os.dup2(from_chrome_w, 4)

        self.stderr = open(os.path.join(profile, 'chromium.log'), 'w')
        self.process = subprocess.Popen(
            ['chromium', '--headless=new', '--no-sandbox', '--autoplay-policy=no-user-gesture-required',
             '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--remote-debugging-pipe',
             '--no-first-run', '--no-default-browser-check', '--disable-gpu', f'--user-data-dir={profile}',
             'about:blank'],
            stdin=subprocess.DEVNULL, stdout=self.stderr, stderr=self.stderr, preexec_fn=plumb, pass_fds=(3, 4))
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buffer = b''
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None, timeout=60):
        self.next_id += 1
        message = {'id': self.next_id, 'method': method, 'params': params or {}}
        if session:
            message['sessionId'] = session
        os.write(self.to_chrome, json.dumps(message).encode() + b'\0')
        deadline = time.time() + timeout
        while True:
            reply = self.receive(deadline)
            if reply.get('id') == self.next_id:
                if 'error' in reply:
                    raise RuntimeError(f'{method}: {reply["error"]}')
                return reply['result']

    def receive(self, deadline):
        while b'\0' not in self.buffer:
            left = deadline - time.time()
            if left <= 0 or not select.select([self.from_chrome], [], [], left)[0]:
                raise TimeoutError('Chromium did not answer in time')
            chunk = os.read(self.from_chrome, 1 << 20)
            if not chunk:
                raise RuntimeError('Chromium closed the pipe')
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b'\0', 1)
        message = json.loads(text)
        if 'method' in message:
            self.events.append(message)
        return message

    def close(self):
        try:
            self.send('Browser.close', timeout=10)
        except Exception:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.stderr.close()


class Page:
    def __init__(self, browser, url):
        self.browser = browser
        target = browser.send('Target.createTarget', {'url': 'about:blank'})['targetId']
        self.session = browser.send('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
        for domain in ('Page', 'Runtime', 'Log', 'DOM'):
            self.send(f'{domain}.enable')
        # Workers and worklets report their own exceptions and console errors.
        self.send('Target.setAutoAttach', {'autoAttach': True, 'waitForDebuggerOnStart': False, 'flatten': True})
        self.send('Page.navigate', {'url': url})

    def send(self, method, params=None, timeout=60):
        return self.browser.send(method, params, self.session, timeout)

    def evaluate(self, expression, timeout=60):
        result = self.send('Runtime.evaluate', {'expression': expression, 'awaitPromise': True,
                                                'returnByValue': True}, timeout)
        if 'exceptionDetails' in result:
            raise RuntimeError(f'{expression}: {result["exceptionDetails"]}')
        return result['result'].get('value')

    def wait_for(self, expression, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.05)
        raise TimeoutError(f'never true: {expression}; the page says: {self.message()}')

    def message(self):
        return self.evaluate("document.getElementById('message').textContent")

    def choose_file(self, selector, path):
        root = self.send('DOM.getDocument')['root']['nodeId']
        node = self.send('DOM.querySelector', {'nodeId': root, 'selector': selector})['nodeId']
        self.send('DOM.setFileInputFiles', {'nodeId': node, 'files': [path]})

    def errors(self):
        found = []
        for e in self.browser.events:
            method, params = e['method'], e.get('params', {})
            if method == 'Runtime.exceptionThrown':
                found.append(params['exceptionDetails'].get('exception', {}).get('description')
                             or params['exceptionDetails'].get('text'))
            elif method == 'Runtime.consoleAPICalled' and params.get('type') == 'error':
                found.append(' '.join(str(a.get('value', a.get('description'))) for a in params.get('args', [])))
            elif method == 'Log.entryAdded' and params['entry'].get('level') == 'error':
                found.append(f"{params['entry'].get('text')} {params['entry'].get('url', '')}")
        return found


def float_wav(path):
    """The samples of a mono WAV of 32-bit floats, as render and the page write them."""
    with open(path, 'rb') as f:
        data = f.read()
    assert data[:4] == b'RIFF' and data[8:12] == b'WAVE', path
    at, fmt = 12, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack('<I', data[at + 4:at + 8])[0]
        if tag == b'fmt ':
            fmt = struct.unpack('<HHIIHH', data[at + 8:at + 24])
        elif tag == b'data':
            assert fmt and fmt[0] in (3, 0xFFFE) and fmt[1] == 1 and fmt[5] == 32, f'{path}: {fmt}'
            return struct.unpack(f'<{size // 4}f', data[at + 8:at + 8 + size])
        at += 8 + size + (size & 1)
    raise ValueError(f'{path}: no data chunk')


def difference(got, expected):
    assert len(got) == len(expected), f'{len(got)} samples, ryk render wrote {len(expected)}'
    return max(abs(a - b) for a, b in zip(got, expected)) / max(abs(v) for v in expected)


def compare(name, got, references, tolerance=1e-5):
    worst = difference(got, references['baseline'])
    print(f'{name}: {len(got)} samples; largest difference from ryk render at the baseline level {worst:.3g} '
          f'of its peak, from ryk render at this machine\'s level {difference(got, references[""]):.3g}')
    assert worst == 0, f'{name} differs from ryk render at the baseline level by {worst} of its peak'
    assert difference(got, references['']) <= tolerance, \
        f'{name} differs from ryk render by more than {tolerance} of its peak'


def render_references(ryk, work, name, arguments):
    """`ryk render ARGUMENTS` at the baseline level and at this machine's."""
    references = {}
    for level in ('baseline', ''):
        path = os.path.join(work, f'{name}-{level or "native"}.wav')
        subprocess.run([ryk, 'render', *arguments, '-o', path], check=True, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, RYK_ISA=level))
        references[level] = float_wav(path)
    return references


# A control set as a user sets it: the value, then the event the page listens for.
CHANGE = """var change = (id, value) => { const e = document.getElementById(id);
    if (e.type === 'checkbox') e.checked = value; else e.value = value;
    e.dispatchEvent(new Event(e.type === 'checkbox' ? 'change' : 'input')); }"""

FLOATS_BASE64 = """(samples => {
  const bytes = new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
})"""


def floats(text):
    raw = base64.b64decode(text)
    return struct.unpack(f'<{len(raw) // 4}f', raw)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(site):
    handler = functools.partial(QuietHandler, directory=site)
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--site', required=True)
    parser.add_argument('--ryk', required=True, help='the native ryk tool')
    parser.add_argument('--examples', required=True)
    parser.add_argument('--screenshot', help='where to keep a picture of the page with the example loaded')
    parser.add_argument('--bench', nargs='*', default=[], help='model files to measure')
    args = parser.parse_args()
    if not shutil.which('chromium'):
        print('SKIPPED: chromium is not installed (apt-get install chromium)')
        return SKIP

    work = tempfile.mkdtemp(prefix='ryk-browser-')
    examples = os.path.abspath(args.examples)
    model = os.path.join(examples, 'example.ryk')
    audio = os.path.join(examples, 'example_input.wav')
    # The reference at the baseline level, whose arithmetic (no fused multiply-add) the page's
    # SIMD128 level shares; the machine's own level is reported beside it.
    references = render_references(args.ryk, work, 'reference', ['-m', model, audio])
    # The chain the test sets on the page: (control, value, ryk render's option) each.
    cabinet = os.path.join(examples, 'example_cabinet.wav')
    chain = [('input-gain', 2, '--input-gain'), ('output-gain', -1, '--output-gain'),
             ('chain-gate_threshold', -50, '--gate'), ('chain-bass', 3, '--bass'), ('chain-mid', -2, '--mid'),
             ('chain-treble', 4, '--treble'), ('chain-presence', -3, '--presence')]
    chain_references = render_references(
        args.ryk, work, 'chain',
        ['-m', model, audio, '--ir', cabinet, *[str(x) for _, value, option in chain for x in (option, value)]])

    server = serve(args.site)
    try:
        browser = Browser(work)
        browser.send('Browser.getVersion', timeout=30)
    except Exception as e:
        print(f'SKIPPED: chromium cannot start here ({e})')
        return SKIP
    try:
        downloads = os.path.join(work, 'downloads')
        os.mkdir(downloads)
        browser.send('Browser.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': downloads})
        page = Page(browser, f'http://127.0.0.1:{server.server_port}/index.html')
        page.wait_for("window.rykPage !== undefined")
        page.evaluate('rykPage.ready')
        print('page:', page.message())
        assert 'ready (kernels: simd128)' in page.message(), page.message()

        page.choose_file('#model-file', model)
        page.wait_for("rykPage.state.info !== null")
        page.choose_file('#audio-file', audio)
        page.wait_for("rykPage.state.audio !== null")
        description = page.evaluate("document.getElementById('description').textContent")
        assert description.startswith('example.ryk: WaveNet\n  sample rate               48000 Hz'), description

        # The offline render, as the page's button runs it and downloads it.
        page.evaluate("document.getElementById('render').click()")
        downloaded = os.path.join(downloads, 'example_input-example.wav')
        deadline = time.time() + 60
        while not os.path.exists(downloaded) and time.time() < deadline:
            time.sleep(0.05)
        assert os.path.exists(downloaded), f'no download; the page says: {page.message()}'
        compare('offline render (downloaded)', float_wav(downloaded), references)
        compare('AudioWorklet in an OfflineAudioContext',
                floats(page.evaluate(f"rykPage.workletRender().then(r => {FLOATS_BASE64}(r.samples))")), references)

        # The amp chain on the page's controls and the example cabinet through its file input. At this
        # machine's FMA level, the model's last-bit differences from the baseline level come out of
        # the tone stack's low shelf (a float recursion) as its rounding noise, about 5e-5 of the peak:
        # `ryk render` differs from itself across the levels by as much.
        page.choose_file('#cabinet-file', cabinet)
        page.wait_for("rykPage.state.cabinet !== null")
        assert page.evaluate("document.getElementById('cabinet').textContent") == \
            'Cabinet example_cabinet.wav: 300 ms, normalised, at 48000 Hz.', page.evaluate(
                "document.getElementById('cabinet').textContent")
        page.evaluate(CHANGE + f"; {json.dumps([[control, value] for control, value, _ in chain])}"
                      ".forEach(([id, value]) => change(id, value))")
        compare('amp chain, offline render', floats(page.evaluate(f"rykPage.renderFile().then({FLOATS_BASE64})")),
                chain_references, tolerance=1e-4)
        compare('amp chain, AudioWorklet',
                floats(page.evaluate(f"rykPage.workletRender().then(r => {FLOATS_BASE64}(r.samples))")),
                chain_references, tolerance=1e-4)
        if args.screenshot:
            page.send('Emulation.setDeviceMetricsOverride',
                      {'width': 1240, 'height': 900, 'deviceScaleFactor': 1, 'mobile': False})
            shot = page.send('Page.captureScreenshot', {'format': 'png', 'captureBeyondViewport': True})
            with open(args.screenshot, 'wb') as f:
                f.write(base64.b64decode(shot['data']))

        # Removed, and a silent response refused with the library's message; then the chain back at its
        # defaults.
        page.evaluate("document.getElementById('cabinet-clear').click()")
        assert page.evaluate("rykPage.state.cabinet === null")
        silent = os.path.join(work, 'silent.wav')
        with wave.open(silent, 'wb') as f:
            f.setnchannels(1)
            f.setsampwidth(2)
            f.setframerate(48000)
            f.writeframes(bytes(960))
        page.choose_file('#cabinet-file', silent)
        page.wait_for("document.getElementById('message').classList.contains('error')")
        assert page.message() == 'Cannot use silent.wav as a cabinet: The impulse response silent.wav is silent', \
            page.message()
        print('silent cabinet:', page.message())
        defaults = [[control, -100 if control == 'chain-gate_threshold' else 0] for control, _, _ in chain]
        page.evaluate(CHANGE + f"; {json.dumps(defaults)}.forEach(([id, value]) => change(id, value))")

        # The file live, through the dry/processed switch and the gains, then stopped.
        page.evaluate("document.getElementById('play-file').click()")
        page.wait_for("document.getElementById('message').textContent === 'Playing example_input.wav in a loop.'")
        page.evaluate(CHANGE + """;
            (() => {
            change('processed', false); change('input-gain', -6); change('output-gain', 3); change('processed', true);
            window.setBack = () => { change('input-gain', 0); change('output-gain', 0); };
        })()""")
        page.evaluate("new Promise(r => setTimeout(r, 300))")
        page.evaluate("document.getElementById('stop').click(); setBack()")

        # Live from Chromium's fake input device, then stopped.
        page.evaluate("document.getElementById('play-input').click()")
        page.wait_for("document.getElementById('message').textContent === 'Playing live from the input.'")
        print('live input:', page.evaluate("document.getElementById('latency').textContent"))
        page.evaluate("document.getElementById('stop').click()")

        # A container of two sizes: the example, and the example 6 dB quieter below size 0.5.
        with open(model) as f:
            example = json.load(f)
        quiet = dict(example, weights=[w * 0.5 if i == len(example['weights']) - 1 else w
                                       for i, w in enumerate(example['weights'])])
        container = os.path.join(work, 'sizes.ryk')
        with open(container, 'w') as f:
            json.dump({'version': '0.5.0', 'architecture': 'SlimmableContainer', 'sample_rate': 48000,
                       'config': {'submodels': [{'max_value': 0.5, 'model': quiet},
                                                {'max_value': 1.0, 'model': example}]}, 'weights': []}, f)
        page.choose_file('#model-file', container)
        page.wait_for("rykPage.state.modelName === 'sizes.ryk' && !document.getElementById('size-control').hidden")
        page.evaluate("(() => { const s = document.getElementById('size'); s.value = 0.3;"
                      " s.dispatchEvent(new Event('change')); })()")
        page.wait_for(r"/from 0 .*submodel 0;.*\(active\)/.test(document.getElementById('description').textContent)")
        sized = os.path.join(work, 'sized.wav')
        subprocess.run([args.ryk, 'render', '-m', container, audio, '--size', '0.3', '-o', sized], check=True,
                       stderr=subprocess.DEVNULL, env=dict(os.environ, RYK_ISA='baseline'))
        sized_reference = {'baseline': float_wav(sized), '': float_wav(sized)}
        compare('size 0.3, offline render', floats(page.evaluate(f"rykPage.renderFile().then({FLOATS_BASE64})")),
                sized_reference)
        compare('size 0.3, AudioWorklet',
                floats(page.evaluate(f"rykPage.workletRender().then(r => {FLOATS_BASE64}(r.samples))")),
                sized_reference)
        assert difference(float_wav(sized), references['baseline']) > 0.1, 'the sizes sound the same'

        bad = os.path.join(work, 'bad.ryk')
        with open(bad, 'w') as f:
            f.write('{"architecture": "WaveNet", "config": {}, "weights": []}')
        page.choose_file('#model-file', bad)
        page.wait_for("document.getElementById('message').classList.contains('error')")
        assert page.message() == "Cannot load bad.ryk: Model file is missing the required key 'version'", \
            page.message()
        print('bad model:', page.message())

        # Past the model size limit: refused before it is parsed, as in every other door (parsed, it
        # would take about 20 times its size of the page's memory).
        big = os.path.join(work, 'big.ryk')
        with open(big, 'w') as f:
            f.write('{"version": "0.5.4"}' + ' ' * (32 << 20))
        page.choose_file('#model-file', big)
        page.wait_for("document.getElementById('message').textContent.includes('big.ryk')")
        assert page.message() == (f"Cannot load big.ryk: Model text is {os.path.getsize(big)} bytes, more than the "
                                  f"limit of {32 << 20}"), page.message()
        print('oversized model:', page.message())

        for path in args.bench:
            bench(page, path)

        errors = page.errors()
        assert not errors, f'the page logged errors: {errors}'
        print('no JavaScript errors logged')
        return 0
    finally:
        browser.close()
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


def bench(page, path):
    """The worklet path (an OfflineAudioContext rendering noise through the processor, which includes
    the graph around it) and the worker's offline path, in blocks of 128, as real-time factors."""
    page.choose_file('#model-file', path)
    name = os.path.basename(path)
    page.wait_for(f"rykPage.state.modelName === '{name}'")
    seconds = 10
    worklet = page.evaluate(f"""(async () => {{
        const best = [];
        for (let round = 0; round < 3; ++round) {{
          const noise = new Float32Array({seconds} * rykPage.state.rate).map(() => Math.random() - 0.5);
          best.push((await rykPage.workletRender(noise)).seconds);
        }}
        return Math.min(...best);
    }})()""", timeout=300)
    offline = max(page.evaluate(f"rykPage.benchOffline(128, 2).then(r => r.realtimeFactor)") for _ in range(3))
    print(f'speed {name}: worklet {seconds / worklet:.1f}x real time, worker offline {offline:.1f}x real time')


if __name__ == '__main__':
    sys.exit(main())
