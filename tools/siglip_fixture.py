#!/usr/bin/env python3
"""Write a random SigLIP vision checkpoint and its reference tensors.

The checkpoint is a directory with "config.json" and "model.safetensors"
(every vision tensor the model reader checks, all F32, with the usual
"vision_model." names, the attention-pooling head included). Unless
--no-reference is given, "reference-b1.safetensors" holds the input image and
the expected activations for one image, computed here in float64 with numpy
only, independently of the C++ code that is checked against them:

  pixel_values              [1, C, image, image]
  embedding                 patch embedding plus position embedding
  encoder_layer_00_norm2    second LayerNorm of (x + attention) in layer 0
  encoder_layer_00_mlp_gelu tanh-approximate GeLU of fc1 of that
  encoder_layer_NN          output of every layer (two digits, zero-padded)
  encoder_layer_26          output of the last layer, whatever the layer count
  post_layernorm            post LayerNorm of the last layer's output
  pooler_output             attention-pooling head, row 0   [1, H]

With --f143-reference, "reference-b1-f143.safetensors" beside it holds the
same tensors of the same image computed with the weights of the encoder
layers' linears as the encoder stores them in 8 bits (f143, see
f143_rounded): the reference that shows what the 8-bit road should compute,
so that its own error can be told from the quantisation's. Each block of
weights has its own scale, so the reference holds only for the blocks the
build chooses: 64 x 64 for the committed models, others at full size. With
--blocking-log LOG the blocks are read from the log of a run of the same
model (see blockings_from_log) and recorded in the file's metadata
("blocking"); --f143-only writes this file alone, for the checkpoint and the
image already in OUTPUT_DIR.

Usage:
  tools/siglip_fixture.py OUTPUT_DIR                      # the tiny model
  tools/siglip_fixture.py OUTPUT_DIR --shape so400m --no-reference
  tools/siglip_fixture.py OUTPUT_DIR --shape mini --no-reference  # four layers
  tools/siglip_fixture.py OUTPUT_DIR --layers 4 --heads 2 --hidden 128 \
      --intermediate 200 --patch 14 --image 72     # the tiny shape, overridden
  tools/siglip_fixture.py OUTPUT_DIR --f143-reference  # and the 8-bit reference
  tools/siglip_fixture.py DIR --f143-only --blocking-log RUN_LOG  # for DIR's model

Only Python 3 and numpy are needed.
"""

import argparse
import json
import math
import os
import re
import struct
import sys

import numpy as np

SHAPES = {
    # The committed test model: a 4 by 4 patch grid with 4 pixels discarded
    # at the right and bottom edges, and an MLP width that is not a multiple
    # of 16 so that padding paths are exercised.
    "tiny": dict(hidden_size=64, num_attention_heads=4, intermediate_size=100,
                 num_hidden_layers=2, patch_size=8, image_size=36, num_channels=3),
    # Four small layers, for tests that need a layer beyond the tiny model's.
    "mini": dict(hidden_size=16, num_attention_heads=2, intermediate_size=32,
                 num_hidden_layers=4, patch_size=4, image_size=8, num_channels=3),
    # Full-size vision tower, for build-only benchmarks; never committed.
    "so400m": dict(hidden_size=1152, num_attention_heads=16, intermediate_size=4304,
                   num_hidden_layers=27, patch_size=14, image_size=384, num_channels=3),
}

# Command-line flags that override one field of a shape.
OVERRIDES = [("layers", "num_hidden_layers"), ("heads", "num_attention_heads"),
             ("hidden", "hidden_size"), ("intermediate", "intermediate_size"),
             ("patch", "patch_size"), ("image", "image_size")]

LAYER_NORM_EPS = 1e-6
# The MAP-only road always reads the final hidden state under this name.
FINAL_LAYER_NAME = "encoder_layer_26"


def tensor_names_and_shapes(cfg):
    """Every tensor of the checkpoint, in the order the model reader checks them."""
    h = cfg["hidden_size"]
    i = cfg["intermediate_size"]
    c = cfg["num_channels"]
    p = cfg["patch_size"]
    g = cfg["image_size"] // p
    out = [
        ("vision_model.embeddings.patch_embedding.weight", (h, c, p, p)),
        ("vision_model.embeddings.patch_embedding.bias", (h,)),
        ("vision_model.embeddings.position_embedding.weight", (g * g, h)),
    ]
    for layer in range(cfg["num_hidden_layers"]):
        prefix = f"vision_model.encoder.layers.{layer}"
        for norm in ("layer_norm1", "layer_norm2"):
            out.append((f"{prefix}.{norm}.weight", (h,)))
            out.append((f"{prefix}.{norm}.bias", (h,)))
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            out.append((f"{prefix}.self_attn.{proj}.weight", (h, h)))
            out.append((f"{prefix}.self_attn.{proj}.bias", (h,)))
        out.append((f"{prefix}.mlp.fc1.weight", (i, h)))
        out.append((f"{prefix}.mlp.fc1.bias", (i,)))
        out.append((f"{prefix}.mlp.fc2.weight", (h, i)))
        out.append((f"{prefix}.mlp.fc2.bias", (h,)))
    out += [
        ("vision_model.post_layernorm.weight", (h,)),
        ("vision_model.post_layernorm.bias", (h,)),
        ("vision_model.head.probe", (1, 1, h)),
        ("vision_model.head.attention.in_proj_weight", (3 * h, h)),
        ("vision_model.head.attention.in_proj_bias", (3 * h,)),
        ("vision_model.head.attention.out_proj.weight", (h, h)),
        ("vision_model.head.attention.out_proj.bias", (h,)),
        ("vision_model.head.layernorm.weight", (h,)),
        ("vision_model.head.layernorm.bias", (h,)),
        ("vision_model.head.mlp.fc1.weight", (i, h)),
        ("vision_model.head.mlp.fc1.bias", (i,)),
        ("vision_model.head.mlp.fc2.weight", (h, i)),
        ("vision_model.head.mlp.fc2.bias", (h,)),
    ]
    return out


def random_tensor(rng, name, shape):
    """Values of a plausible scale: unit-variance activations stay bounded."""
    if name.endswith("norm1.weight") or name.endswith("norm2.weight") or \
            name.endswith("layernorm.weight"):
        return (1.0 + 0.1 * rng.standard_normal(shape)).astype(np.float32)
    if name.endswith("bias"):
        return (0.02 * rng.standard_normal(shape)).astype(np.float32)
    if name.endswith("position_embedding.weight") or name.endswith("probe"):
        return (0.1 * rng.standard_normal(shape)).astype(np.float32)
    # Weights: fan-in is everything but the first dimension.
    fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 1
    scale = 1.0 / math.sqrt(max(fan_in, 1))
    return (scale * rng.standard_normal(shape, dtype=np.float32)).astype(np.float32)


def write_safetensors(path, entries, metadata=None):
    """entries: list of (name, shape, produce), produce() giving a float32 array
    of that shape. Tensors are produced one at a time while writing, so a
    full-size checkpoint never sits in memory as a whole. Data in list order,
    no gaps. metadata: texts by name, for the header's "__metadata__"."""
    header = {"__metadata__": dict(metadata)} if metadata else {}
    offset = 0
    for name, shape, _ in entries:
        size = int(np.prod(shape, dtype=np.int64)) * 4
        header[name] = {"dtype": "F32", "shape": list(shape),
                        "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    # Pad the header with blanks so that the data area starts 8-byte aligned.
    text += b" " * ((8 - (8 + len(text)) % 8) % 8)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for name, shape, produce in entries:
            array = np.ascontiguousarray(produce(), dtype="<f4")
            if tuple(array.shape) != tuple(shape):
                raise ValueError(f"{name}: shape {array.shape}, expected {shape}")
            f.write(array.tobytes())
    os.replace(tmp, path)


def read_safetensors(path):
    """(arrays by name, metadata) of an F32 safetensors file; the arrays map
    the file rather than read it."""
    with open(path, "rb") as f:
        (length,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(length))
    metadata = header.pop("__metadata__", {})
    arrays = {}
    for name, entry in header.items():
        if entry["dtype"] != "F32":
            raise ValueError(f"{path}: {name} is {entry['dtype']}, not F32")
        start, end = entry["data_offsets"]
        shape = tuple(entry["shape"])
        arrays[name] = np.memmap(path, dtype="<f4", mode="r", offset=8 + length + start, shape=shape) \
            if end > start else np.zeros(shape, dtype=np.float32)
    return arrays, metadata


def constant(array):
    return lambda: array


# ---------------------------------------------------------------- reference


def layer_norm(x, weight, bias, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * weight + bias


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def linear(x, weight, bias):
    return x @ weight.T + bias


def multi_head_attention(q, k, v, heads):
    """q: [Sq, H], k and v: [Sk, H]; heads split the columns in order."""
    sq, hidden = q.shape
    d = hidden // heads
    out = np.empty((sq, hidden))
    for head in range(heads):
        cols = slice(head * d, (head + 1) * d)
        scores = q[:, cols] @ k[:, cols].T / math.sqrt(d)
        scores -= scores.max(axis=-1, keepdims=True)
        weights = np.exp(scores)
        weights /= weights.sum(axis=-1, keepdims=True)
        out[:, cols] = weights @ v[:, cols]
    return out


def patches(pixels, cfg):
    """pixels [C, image, image] -> [S, C*P*P], rows in grid order, (c, y, x) inside."""
    c = cfg["num_channels"]
    p = cfg["patch_size"]
    g = cfg["image_size"] // p
    cropped = pixels[:, :g * p, :g * p]
    return cropped.reshape(c, g, p, g, p).transpose(1, 3, 0, 2, 4).reshape(g * g, c * p * p)


# The encoder's 8-bit weights: the matrix product reads a weight as input by
# output features, in blocks of inner x output features that the build chooses
# for each linear (see Blocking; zero-padded to whole blocks). Each block has
# one power-of-two scale 2^s, the smallest (within -32..31) that brings its
# largest magnitude within F143_LARGEST, taken in float32 arithmetic as the
# encoder takes it; each value is |v| / 2^s rounded to the nearest f143
# value (1 sign, 4 exponent and 3 mantissa bits, exponent bias 8, steps of
# 2^-10 below 2^-7, ties to even, at most 240) times 2^s.
F143_LARGEST = 240.0
# The linears of an encoder layer, in the order the build plans them.
LINEARS = ("qkv", "attention_output", "mlp_up", "mlp_down")
# The block of every linear when the build's own choice is not given: what
# the committed models' builds choose.
DEFAULT_BLOCK = (64, 64)


def round_f143(x):
    """x >= 0 (float64): the nearest f143 magnitude, ties to even."""
    x = np.minimum(x, F143_LARGEST)
    _, exponent = np.frexp(x)  # x = m * 2^exponent, 0.5 <= m < 1
    step = np.where(x < 2.0 ** -7, 2.0 ** -10, np.ldexp(1.0, exponent - 4))
    return np.round(x / step) * step


def f143_block_scales(largest):
    """largest: float32 block magnitudes -> integer scales s."""
    with np.errstate(divide="ignore"):
        s = np.ceil(np.log2(largest / np.float32(F143_LARGEST)))
    s = np.where(largest == 0, 0, np.clip(s, -32, 31))
    return s.astype(np.int64)


def f143_rounded(weight, block=DEFAULT_BLOCK):
    """weight [out, in] float32 -> the values the encoder stores, float64;
    block: (input features, output features) of one scale block."""
    t = np.asarray(weight, dtype=np.float32).T
    rows, cols = t.shape
    bi, bo = block
    padded = np.zeros((-(-rows // bi) * bi, -(-cols // bo) * bo), dtype=np.float32)
    padded[:rows, :cols] = t
    largest = np.abs(padded).reshape(padded.shape[0] // bi, bi, padded.shape[1] // bo, bo).max(axis=(1, 3))
    scale = np.repeat(np.repeat(f143_block_scales(largest), bi, axis=0), bo, axis=1)[:rows, :cols]
    magnitude = round_f143(np.ldexp(np.abs(t).astype(np.float64), -scale))
    return (np.sign(t) * np.ldexp(magnitude, scale)).T


# ----------------------------------------------------------------- blocking
#
# The build chooses each linear's blocks per layer and logs most of its
# choice. From a log of the run (or of a build-only run) of the same model
# and settings: the configuration line gives the weight storage, each
# linear's precision and the tuning's overrides; each layer's "selected
# SigLIP GEMM blocking" lines give the Q/K/V and MLP-up output widths and row
# blocks and the MLP-down row block and inner width (the GeLU's blocks, the
# MLP-up output width). The inner widths of the other three are the tuning's
# or 64. The attention output and MLP-down output widths are not logged: they
# follow from the row block by the build's rule for an output width
# (output_block_width below).

DEFAULT_INNER_BLOCK = 64
OUTPUT_WIDTHS = (32, 64, 128)
MAX_TRANSFER_BYTES = 16592  # one exchange transfer; a weight block must fit one
CARD_TILES = 1472

LOG_FIELD = re.compile(r"(\w+)=(\"[^\"]*\"|\S+)")


def ceil_div(a, b):
    return -(-a // b)


def output_block_width(rows, row_block, inner_block, columns, tiles, requested):
    """The output width the build chooses for a linear with 8-bit weights."""
    if requested:
        return requested
    if columns % 64:
        raise ValueError(f"output columns {columns} are not divisible by 64")
    shards = ceil_div(rows, row_block)

    def block_set(width):
        blocks = columns // width * shards
        waves = ceil_div(blocks, tiles)
        return blocks, waves, 4 * blocks >= 3 * tiles * waves

    best, best_set = 64, block_set(64)
    baseline_waves = best_set[1]
    for width in OUTPUT_WIDTHS:
        if columns % width or inner_block * width > MAX_TRANSFER_BYTES:
            continue
        candidate = block_set(width)
        if not candidate[2] or candidate[1] > baseline_waves:
            continue
        if best_set[2] and not (candidate[1] < best_set[1] or
                                (candidate[1] == best_set[1] and candidate[0] > best_set[0])):
            continue
        best, best_set = width, candidate
    return best


def log_fields(line, marker):
    return {k: v.strip('"') for k, v in LOG_FIELD.findall(line[line.index(marker) + len(marker):])}


def struct_field(text, name):
    """The value of `name: value` in a logged debug structure."""
    match = re.search(rf"\b{name}: (\w+)", text)
    if not match:
        raise ValueError(f"the log's configuration has no {name}")
    return match.group(1)


def blockings_from_log(cfg, text, row_block_dimension=None):
    """[layer] -> {linear: (inner, output)} (None: the linear keeps 16-bit
    weights), from the build's log; row_block_dimension: the run's row block
    where the log does not give it."""
    config_lines = [line for line in text.splitlines() if "configured encoder tile-memory policy" in line]
    if not config_lines:
        raise ValueError("the log has no encoder configuration line")
    config = config_lines[-1]
    if "weight_storage=F143" not in config:
        raise ValueError("the logged build keeps 16-bit weights: it has no 8-bit reference")
    precision = {name: struct_field(config, name) for name in ("qkv", "attention_output", "mlp_up", "mlp_down")}
    tuning = {name: int(struct_field(config, name)) for name in (
        "gemm_row_block_rows", "row_gemm_inner_block_columns", "qkv_inner_block_columns",
        "attention_output_inner_block_columns", "mlp_up_inner_block_columns", "gemm_output_block_columns",
        "attention_output_block_columns", "mlp_down_output_block_columns")}
    f16_layers = int(re.search(r"resident_f16_layers=(\d+)", config).group(1))
    for line in text.splitlines():
        match = re.search(r"\brow_block_dimension=(\d+)", line)
        if match:
            row_block_dimension = int(match.group(1))
    selected = {}
    for line in text.splitlines():
        if "selected SigLIP GEMM blocking" not in line:
            continue
        layer = int(re.search(r"siglip_encoder_layer\{layer=(\d+)\}", line).group(1))
        fields = log_fields(line, "selected SigLIP GEMM blocking")
        selected.setdefault(layer, {})[fields["operation"]] = {k: int(v) for k, v in fields.items()
                                                                if k != "operation"}

    rows = (cfg["image_size"] // cfg["patch_size"]) ** 2
    hidden = cfg["hidden_size"]
    default_inner = tuning["row_gemm_inner_block_columns"] or DEFAULT_INNER_BLOCK
    out = []
    for layer in range(cfg["num_hidden_layers"]):
        chosen = selected.get(layer)
        if not chosen or set(chosen) != {"qkv", "mlp_up", "mlp_down"}:
            raise ValueError(f"the log has no complete GEMM blocking for layer {layer}")
        # Later layers than the configured prefix fall back to expanded weights.
        kinds = {name: ("F143Expanded" if layer >= f16_layers and kind != "F16" else kind)
                 for name, kind in precision.items()}
        blocks = {
            "qkv": (tuning["qkv_inner_block_columns"] or default_inner, chosen["qkv"]["output_block_columns"]),
            "mlp_up": (tuning["mlp_up_inner_block_columns"] or default_inner,
                       chosen["mlp_up"]["output_block_columns"]),
        }
        # The attention output never chooses its row block automatically.
        if kinds["attention_output"] == "F143Native":
            attention_rows = row_block_dimension
        else:
            attention_rows = tuning["gemm_row_block_rows"] or row_block_dimension
        if attention_rows is None:
            raise ValueError("the log has no row_block_dimension (a run's verification line gives it)")
        inner = tuning["attention_output_inner_block_columns"] or default_inner
        blocks["attention_output"] = (inner, output_block_width(
            rows, attention_rows, inner, hidden, CARD_TILES,
            tuning["attention_output_block_columns"] or tuning["gemm_output_block_columns"]))
        down = chosen["mlp_down"]
        blocks["mlp_down"] = (down["inner_block_columns"], output_block_width(
            rows, down["row_block_rows"], down["inner_block_columns"], hidden, CARD_TILES,
            tuning["mlp_down_output_block_columns"] or tuning["gemm_output_block_columns"]))
        out.append({name: (None if kinds[name] == "F16" else blocks[name]) for name in LINEARS})
    return out


def blocking_text(blockings):
    """The blockings as one line per distinct layer pattern, for the
    reference's metadata and for comparing with another log's."""
    return json.dumps([{name: list(block) if block else None for name, block in layer.items()}
                       for layer in blockings], separators=(",", ":"))


def default_blockings(cfg):
    return [{name: DEFAULT_BLOCK for name in LINEARS} for _ in range(cfg["num_hidden_layers"])]


class F143Weights:
    """The weights with every layer's linears as the encoder stores them in 8
    bits, in float64, made a layer at a time as the forward pass asks for
    them. Q, K and V are one product of 3 x hidden output features."""

    def __init__(self, cfg, w, blockings):
        self.cfg, self.w, self.blockings = cfg, w, blockings
        self.layer, self.cache = None, {}

    def __getitem__(self, name):
        match = re.match(r"vision_model\.encoder\.layers\.(\d+)\.(self_attn\.\w+_proj|mlp\.fc\d)\.weight$", name)
        if not match:
            return np.asarray(self.w[name], dtype=np.float64)
        layer = int(match.group(1))
        if layer != self.layer:
            self.layer, self.cache = layer, self.quantised(layer)
        return self.cache[name]

    def quantised(self, layer):
        h = self.cfg["hidden_size"]
        blocks = self.blockings[layer]
        pre = f"vision_model.encoder.layers.{layer}."
        out = {}

        def stored(names, block):
            if block is None:  # 16-bit weights: the float reference's own
                return [np.asarray(self.w[n], dtype=np.float64) for n in names]
            fused = f143_rounded(np.concatenate([np.asarray(self.w[n]) for n in names]), block)
            return [fused[i * h:(i + 1) * h] for i in range(len(names))] if len(names) > 1 else [fused]

        qkv_names = [pre + f"self_attn.{p}_proj.weight" for p in "qkv"]
        out.update(zip(qkv_names, stored(qkv_names, blocks["qkv"])))
        for linear, name in (("attention_output", "self_attn.out_proj.weight"),
                             ("mlp_up", "mlp.fc1.weight"), ("mlp_down", "mlp.fc2.weight")):
            out[pre + name] = stored([pre + name], blocks[linear])[0]
        return out


class Float64:
    """Names to float64 arrays, converted as they are asked for."""

    def __init__(self, w):
        self.w = w

    def __getitem__(self, name):
        return np.asarray(self.w[name], dtype=np.float64)


def reference(cfg, w, pixels):
    """Everything in float64; w maps names to float32 (or float64) arrays,
    converted as the pass reaches them."""
    f = w if isinstance(w, F143Weights) else Float64(w)
    h = cfg["hidden_size"]
    heads = cfg["num_attention_heads"]
    eps = cfg["layer_norm_eps"]
    out = {}

    patch_w = f["vision_model.embeddings.patch_embedding.weight"].reshape(h, -1)
    x = patches(pixels.astype(np.float64), cfg) @ patch_w.T
    x += f["vision_model.embeddings.patch_embedding.bias"]
    x += f["vision_model.embeddings.position_embedding.weight"]
    out["embedding"] = x

    for layer in range(cfg["num_hidden_layers"]):
        pre = f"vision_model.encoder.layers.{layer}."
        y = layer_norm(x, f[pre + "layer_norm1.weight"], f[pre + "layer_norm1.bias"], eps)
        q = linear(y, f[pre + "self_attn.q_proj.weight"], f[pre + "self_attn.q_proj.bias"])
        k = linear(y, f[pre + "self_attn.k_proj.weight"], f[pre + "self_attn.k_proj.bias"])
        v = linear(y, f[pre + "self_attn.v_proj.weight"], f[pre + "self_attn.v_proj.bias"])
        attn = multi_head_attention(q, k, v, heads)
        x = x + linear(attn, f[pre + "self_attn.out_proj.weight"],
                       f[pre + "self_attn.out_proj.bias"])
        y = layer_norm(x, f[pre + "layer_norm2.weight"], f[pre + "layer_norm2.bias"], eps)
        up = gelu_tanh(linear(y, f[pre + "mlp.fc1.weight"], f[pre + "mlp.fc1.bias"]))
        if layer == 0:
            out["encoder_layer_00_norm2"] = y
            out["encoder_layer_00_mlp_gelu"] = up
        x = x + linear(up, f[pre + "mlp.fc2.weight"], f[pre + "mlp.fc2.bias"])
        out[f"encoder_layer_{layer:02}"] = x
    out[FINAL_LAYER_NAME] = x

    post = layer_norm(x, f["vision_model.post_layernorm.weight"],
                      f["vision_model.post_layernorm.bias"], eps)
    out["post_layernorm"] = post

    head = "vision_model.head."
    in_w = f[head + "attention.in_proj_weight"]
    in_b = f[head + "attention.in_proj_bias"]
    probe = f[head + "probe"].reshape(1, h)
    q = linear(probe, in_w[:h], in_b[:h])
    k = linear(post, in_w[h:2 * h], in_b[h:2 * h])
    v = linear(post, in_w[2 * h:], in_b[2 * h:])
    pooled = linear(multi_head_attention(q, k, v, heads),
                    f[head + "attention.out_proj.weight"], f[head + "attention.out_proj.bias"])
    y = layer_norm(pooled, f[head + "layernorm.weight"], f[head + "layernorm.bias"], eps)
    pooled = pooled + linear(gelu_tanh(linear(y, f[head + "mlp.fc1.weight"], f[head + "mlp.fc1.bias"])),
                             f[head + "mlp.fc2.weight"], f[head + "mlp.fc2.bias"])
    out["pooler_output"] = pooled[0:1]
    return out


def reference_tensors(cfg, pixels, out):
    """The reference file's tensors, batch dimension first, in a fixed order."""
    names = ["embedding", "encoder_layer_00_norm2", "encoder_layer_00_mlp_gelu"]
    names += [f"encoder_layer_{layer:02}" for layer in range(cfg["num_hidden_layers"])]
    if FINAL_LAYER_NAME not in names:
        names.append(FINAL_LAYER_NAME)
    names += ["post_layernorm"]
    tensors = [("pixel_values", pixels[np.newaxis].astype(np.float32))]
    tensors += [(name, out[name][np.newaxis].astype(np.float32)) for name in names]
    tensors.append(("pooler_output", out["pooler_output"].astype(np.float32)))
    return tensors


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="directory to write (created if missing)")
    parser.add_argument("--shape", choices=sorted(SHAPES), default="tiny")
    parser.add_argument("--seed", type=int, default=8)
    # Each of these replaces one field of the chosen shape.
    for flag, field in OVERRIDES:
        parser.add_argument(f"--{flag}", type=int, dest=field, metavar="N")
    parser.add_argument("--no-reference", action="store_true",
                        help="write only config.json and model.safetensors")
    parser.add_argument("--f143-reference", action="store_true",
                        help="also write reference-b1-f143.safetensors (8-bit layer weights)")
    parser.add_argument("--blocking-log", metavar="LOG",
                        help="round the 8-bit weights in the blocks this log of a run of the same model "
                             "shows the build choosing (default: 64 x 64 everywhere)")
    parser.add_argument("--f143-only", action="store_true",
                        help="write only reference-b1-f143.safetensors, for the checkpoint and the image "
                             "already in OUTPUT_DIR")
    args = parser.parse_args(argv)
    if args.no_reference and (args.f143_reference or args.f143_only):
        sys.exit("the 8-bit reference needs the reference")
    if args.blocking_log and not (args.f143_reference or args.f143_only):
        sys.exit("--blocking-log needs --f143-reference or --f143-only")
    if args.f143_only:
        return write_f143_only(args.output, args.blocking_log)

    cfg = dict(SHAPES[args.shape])
    for flag, field in OVERRIDES:
        value = getattr(args, field)
        if value is not None:
            if value < 1:
                sys.exit(f"--{flag} must be positive")
            cfg[field] = value
    cfg["layer_norm_eps"] = LAYER_NORM_EPS
    if cfg["image_size"] < cfg["patch_size"] or cfg["hidden_size"] % cfg["num_attention_heads"]:
        sys.exit("inconsistent model shape")
    rng = np.random.default_rng(args.seed)
    os.makedirs(args.output, exist_ok=True)

    config = {"model_type": "siglip_vision_model", "vision_config": {
        "hidden_size": cfg["hidden_size"],
        "image_size": cfg["image_size"],
        "intermediate_size": cfg["intermediate_size"],
        "num_attention_heads": cfg["num_attention_heads"],
        "num_channels": cfg["num_channels"],
        "num_hidden_layers": cfg["num_hidden_layers"],
        "patch_size": cfg["patch_size"],
        "layer_norm_eps": cfg["layer_norm_eps"],
    }}
    with open(os.path.join(args.output, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
        f.write("\n")

    def producer(name, shape):
        return lambda: random_tensor(rng, name, shape)

    checkpoint = os.path.join(args.output, "model.safetensors")
    write_safetensors(checkpoint, [(name, shape, producer(name, shape))
                                   for name, shape in tensor_names_and_shapes(cfg)])

    if not args.no_reference:
        # Read back as the pass reaches them: a full-size checkpoint never
        # sits in memory as a whole.
        weights, _ = read_safetensors(checkpoint)
        c, image = cfg["num_channels"], cfg["image_size"]
        pixels = rng.uniform(-1.0, 1.0, size=(c, image, image)).astype(np.float32)
        out = reference(cfg, weights, pixels)
        write_safetensors(os.path.join(args.output, "reference-b1.safetensors"),
                          [(name, array.shape, constant(array))
                           for name, array in reference_tensors(cfg, pixels, out)])
        if args.f143_reference:
            write_f143_reference(args.output, cfg, weights, pixels, args.blocking_log)
    return 0


def write_f143_reference(output, cfg, weights, pixels, blocking_log):
    """reference-b1-f143.safetensors in `output`; with a log, in the blocks it
    shows (recorded in the file's metadata as "blocking"), else in 64 x 64."""
    metadata = None
    blockings = default_blockings(cfg)
    if blocking_log:
        with open(blocking_log, encoding="utf-8", errors="replace") as f:
            try:
                blockings = blockings_from_log(cfg, f.read())
            except ValueError as error:
                sys.exit(f"{blocking_log}: {error}")
        metadata = {"blocking": blocking_text(blockings)}
    out = reference(cfg, F143Weights(cfg, weights, blockings), pixels)
    write_safetensors(os.path.join(output, "reference-b1-f143.safetensors"),
                      [(name, array.shape, constant(array))
                       for name, array in reference_tensors(cfg, pixels, out)], metadata)


def write_f143_only(output, blocking_log):
    with open(os.path.join(output, "config.json"), encoding="utf-8") as f:
        vision = json.load(f)["vision_config"]
    cfg = {field: vision[field] for field in SHAPES["tiny"]}
    cfg["layer_norm_eps"] = vision.get("layer_norm_eps", LAYER_NORM_EPS)
    weights, _ = read_safetensors(os.path.join(output, "model.safetensors"))
    reference_b1, _ = read_safetensors(os.path.join(output, "reference-b1.safetensors"))
    pixels = np.asarray(reference_b1["pixel_values"][0])
    write_f143_reference(output, cfg, weights, pixels, blocking_log)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
