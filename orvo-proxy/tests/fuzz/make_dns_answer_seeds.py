#!/usr/bin/env python3
"""Writes the seeds of orvo_dns_answer_fuzzer (tests/fuzz/corpus/orvo_dns_answer_fuzzer/): name
servers' answers at the bounds of what the reader takes, encoded here with struct alone.

    python3 orvo-proxy/tests/fuzz/make_dns_answer_seeds.py   (from the repository root)
"""
import os
import struct

OUT = os.path.join("tests", "fuzz", "corpus", "orvo_dns_answer_fuzzer")
A, CNAME, AAAA, IN = 1, 5, 28, 1
QUESTION_AT = 12  # where the question's name starts: right after the header


def name(dotted):
    out = b""
    for label in dotted.split("."):
        out += struct.pack("!B", len(label)) + label.encode()
    return out + b"\0"


def pointer(offset):
    return struct.pack("!H", 0xC000 | offset)


def record(owner, rtype, data, rclass=IN, ttl=60):
    return owner + struct.pack("!HHIH", rtype, rclass, ttl, len(data)) + data


def message(qname, qtype, records, count=None, qname_wire=None):
    """A reply (QR, RD, RA) with one question and `records` as its answers; `count` overrides
    the number of answers the header gives."""
    header = struct.pack("!HHHHHH", 0x1234, 0x8180, 1,
                         len(records) if count is None else count, 0, 0)
    question = (qname_wire if qname_wire is not None else name(qname)) + struct.pack("!HH", qtype, IN)
    return header + question + b"".join(records)


def v4(a, b, c, d):
    return struct.pack("!4B", a, b, c, d)


def v6(last):
    return struct.pack("!HHHH8xH", 0x2001, 0x0DB8, 0, 0, last)


def seeds():
    q = pointer(QUESTION_AT)
    yield "a", message("host.example", A, [record(q, A, v4(192, 0, 2, 1))])
    yield "aaaa", message("host.example", AAAA,
                          [record(q, AAAA, v6(1)), record(q, AAAA, v6(2))])
    # host.example -> b.example -> c.example, whose address comes last.
    first = 12 + len(name("host.example")) + 4
    b_at = first + 2 + 10
    chain = [record(q, CNAME, name("b.example"))]
    c_at = b_at + len(name("b.example")) + 2 + 10
    chain.append(record(pointer(b_at), CNAME, name("c.example")))
    chain.append(record(pointer(c_at), A, v4(192, 0, 2, 3)))
    yield "cname_chain", message("host.example", A, chain)
    # The question's name a pointer to itself, and so the name of the record that points at it.
    yield "pointer_to_itself", message("", A, [record(pointer(QUESTION_AT), A, v4(192, 0, 2, 4))],
                                       qname_wire=pointer(QUESTION_AT))
    # Two pointers that point at each other, at 12 and 14.
    yield "pointer_loop_of_two", message("", A, [record(q, A, v4(192, 0, 2, 5))],
                                         qname_wire=pointer(14) + pointer(QUESTION_AT))
    # The second record's data cut short.
    whole = message("host.example", A, [record(q, A, v4(192, 0, 2, 6)), record(q, A, v4(192, 0, 2, 7))])
    yield "truncated_record", whole[:-2]
    # More records than the reader looks at, of another name first: 70 in all.
    others = [record(name("other.example"), A, v4(198, 51, 100, i)) for i in range(63)]
    mine = [record(q, A, v4(192, 0, 2, i)) for i in range(7)]
    yield "records_70", message("host.example", A, others + mine)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for file, data in seeds():
        with open(os.path.join(OUT, file), "wb") as f:
            f.write(data)
