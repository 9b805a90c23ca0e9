#!/usr/bin/env python3
"""Compare a full-model run's pooled output with the 8-bit reference.

  tools/siglip_output_error.py MODEL_DIR HOST_WRITES LOG [--bound B]

HOST_WRITES is the file `ulmar-sim` writes where VRK_SIM_HOST_WRITES names
(per payload: tile, host offset and byte count as little-endian u32, then the
bytes) for a run with VRK_SIGLIP_FULL_MODEL=1, and LOG that run's log.
MODEL_DIR holds the model ("config.json") and its 8-bit reference
"reference-b1-f143.safetensors" (tools/siglip_fixture.py --f143-reference or
--f143-only, with --blocking-log for a model whose build chooses other blocks
than 64 x 64). The reference must have been made for the blocks LOG shows
the build choosing: a reference that records other blocks is refused (exit
status 3).

The output is the MAP head's 12 rows, each the pooled vector, as FP16 row
shards of the row block the log gives: shard after shard, each in 16-column
panels of its rows. Prints the largest absolute difference from the
reference's "pooler_output" and the bound; the exit status is 1 when the
error exceeds the bound (or is not finite), 2 on unusable input, 3 for a
reference made for other blocks.
"""

import argparse
import json
import math
import os
import re
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import siglip_fixture  # noqa: E402

OUTPUT_ROWS = 12  # the MAP head's query rows, each a copy of the pooled vector


class StaleReference(ValueError):
    pass


def host_bytes(path):
    """The bytes the run wrote to host memory, from its lowest offset on, or
    in the order written where the writes reuse a window."""
    with open(path, "rb") as f:
        data = f.read()
    writes = []
    at = 0
    while at < len(data):
        if at + 12 > len(data):
            raise ValueError(f"{path}: a payload header is cut off at byte {at}")
        _tile, offset, count = struct.unpack_from("<III", data, at)
        at += 12
        if at + count > len(data):
            raise ValueError(f"{path}: a payload is cut off at byte {at}")
        writes.append((offset, data[at:at + count]))
        at += count
    if not writes:
        raise ValueError(f"{path}: the run wrote nothing to the host")
    start = min(offset for offset, _ in writes)
    end = max(offset + len(payload) for offset, payload in writes)
    # An output larger than the host window it lands in comes through that
    # window piece by piece, the host taking each piece before the next:
    # then the payloads in the order written are the output.
    if sum(len(payload) for _, payload in writes) > end - start:
        return b"".join(payload for _, payload in writes)
    image = bytearray(end - start)
    covered = np.zeros(end - start, dtype=bool)
    for offset, payload in writes:
        image[offset - start:offset - start + len(payload)] = payload
        covered[offset - start:offset - start + len(payload)] = True
    if not covered.all():
        raise ValueError(f"{path}: the host writes leave bytes of the output unwritten")
    return bytes(image)


def row_shards(rows, row_block):
    """The balanced split of `rows` into shards of at most `row_block` rows,
    the taller shards first."""
    shards = -(-rows // row_block)
    base, larger = divmod(rows, shards)
    return [base + 1] * larger + [base] * (shards - larger)


def pooled_columns(columns, row_block):
    """For each FP16 value of the output, the column of the pooled vector it
    holds."""
    out = []
    for shard_rows in row_shards(OUTPUT_ROWS, row_block):
        for panel in range(columns // 16):
            out.extend([16 * panel + k for _ in range(shard_rows) for k in range(16)])
    return np.array(out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model", help="model directory with config.json and reference-b1-f143.safetensors")
    parser.add_argument("host_writes", help="the run's VRK_SIM_HOST_WRITES file")
    parser.add_argument("log", help="the run's log")
    parser.add_argument("--bound", type=float, help="largest accepted error")
    parser.add_argument("--row-block", type=int, metavar="N",
                        help="the run's row block, for a log without its verification line (a failed run)")
    args = parser.parse_args(argv)

    try:
        with open(os.path.join(args.model, "config.json"), encoding="utf-8") as f:
            vision = json.load(f)["vision_config"]
        cfg = {field: vision[field] for field in siglip_fixture.SHAPES["tiny"]}
        with open(args.log, encoding="utf-8", errors="replace") as f:
            log = f.read()
        tensors, metadata = siglip_fixture.read_safetensors(
            os.path.join(args.model, "reference-b1-f143.safetensors"))
        built = siglip_fixture.blocking_text(siglip_fixture.blockings_from_log(cfg, log, args.row_block))
        recorded = metadata.get("blocking",
                                siglip_fixture.blocking_text(siglip_fixture.default_blockings(cfg)))
        if recorded != built:
            raise StaleReference("the 8-bit reference was made for other blocks than this build chose "
                             "(tools/siglip_fixture.py MODEL_DIR --f143-only --blocking-log LOG remakes it)")
        row_block = [int(m) for m in re.findall(r"\brow_block_dimension=(\d+)", log)] or \
            ([args.row_block] if args.row_block else [])
        if not row_block:
            raise ValueError(f"{args.log}: no row_block_dimension (the run's verification line gives it)")
        expected = np.asarray(tensors["pooler_output"], dtype=np.float64).reshape(-1)
        columns = expected.size
        if columns != cfg["hidden_size"] or columns % 16:
            raise ValueError("the reference's pooled output does not have the model's width")
        output = host_bytes(args.host_writes)
        if len(output) != 2 * OUTPUT_ROWS * columns:
            raise ValueError(f"{args.host_writes}: {len(output)} bytes written, not the "
                             f"{2 * OUTPUT_ROWS * columns} of {OUTPUT_ROWS} pooled rows")
    except StaleReference as error:
        print(f"{sys.argv[0]}: {error}", file=sys.stderr)
        return 3
    except (OSError, KeyError, ValueError) as error:
        print(f"{sys.argv[0]}: {error}", file=sys.stderr)
        return 2

    actual = np.frombuffer(output, dtype="<f2").astype(np.float64)
    difference = np.abs(actual - expected[pooled_columns(columns, row_block[-1])])
    error = float(difference.max()) if np.isfinite(actual).all() else math.inf
    worst = int(difference.argmax())
    line = f"error against the 8-bit reference {error:.6f} (value {worst}: {actual[worst]:.6f} for " \
           f"{expected[pooled_columns(columns, row_block[-1])][worst]:.6f})"
    if args.bound is None:
        print(line)
        return 0
    passed = error <= args.bound
    print(f"{line}, bound {args.bound:g}: {'passed' if passed else 'EXCEEDED'}")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
