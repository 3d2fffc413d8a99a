#!/usr/bin/env python3
"""Gives every Kavel FX instance of the reverb bench session the patch of its group: noise in, one "fx"
module in "space" with the group's character, out; the "empty" group gets input straight to output,
the plug-in's own cost without the reverb. The group is the route name up to its "_" number.

    put_reverb_patches.py SESSION.ardour
"""
import base64
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "plugin"))
from put_patch_in_session import read_preset, with_patch, write_preset  # noqa: E402


def patch_for(mode):
    if mode == "empty":
        return json.dumps({
            "modules": [{"id": "in", "type": "audioin"}, {"id": "out", "type": "master"}],
            "cables": [{"id": "c1", "kind": "audio", "fromAct": "in", "fromPort": "out", "toAct": "out", "toPort": "in"}],
        })
    return json.dumps({
        "modules": [
            {"id": "in", "type": "audioin"},
            {"id": "fx", "type": "fx", "fxEngine": "space", "reverbMode": mode},
            {"id": "out", "type": "master"},
        ],
        "cables": [
            {"id": "c1", "kind": "audio", "fromAct": "in", "fromPort": "out", "toAct": "fx", "toPort": "in"},
            {"id": "c2", "kind": "audio", "fromAct": "fx", "fromPort": "out", "toAct": "out", "toPort": "in"},
        ],
    })


def main(path):
    with open(path, encoding="utf-8") as f:
        session = f.read()
    out, pos, patched = [], 0, 0
    for route in re.finditer(r'<Route [^>]*name="([a-z]+)_\d+"', session):
        mode = route.group(1)
        if mode == "calf":
            continue
        processor = re.compile(r'<Processor [^>]*name="Kavel FX"[^>]*type="vst3"').search(session, route.end())
        chunk = re.compile(r"<chunk>([^<]*)</chunk>").search(session, processor.end())
        class_id, chunks = read_preset(base64.b64decode(chunk.group(1)))
        chunks = [(cid, with_patch(body, patch_for(mode)) if cid == b"Comp" else body) for cid, body in chunks]
        out.append(session[pos:chunk.start(1)])
        out.append(base64.b64encode(write_preset(class_id, chunks)).decode("ascii"))
        pos = chunk.end(1)
        patched += 1
    out.append(session[pos:])
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(out))
    print("patched %d instances" % patched)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
