#!/usr/bin/env python3
"""Writes seed inputs of response_payload_fuzzer at the bounds of what an answer may list
(64 candidates, 128 payload types and 255 header extensions a medium) and one past each.
Usage: wrtc/tests/interfaces/make_answer_seeds.py (from the repository root)."""
import json
import os

OUT = "tests/fuzz/corpus/response_payload_fuzzer"


def candidate(i):
    return {"ip": "10.0.%d.%d" % (i // 250, i % 250 + 1), "port": str(1000 + i), "type": "host",
            "generation": "0", "protocol": "udp", "priority": "2130706431",
            "foundation": str(i), "network": "1"}


def media(payload_types, extensions):
    return {"payload-types": [{"id": 96 + i % 32, "name": "VP8", "clockrate": 90000}
                              for i in range(payload_types)],
            "rtp-hdrexts": [{"id": 1 + i % 255, "uri": "urn:x:%d" % i} for i in range(extensions)]}


def answer(candidates, payload_types, extensions):
    return {"transport": {"ufrag": "uF", "pwd": "pW",
                          "fingerprints": [{"hash": "sha-256", "fingerprint": ":".join(["AB"] * 32)}],
                          "candidates": [candidate(i) for i in range(candidates)]},
            "audio": media(payload_types, extensions), "video": media(payload_types, extensions)}


os.makedirs(OUT, exist_ok=True)
for name, counts in {"bounds.json": (64, 128, 255), "candidates_65.json": (65, 1, 1),
                     "payload_types_129.json": (1, 129, 1),
                     "header_extensions_256.json": (1, 1, 256)}.items():
    with open(os.path.join(OUT, name), "w") as f:
        f.write(json.dumps(answer(*counts), separators=(",", ":")))
