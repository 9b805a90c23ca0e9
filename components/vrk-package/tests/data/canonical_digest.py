#!/usr/bin/env python3
"""Independent reference for the package build digest.

Builds the canonical little-endian byte form of two packages by hand (field
by field, with struct.pack) and prints their SHA-256 digests. The packages
are the ones that digest_test.cpp builds through the C++ model; the output of
this script is committed as golden_digests.txt.

    python3 canonical_digest.py > golden_digests.txt
"""
import hashlib
import struct


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def text(s):
    b = s.encode("utf-8")
    return u64(len(b)) + b


def header(compiler_version):
    return u32(2) + text("vrk21") + u32(0x4C000) + u32(0x9C000) + text(compiler_version)


def empty_package():
    out = header("0.1.0")
    out += u64(0)  # blobs
    out += u64(0)  # tiles
    out += u64(0) + u64(0) + u64(0)  # inputs, outputs, weights
    out += u32(0) + u32(0) + u64(0)  # startup mark, command page, command offset
    out += u64(0) + u64(0) + u64(0)  # pages, attach order, calls
    out += u64(0)  # entry points
    out += u64(0)  # device configuration writes
    return out


def binding(name, dtype, shape, slices):
    out = text(name) + text(dtype) + u64(len(shape))
    for d in shape:
        out += u32(d)
    out += u64(len(slices))
    for tile, address, offset, size in slices:
        out += u32(tile) + u32(address) + u64(offset) + u64(size)
    return out


def host_slices(slices):
    out = u64(len(slices))
    for page, page_offset, file_offset, size in slices:
        out += u32(page) + u64(page_offset) + u64(file_offset) + u64(size)
    return out


def rich_package():
    out = header("0.1.0-test")
    # blobs: "abc" then the empty blob, by digest only
    out += u64(2) + hashlib.sha256(b"abc").digest() + hashlib.sha256(b"").digest()
    # one tile
    out += u64(1)
    out += u32(3) + u32(0x4C010) + u32(0) + u32(0x4C200)
    out += u64(2)
    out += u32(0x4C000) + u32(0x20) + u64(0) + u64(0) + u32(3) + u32(5)
    out += u32(0x50000) + u32(0x10) + u64(1) + u64(0) + u32(0) + u32(3)
    # inputs, outputs, weights
    out += u64(1) + binding("patches", "f16", [4, 16], [(3, 0x60000, 0, 64), (3, 0x61000, 64, 64)])
    out += u64(1) + binding("pooled", "f16", [1, 8], [(3, 0x62000, 0, 16)])
    out += u64(1) + binding("w", "f8-f143-block-scaled", [16], [(3, 0x63000, 0, 16)])
    # host exchange
    out += u32(0x1234) + u32(1) + u64(8)
    out += u64(2) + u32(0) + u64(4096) + u32(1) + u64(64)
    out += u64(2) + u32(1) + u32(0)
    out += u64(2)
    out += text("initialize") + u32(1) + u32(2) + u32(1) + host_slices([]) + host_slices([])
    out += text("graph") + u32(2) + u32(5) + u32(3)
    out += host_slices([(0, 0, 0, 128)]) + host_slices([(0, 128, 0, 16)])
    # entry points: no external syncs, then two
    out += u64(2)
    out += text("main") + u32(7)
    out += text("sync") + u32(9) + b"external-syncs" + u32(2)
    # device configuration writes
    out += u64(2) + u32(0x100) + u32(0xDEADBEEF) + u32(0x104) + u32(1)
    return out


if __name__ == "__main__":
    empty = empty_package()
    assert empty[:25] == bytes.fromhex("02000000" "0500000000000000") + b"vrk21" + bytes.fromhex("00c00400" "00c00900")
    print("empty", hashlib.sha256(empty).hexdigest())
    print("rich", hashlib.sha256(rich_package()).hexdigest())
