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
so that its own error can be told from the quantisation's.

Usage:
  tools/siglip_fixture.py OUTPUT_DIR                      # the tiny model
  tools/siglip_fixture.py OUTPUT_DIR --shape so400m --no-reference
  tools/siglip_fixture.py OUTPUT_DIR --shape mini --no-reference  # four layers
  tools/siglip_fixture.py OUTPUT_DIR --layers 4 --heads 2 --hidden 128 \
      --intermediate 200 --patch 14 --image 72     # the tiny shape, overridden
  tools/siglip_fixture.py OUTPUT_DIR --f143-reference  # and the 8-bit reference

Only Python 3 and numpy are needed.
"""

import argparse
import json
import math
import os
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


def write_safetensors(path, entries):
    """entries: list of (name, shape, produce), produce() giving a float32 array
    of that shape. Tensors are produced one at a time while writing, so a
    full-size checkpoint never sits in memory as a whole. Data in list order,
    no gaps."""
    header = {}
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
# output features, in blocks of F143_BLOCK x F143_BLOCK (zero-padded to whole
# blocks; the committed models choose no other block size). Each block has
# one power-of-two scale 2^s, the smallest (within -32..31) that brings its
# largest magnitude within F143_LARGEST, taken in float32 arithmetic as the
# encoder takes it; each value is |v| / 2^s rounded to the nearest f143
# value (1 sign, 4 exponent and 3 mantissa bits, exponent bias 8, steps of
# 2^-10 below 2^-7, ties to even, at most 240) times 2^s.
F143_BLOCK = 64
F143_LARGEST = 240.0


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


def f143_rounded(weight):
    """weight [out, in] float32 -> the values the encoder stores, float64."""
    t = weight.T
    rows, cols = t.shape
    b = F143_BLOCK
    padded = np.zeros((-(-rows // b) * b, -(-cols // b) * b), dtype=np.float32)
    padded[:rows, :cols] = t
    largest = np.abs(padded).reshape(padded.shape[0] // b, b, padded.shape[1] // b, b).max(axis=(1, 3))
    scale = np.repeat(np.repeat(f143_block_scales(largest), b, axis=0), b, axis=1)[:rows, :cols]
    magnitude = round_f143(np.ldexp(np.abs(t).astype(np.float64), -scale))
    return (np.sign(t) * np.ldexp(magnitude, scale)).T


def f143_weights(cfg, w):
    """w with the weights of every layer's linears as the encoder stores them
    in 8 bits. Q, K and V are one product of 3 x hidden output features."""
    out = dict(w)
    h = cfg["hidden_size"]
    for layer in range(cfg["num_hidden_layers"]):
        pre = f"vision_model.encoder.layers.{layer}."
        qkv_names = [pre + f"self_attn.{p}_proj.weight" for p in "qkv"]
        qkv = f143_rounded(np.concatenate([w[name] for name in qkv_names]))
        for index, name in enumerate(qkv_names):
            out[name] = qkv[index * h:(index + 1) * h]
        for name in ("self_attn.out_proj.weight", "mlp.fc1.weight", "mlp.fc2.weight"):
            out[pre + name] = f143_rounded(w[pre + name])
    return out


def reference(cfg, w, pixels):
    """Everything in float64; w maps names to float32 (or float64) arrays."""
    f = {name: value.astype(np.float64) for name, value in w.items()}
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
    args = parser.parse_args(argv)
    if args.no_reference and args.f143_reference:
        sys.exit("--f143-reference needs the reference")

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

    weights = {}

    def producer(name, shape):
        def produce():
            array = random_tensor(rng, name, shape)
            if not args.no_reference:
                weights[name] = array
            return array
        return produce

    write_safetensors(os.path.join(args.output, "model.safetensors"),
                      [(name, shape, producer(name, shape))
                       for name, shape in tensor_names_and_shapes(cfg)])

    if not args.no_reference:
        c, image = cfg["num_channels"], cfg["image_size"]
        pixels = rng.uniform(-1.0, 1.0, size=(c, image, image)).astype(np.float32)
        out = reference(cfg, weights, pixels)
        write_safetensors(os.path.join(args.output, "reference-b1.safetensors"),
                          [(name, array.shape, constant(array))
                           for name, array in reference_tensors(cfg, pixels, out)])
        if args.f143_reference:
            out = reference(cfg, f143_weights(cfg, weights), pixels)
            write_safetensors(os.path.join(args.output, "reference-b1-f143.safetensors"),
                              [(name, array.shape, constant(array))
                               for name, array in reference_tensors(cfg, pixels, out)])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
