#!/usr/bin/python3
"""Makes small H.264 streams and, for each access unit, the QP of its last slice as FFmpeg's
own header tracer reads it (26 + pic_init_qp_minus26 + slice_qp_delta). Each access unit starts
with an access unit delimiter, so the test can split the stream the same way.

Run from this folder: ./make_h264_qp_fixtures.py
"""
import re
import subprocess

SOURCE = ["-f", "lavfi", "-i", "testsrc=size=64x64:rate=10", "-frames:v", "8",
          "-pix_fmt", "yuv420p", "-c:v", "libx264"]
STREAMS = {
    # CABAC, B frames, weighted prediction, two slices per picture.
    "h264_high_cabac": ["-profile:v", "high", "-qp", "24", "-bf", "2",
                        "-x264-params", "aud=1:weightp=2:slices=2"],
    # CAVLC without B frames: picture order count type 2.
    "h264_baseline": ["-profile:v", "baseline", "-qp", "33", "-x264-params", "aud=1"],
    # Interlaced coding: field flags in every slice header.
    "h264_interlaced": ["-profile:v", "main", "-qp", "18", "-bf", "1",
                        "-x264-params", "aud=1:interlaced=1"],
}

for name, options in STREAMS.items():
    path = f"{name}.h264"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", *SOURCE, *options,
                    "-f", "h264", "-y", path], check=True)
    trace = subprocess.run(["ffmpeg", "-hide_banner", "-i", path, "-c", "copy",
                            "-bsf:v", "trace_headers", "-f", "null", "-"],
                           capture_output=True, text=True, check=True).stderr
    init_qp = None
    qps = []
    for line in trace.splitlines():
        m = re.search(r"(pic_init_qp_minus26|slice_qp_delta|nal_unit_type)\s+\S+ = (-?\d+)", line)
        if not m:
            continue
        field, value = m.group(1), int(m.group(2))
        if field == "nal_unit_type" and value == 9:
            qps.append(None)
        elif field == "pic_init_qp_minus26":
            init_qp = value
        elif field == "slice_qp_delta":
            qps[-1] = 26 + init_qp + value
    with open(f"{name}.qp", "w") as out:
        out.write("\n".join(str(q) for q in qps) + "\n")
    print(name, qps)
