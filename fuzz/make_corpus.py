#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus into fuzz/corpus/<target>/: a few small valid inputs
and one of each kind of damage the readers must survive. Run it again after changing it; the
files it writes are committed, the fuzzer's own finds are not."""
import os
import struct
import sys

HEADER = 136


def segment(sections, slots=None, magic=0xDCDC, version=1):
    """A segment image: sections is a list of (type, sub, data) appended in order; slot t
    points at the last section of type t unless slots overrides it."""
    body = b""
    offsets = [0] * 6
    for type_, sub, data in sections:
        offsets[type_ % 6] = HEADER + len(body)
        body += struct.pack("<iiQ", type_, sub, len(data)) + data
    if slots is not None:
        offsets = slots
    header = struct.pack("<HHI6Q", magic, version, 0, *offsets) + bytes(80)
    return header + body


def segments():
    example = segment([(2, 7, bytes(range(100))), (0, 0, b"x" * 20)])
    one = segment([(1, 3, b"hello")])
    return {
        "empty": b"",
        "short_header": example[:135],
        "header_only": segment([]),
        "two_sections": example,
        "all_six": segment([(t, t, bytes([t]) * (t * 3)) for t in range(6)]),
        "bad_magic": segment([(1, 3, b"hello")], magic=0x1234),
        "version_2": segment([(1, 3, b"hello")], version=2),
        "torn_descriptor": example[: len(example) - 20 - 8],
        "length_past_end": one[: len(one) - 2],
        "slot_in_header": segment([(1, 0, b"abc")], slots=[0, 40, 0, 0, 0, 0]),
        "slot_past_end": segment([(1, 0, b"abc")], slots=[0, 136, 0, 0, 9999, 0]),
        "type_mismatch": segment([(1, 0, b"abc")], slots=[136, 0, 0, 0, 0, 0]),
        "overlap": segment([(1, 0, b"abcdef"), (2, 0, b"gh")], slots=[0, 136, 150, 0, 0, 0]),
        "unreferenced": segment([(3, 0, b"old"), (3, 1, b"newer"), (4, 0, b"")]),
        "shared_slot": segment([(0, 0, b"")], slots=[136, 136, 0, 0, 0, 0]),
        "huge_length": segment([(5, 0, b"")])[: HEADER + 8]
        + struct.pack("<Q", 2**63 + 5),
    }


def volume_files():
    return {
        "two_volumes": b"/data/cache1,1\n/data/cache2,2\n",
        "blanks": b"  /a,1  \n/b ,2\t\r\n\n\n",
        "bad_lines": b"/x,7\nno comma here\n/y,7\n/z,abc\n,3\n/w,0\n/v,65535\n/u,65536\n/t,-1\n",
        "comma_path": b"/p,q,4\n/r, 5\n/s,6x\n",
        "migrate": b"3\n/src/dir\n/dst/dir\n",
        "migrate_no_newline": b"3\n/src\n/dst",
        "migrate_empty_line": b"3\n\n/dst\n",
        "migrate_index_0": b"0\n/a\n/b\n",
        "migrate_extra": b"65535\n/a\n/b\nextra line\n",
    }


def cache_init():
    # '@' is the input's scratch directory; a NUL starts the migrate record.
    return {
        "fresh": b"",
        "configured": b"@/vol1,1\n@/vol2,2\n",
        "kept_and_new": b"@/old,5\n@/vol2,65535\nbad line\n@/vol1,0\n",
        "duplicate_path": b"@/vol1,3\n@/vol1,1\n",
        "resume_migration": b"@/vol1,1\n@/vol2,2\n\x001\n@/vol1\n@/dst\n",
        "bad_record": b"@/vol1,1\n\x001\n\n@/dst\n",
        "record_index_0": b"\x000\n@/vol1\n@/dst\n",
        "record_missing_src": b"@/vol1,1\n\x001\n@/nowhere\n@/dst\n",
        "record_into_itself": b"@/vol1,1\n@/vol2,2\n\x001\n@/vol1\n@/vol1/A/in\n",
        "record_same_dirs": b"@/vol1,1\n\x001\n@/vol1\n@/vol1\n",
    }


def registry():
    return {
        "plain": b"42",
        "blank": b" 42",
        "trailing": b"42abc",
        "letters": b"abc",
        "empty": b"",
        "minus_one": b"-1",
        "plus": b"+7",
        "max": b"18446744073709551615",
        "overflow": b"18446744073709551616",
        "minus_max": b"-18446744073709551615",
        "blanks": b"\t\n\v\f\r 9",
        "long": b"000000000000000000000000000000123",
        "nul": b"12\x0034",
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    sets = {
        "segment_image": segments(),
        "segment_readers": segments(),
        "volume_files": volume_files(),
        "cache_init": cache_init(),
        "registry": registry(),
    }
    for target, files in sets.items():
        out = os.path.join(here, "corpus", target)
        os.makedirs(out, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
