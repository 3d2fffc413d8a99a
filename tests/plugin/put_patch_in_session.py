#!/usr/bin/env python3
"""Puts a host patch (the page's JSON), or a whole Kavel state blob another host saved, into the Kavel state that
an Ardour session saved for a VST3 edition,
as a host would hand it back on reopening: the session file's chunk is a VST3 preset stream whose
"Comp" entry holds the component state, which starts with Kavel's own state blob (magic, length, XML, zero
byte) and may go on with the wrapper's private data; the blob gets the JSON as its element's text (or is
replaced by the given blob) and everything else is kept.

    put_patch_in_session.py SESSION.ardour EDITION PATCH.json|STATE.bin

With --preset it makes a user preset instead, from one Ardour saved for the edition (the same VST3 preset
stream as a session's chunk), and leaves the session alone:

    put_patch_in_session.py --preset ARDOURS.vstpreset PATCH.json|STATE.bin NEW.vstpreset
"""
import base64
import re
import struct
import sys
import xml.etree.ElementTree as ET

BLOB_MAGIC = 0x21324356
STATE_TAG = "KAVEL_PLUGIN_STATE"


def read_preset(data):
    """The chunks of a VST3 preset stream, in file order, as (id, bytes), and its class id."""
    if data[:4] != b"VST3":
        raise ValueError("not a VST3 preset stream")
    class_id = data[8:40]
    (list_offset,) = struct.unpack_from("<q", data, 40)
    if data[list_offset:list_offset + 4] != b"List":
        raise ValueError("no chunk list")
    (count,) = struct.unpack_from("<i", data, list_offset + 4)
    chunks = []
    for i in range(count):
        chunk_id, offset, size = struct.unpack_from("<4sqq", data, list_offset + 8 + 20 * i)
        chunks.append((chunk_id, data[offset:offset + size]))
    return class_id, chunks


def write_preset(class_id, chunks):
    out = bytearray(b"VST3" + struct.pack("<i", 1) + class_id + struct.pack("<q", 0))
    entries = []
    for chunk_id, body in chunks:
        entries.append((chunk_id, len(out), len(body)))
        out += body
    struct.pack_into("<q", out, 40, len(out))
    out += b"List" + struct.pack("<i", len(entries))
    for chunk_id, offset, size in entries:
        out += struct.pack("<4sqq", chunk_id, offset, size)
    return bytes(out)


def with_patch(component_state, patch_json):
    magic, length = struct.unpack_from("<II", component_state, 0)
    if magic != BLOB_MAGIC:
        raise ValueError("the component state is not a Kavel state blob")
    xml_text = component_state[8:8 + length].decode("utf-8")
    rest = component_state[8 + length + 1:]
    element = ET.fromstring(xml_text.split("?>", 1)[1])
    if element.tag != STATE_TAG:
        raise ValueError("unexpected root element " + element.tag)
    element.text = patch_json
    new_xml = ('<?xml version="1.0" encoding="UTF-8"?> ' + ET.tostring(element, encoding="unicode")).encode("utf-8")
    return struct.pack("<II", BLOB_MAGIC, len(new_xml)) + new_xml + b"\0" + rest


def with_state(component_state, blob):
    magic, length = struct.unpack_from("<II", component_state, 0)
    if magic != BLOB_MAGIC:
        raise ValueError("the component state is not a Kavel state blob")
    return blob + component_state[8 + length + 1:]


def replacement(patch_path):
    """What becomes of a component state: the given state blob in place of Kavel's, or the patch in it."""
    with open(patch_path, "rb") as f:
        given = f.read()
    if given[:4] == b"VC2!":
        return lambda body: with_state(body, given)
    patch_json = given.decode("utf-8").strip()
    return lambda body: with_patch(body, patch_json)


def make_preset(template_path, patch_path, out_path):
    replace = replacement(patch_path)
    with open(template_path, "rb") as f:
        class_id, chunks = read_preset(f.read())
    chunks = [(cid, replace(body) if cid == b"Comp" else body) for cid, body in chunks]
    with open(out_path, "wb") as f:
        f.write(write_preset(class_id, chunks))


def main(session_path, edition, patch_path):
    replace = replacement(patch_path)
    with open(session_path, encoding="utf-8") as f:
        session = f.read()

    processor = re.search(r'<Processor [^>]*name="%s"[^>]*type="vst3"' % re.escape(edition), session)
    if processor is None:
        sys.exit("no %s VST3 processor in %s" % (edition, session_path))
    chunk = re.compile(r"<chunk>([^<]*)</chunk>").search(session, processor.end())
    if chunk is None:
        sys.exit("the %s processor has no saved state" % edition)

    class_id, chunks = read_preset(base64.b64decode(chunk.group(1)))
    chunks = [(cid, replace(body) if cid == b"Comp" else body) for cid, body in chunks]
    encoded = base64.b64encode(write_preset(class_id, chunks)).decode("ascii")
    session = session[:chunk.start(1)] + encoded + session[chunk.end(1):]
    with open(session_path, "w", encoding="utf-8") as f:
        f.write(session)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--preset":
        make_preset(*sys.argv[2:])
    elif len(sys.argv) == 4:
        main(*sys.argv[1:])
    else:
        sys.exit(__doc__)
