#!/usr/bin/env python3
"""Lists the include graph's back edges between the project's folders: every #include from a lower
layer into a higher one, and every include of a private library header (one under src/, not under
include/ryk) from a program-side folder. Exits 0 whatever it finds; prints counts last.

The layers, lowest first, are LAYERS below. Folders are matched by path prefix, so the program-side
folders count the same under src/ and programs/, and the plug-ins under plugin/ and plugins/."""

import os
import re
import subprocess
import sys

# (layer, the folders in it, whether it is the model library's). Longest prefix wins.
LAYERS = [
    ("runtime/kernels", ["src/runtime/kernels"], True),
    ("runtime", ["src/runtime"], True),
    ("loading", ["src/loading"], True),
    ("wavenet", ["src/wavenet"], True),
    ("architectures", ["src/architectures"], True),
    ("effects", ["src/effects"], True),
    ("program-side libraries", [p + name for p in ("src/", "programs/")
                                for name in ("file_output", "peak", "allocation_count", "audio_input")], False),
    # The tool's render chain plays the processor, so it sits below the programs.
    ("processor", ["processor"], False),
    ("programs", ["src/renderer", "src/tool", "programs/renderer", "programs/tool"], False),
    ("plug-ins", ["plugin", "plugins/lv2", "plugins/dpf"], False),
    ("python", ["python"], False),
    ("web", ["web"], False),
    # Consumers of everything: their own includes are not checked, but nothing may include them.
    ("tests, benchmarks, fuzz targets", ["tests", "bench", "fuzz"], False),
]

# The public headers, each in the layer of the folder that implements it.
PUBLIC_HEADERS = {
    "isa.h": "runtime/kernels",
    "version.h": "runtime/kernels",  # generated into the build tree; includes nothing
    "document.h": "runtime",
    "dsp.h": "runtime",
    "float_stream.h": "runtime",
    "log.h": "runtime",
    "loudness.h": "runtime",
    "load.h": "loading",
    "describe.h": "architectures",
    "effects.h": "effects",
    "ryk.h": "effects",  # all of the above: the library as a whole
}

SOURCE = re.compile(r"\.(c|cc|cpp|cxx|h|hh|hpp|hxx)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
CHECKED = len(LAYERS) - 1  # the consumers' own includes are not checked

LAYER_OF_NAME = {name: index for index, (name, _, _) in enumerate(LAYERS)}
PREFIXES = sorted(((prefix, index) for index, (_, prefixes, _) in enumerate(LAYERS) for prefix in prefixes),
                  key=lambda entry: -len(entry[0]))


def layer_of(path):
    """The layer index of a repository path, or None for one outside every layer."""
    if path.startswith("include/ryk/"):
        name = PUBLIC_HEADERS.get(path[len("include/ryk/"):])
        return LAYER_OF_NAME[name] if name else LAYER_OF_NAME["effects"]
    for prefix, index in PREFIXES:
        if path == prefix or path.startswith(prefix + "/"):
            return index
    return None


def tracked_sources(root):
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True, capture_output=True).stdout
        paths = [p for p in listed.decode().split("\0") if p]
    except (OSError, subprocess.CalledProcessError):
        paths = [os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root)
                 if "/build" not in d and "/." not in d for f in files]
    return sorted(p for p in paths if SOURCE.search(p))


def resolve(including, written, angled, files, by_name):
    """The repository path an include names, or None for a header from outside the project."""
    candidates = [] if angled else [os.path.normpath(os.path.join(os.path.dirname(including), written))]
    candidates += [os.path.normpath(os.path.join(base, written)) for base in ("include", "src", "programs", "")]
    for candidate in candidates:
        if candidate in files:
            return candidate
    if written.startswith("ryk/"):
        return "include/" + written  # ryk/version.h, generated into the build tree
    # Another include folder of a target (processor/, tests/support, ...): a unique match by the path's tail.
    matches = [f for f in by_name.get(os.path.basename(written), []) if f.endswith("/" + written)]
    if not angled and len(matches) > 1:
        top = including.split("/")[0]
        matches = [f for f in matches if f.split("/")[0] == top] or matches
    return matches[0] if len(matches) == 1 else None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    files = tracked_sources(root)
    file_set = set(files)
    by_name = {}
    for f in files:
        by_name.setdefault(os.path.basename(f), []).append(f)

    back_edges, private = [], []
    unplaced = [f for f in files if layer_of(f) is None]
    for including in files:
        source_layer = layer_of(including)
        if source_layer is None or source_layer >= CHECKED:
            continue
        with open(os.path.join(root, including), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = resolve(including, match.group(2), match.group(1) == "<", file_set, by_name)
                target_layer = layer_of(target) if target else None
                if target_layer is None:
                    continue
                edge = f"{including}:{number} ({LAYERS[source_layer][0]}) -> {target} ({LAYERS[target_layer][0]})"
                if target_layer > source_layer:
                    back_edges.append(edge)
                elif (not LAYERS[source_layer][2] and LAYERS[target_layer][2]
                      and not target.startswith("include/ryk/")):
                    private.append(edge)

    print("Includes from a lower layer into a higher one:")
    for edge in back_edges:
        print("  " + edge)
    print("Includes of a private library header from a program-side folder:")
    for edge in private:
        print("  " + edge)
    if unplaced:  # a new folder: give it a layer above
        print("In no layer, so not checked:")
        for f in unplaced:
            print("  " + f)
    print(f"{len(back_edges)} back edges, {len(private)} private-header includes, {len(files)} files read")


if __name__ == "__main__":
    main()
