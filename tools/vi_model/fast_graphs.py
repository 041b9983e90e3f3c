"""The two halves as they are exported: the same network as model.Recogniser in evaluation
mode, for a batch of one, arranged for the engine's decoding loop.

The engine runs the decoder once per token over the whole prefix, with nothing carried
between runs but the tokens and the encoder's "memory" (whose shape is ours to choose).
So the encoder does once per line what would otherwise be repeated at every run:
- the keys and values of every decoder layer's cross-attention, projected from the memory
  in one matrix product; "memory" holds them instead of the memory itself
  ([S, 1, 2 * layers * D], keys then values for layer 0, then layer 1, ...);
- with the CTC guide, the guide's targets (model.guide_targets) as one more channel.
The decoder works on [T, D] matrices, so every linear layer is one Gemm on its own named
weight (onnx_import.py reads them back by name), and it has far fewer reshaping nodes than
the export of torch's transformer layers: the many short decoder runs of a line spend much
of their time in per-node overhead.
"""
import math

import torch
from torch import nn
from torch.nn import functional as F

from model import ctc_guide, guide_targets


def _heads(x, heads):
    """[L, D] -> [H, L, D / H]."""
    return x.reshape(x.shape[0], heads, -1).transpose(0, 1)


def _attend(q, k, v, heads, mask=None):
    """Multi-head attention of q [T, D] over k, v [S, D] (projections already applied),
    scaled as torch's MultiheadAttention scales it; returns [T, D]."""
    q = _heads(q, heads) / math.sqrt(q.shape[1] // heads)
    scores = torch.matmul(q, _heads(k, heads).transpose(1, 2))
    if mask is not None:
        scores = scores + mask
    out = torch.matmul(torch.softmax(scores, -1), _heads(v, heads))
    return out.transpose(0, 1).reshape(q.shape[1], -1)


def _feed_forward(layer, x, dim):
    """A decoder layer's last block on x [rows, D]: norm, two linear layers, residual."""
    h = F.layer_norm(x, (dim,), layer.norm3.weight, layer.norm3.bias, layer.norm3.eps)
    return x + F.linear(F.relu(F.linear(h, layer.linear1.weight, layer.linear1.bias)),
                        layer.linear2.weight, layer.linear2.bias)


def _final_norm(decoder, x, dim):
    norm = decoder.transformer.norm
    return F.layer_norm(x, (dim,), norm.weight, norm.bias, norm.eps)


class CrossKeysValues(nn.Module):
    """The cross-attention key and value projections of every decoder layer, stacked into
    one linear layer: rows [2 l D, (2 l + 1) D) are layer l's keys, the next D its values."""

    def __init__(self, decoder):
        super().__init__()
        dim = decoder.embed.embedding_dim
        weights, biases = [], []
        for layer in decoder.transformer.layers:
            weights.append(layer.multihead_attn.in_proj_weight[dim:].detach().clone())
            biases.append(layer.multihead_attn.in_proj_bias[dim:].detach().clone())
        self.weight = nn.Parameter(torch.cat(weights))
        self.bias = nn.Parameter(torch.cat(biases))


class CrossQueries(nn.Module):
    """One decoder layer's cross-attention query projection, on its own."""

    def __init__(self, layer, dim):
        super().__init__()
        self.weight = nn.Parameter(layer.multihead_attn.in_proj_weight[:dim].detach().clone())
        self.bias = nn.Parameter(layer.multihead_attn.in_proj_bias[:dim].detach().clone())


class FastEncoder(nn.Module):
    def __init__(self, model, guide=False):
        super().__init__()
        self.encoder = model.encoder
        self.cross_kv = CrossKeysValues(model.decoder)
        self.ctc_head = model.ctc_head if guide else None

    def forward(self, image):
        memory = self.encoder(image)[:, 0]                       # [S, D]
        out = F.linear(memory, self.cross_kv.weight, self.cross_kv.bias)
        if self.ctc_head is not None:
            targets = guide_targets(F.linear(memory, self.ctc_head.weight, self.ctc_head.bias).argmax(-1))
            out = torch.cat([out, targets.float().unsqueeze(1)], 1)
        return out.unsqueeze(1)


class FastDecoder(nn.Module):
    def __init__(self, model, guide_weight=0.0):
        super().__init__()
        self.decoder = model.decoder
        self.dim = model.decoder.embed.embedding_dim
        self.heads = model.decoder.transformer.layers[0].self_attn.num_heads
        self.cross_q = nn.ModuleList(CrossQueries(layer, self.dim) for layer in model.decoder.transformer.layers)
        self.guide_weight = guide_weight
        self.classes = model.decoder.classifier.out_features

    def forward(self, tgt_inp, memory):
        dec = self.decoder
        tokens = tgt_inp[:, 0]
        steps = torch.arange(tokens.shape[0])
        causal = (steps.unsqueeze(0) > steps.unsqueeze(1)).float() * -1e9
        x = dec.embed(tokens) * dec.scale + dec.position.table[: tokens.shape[0], 0]
        kv = memory[:, 0]
        for i, layer in enumerate(dec.transformer.layers):
            h = F.layer_norm(x, (self.dim,), layer.norm1.weight, layer.norm1.bias, layer.norm1.eps)
            qkv = F.linear(h, layer.self_attn.in_proj_weight, layer.self_attn.in_proj_bias)
            q, k, v = qkv.split(self.dim, 1)
            a = _attend(q, k, v, self.heads, causal)
            x = x + F.linear(a, layer.self_attn.out_proj.weight, layer.self_attn.out_proj.bias)

            h = F.layer_norm(x, (self.dim,), layer.norm2.weight, layer.norm2.bias, layer.norm2.eps)
            q = F.linear(h, self.cross_q[i].weight, self.cross_q[i].bias)
            base = 2 * i * self.dim
            a = _attend(q, kv[:, base: base + self.dim], kv[:, base + self.dim: base + 2 * self.dim], self.heads)
            x = x + F.linear(a, layer.multihead_attn.out_proj.weight, layer.multihead_attn.out_proj.bias)

            x = _feed_forward(layer, x, self.dim)
        x = _final_norm(dec, x, self.dim)
        logits = F.linear(x, dec.classifier.weight, dec.classifier.bias).unsqueeze(1)   # [T, 1, V]
        if not self.guide_weight:
            return logits
        targets = memory[:, 0, -1].long()
        choice = logits[:, 0].argmax(-1)
        return logits + ctc_guide(tgt_inp, targets, choice, self.guide_weight, self.classes)


def _batch_heads(x, batch, heads):
    """[B * L, D] -> [B, H, L, D / H]."""
    return x.reshape(batch, -1, heads, x.shape[1] // heads).transpose(1, 2)


def _batch_attend(q, k, v, batch, heads, mask):
    """Multi-head attention of q [B * T, D] over k, v [B, S, D] (projections applied) for
    each line of the batch; `mask` adds to the scores ([T, T] or [B, 1, 1, S]). [B * T, D]."""
    dim = q.shape[1]
    q = _batch_heads(q, batch, heads) / math.sqrt(dim // heads)
    k = k.reshape(batch, -1, heads, dim // heads).permute(0, 2, 3, 1)
    v = v.reshape(batch, -1, heads, dim // heads).transpose(1, 2)
    scores = torch.matmul(q, k) + mask
    out = torch.matmul(torch.softmax(scores, -1), v)
    return out.transpose(1, 2).reshape(-1, dim)


def batch_ctc_guide(tgt_inp, targets, decoder_choice, weight, classes):
    """model.ctc_guide for every line of a batch: tgt_inp [T, B], targets [B, S] (-1 where
    a line's memory is padding, which is what the guide proposes past a line's end anyway),
    decoder_choice [T, B]; returns the [T, B, V] bonus. Each line's bonus depends on its
    own column only."""
    steps = tgt_inp.shape[0]
    tokens = tgt_inp.transpose(0, 1)                                          # [B, T]
    expected = torch.cat([targets, torch.full_like(tokens, -1)], 1)[:, :steps]
    agrees = (tokens[:, 1:] == expected[:, : steps - 1]).long()
    departures = torch.cumsum(1 - agrees, 1)
    following = torch.cat([torch.zeros_like(tokens[:, :1]), departures], 1) == 0
    repeat_opposed = (decoder_choice.transpose(0, 1) == tokens) & (expected != tokens)
    active = following & ~repeat_opposed
    bonus = (expected.unsqueeze(2) == torch.arange(classes)).float()
    return (bonus * (active.float() * weight).unsqueeze(2)).transpose(0, 1)


class BatchDecoder(FastDecoder):
    """FastDecoder for a batch of lines read together: tgt_inp [T, B] (every line has the
    same number of tokens so far), memory [S, B, C] where a line whose encoder gave fewer
    than S positions is padded at the end, and memory_lengths [B] (int64), each line's own
    number of positions. Cross-attention gives the padding no weight, and the CTC guide
    reads no target from it, so each line's scores are its own, as FastDecoder would give
    them for the line alone. Output [T, B, V]. Same parameters and names as FastDecoder."""

    def forward(self, tgt_inp, memory, memory_lengths):
        dec = self.decoder
        steps, batch = tgt_inp.shape[0], tgt_inp.shape[1]
        positions = memory.shape[0]
        order = torch.arange(steps)
        causal = (order.unsqueeze(0) > order.unsqueeze(1)).float() * -1e9
        valid = torch.arange(positions).unsqueeze(0) < memory_lengths.unsqueeze(1)     # [B, S]
        padding = ((~valid).float() * -1e9)[:, None, None, :]
        tokens = tgt_inp.transpose(0, 1)                                              # [B, T]
        x = dec.embed(tokens) * dec.scale + dec.position.table[:steps, 0]
        x = x.reshape(-1, self.dim)                                                   # [B * T, D]
        kv = memory.transpose(0, 1)                                                   # [B, S, C]
        for i, layer in enumerate(dec.transformer.layers):
            h = F.layer_norm(x, (self.dim,), layer.norm1.weight, layer.norm1.bias, layer.norm1.eps)
            qkv = F.linear(h, layer.self_attn.in_proj_weight, layer.self_attn.in_proj_bias)
            q, k, v = qkv.split(self.dim, 1)
            a = _batch_attend(q, k.reshape(batch, -1, self.dim), v.reshape(batch, -1, self.dim),
                              batch, self.heads, causal)
            x = x + F.linear(a, layer.self_attn.out_proj.weight, layer.self_attn.out_proj.bias)

            h = F.layer_norm(x, (self.dim,), layer.norm2.weight, layer.norm2.bias, layer.norm2.eps)
            q = F.linear(h, self.cross_q[i].weight, self.cross_q[i].bias)
            base = 2 * i * self.dim
            a = _batch_attend(q, kv[:, :, base: base + self.dim],
                              kv[:, :, base + self.dim: base + 2 * self.dim], batch, self.heads, padding)
            x = x + F.linear(a, layer.multihead_attn.out_proj.weight, layer.multihead_attn.out_proj.bias)

            x = _feed_forward(layer, x, self.dim)
        x = _final_norm(dec, x, self.dim)
        logits = F.linear(x, dec.classifier.weight, dec.classifier.bias)
        logits = logits.reshape(batch, steps, self.classes).transpose(0, 1)        # [T, B, V]
        if not self.guide_weight:
            return logits
        targets = torch.where(valid, kv[:, :, -1].long(), torch.full_like(tokens[:, :1], -1))
        return logits + batch_ctc_guide(tgt_inp, targets, logits.argmax(-1), self.guide_weight, self.classes)


class IncrementalDecoder(FastDecoder):
    """BatchDecoder for the newest position only, carrying the self-attention keys and values
    of the earlier positions from run to run instead of computing the whole prefix again.

    Inputs: tgt_inp [T, B] (int64, every token so far, "<sos>" first: the embedding reads
    only the last, the CTC guide the whole prefix), memory [S, B, C] and memory_lengths [B]
    as for BatchDecoder, and past [2 L, B, T - 1, D]: for each of the L decoder layers its
    self-attention keys (slice 2 l) and values (slice 2 l + 1) of positions 0 .. T - 2, as
    the previous run returned them in "present" (T - 1 = 0 at the first run).
    Outputs: output [1, B, V], the scores of position T - 1 (BatchDecoder's last row), and
    present [2 L, B, T, D], past with position T - 1 appended. A line's rows depend on its
    own column of every input only, so a line that is done is dropped from every input of
    the next run. Same parameters and names as FastDecoder."""

    def forward(self, tgt_inp, memory, memory_lengths, past):
        dec = self.decoder
        steps, batch = tgt_inp.shape[0], tgt_inp.shape[1]
        positions = memory.shape[0]
        heads, dim = self.heads, self.dim
        valid = torch.arange(positions).unsqueeze(0) < memory_lengths.unsqueeze(1)     # [B, S]
        padding = ((~valid).float() * -1e9)[:, None, None, :]
        last = tgt_inp[steps - 1:]                                                    # [1, B]
        x = dec.embed(last[0]) * dec.scale + dec.position.table[steps - 1: steps, 0]  # [B, D]
        kv = memory.transpose(0, 1)                                                   # [B, S, C]
        present = []
        for i, layer in enumerate(dec.transformer.layers):
            h = F.layer_norm(x, (dim,), layer.norm1.weight, layer.norm1.bias, layer.norm1.eps)
            qkv = F.linear(h, layer.self_attn.in_proj_weight, layer.self_attn.in_proj_bias)
            q, k, v = qkv.split(dim, 1)
            k = torch.cat([past[2 * i], k.unsqueeze(1)], 1)                            # [B, T, D]
            v = torch.cat([past[2 * i + 1], v.unsqueeze(1)], 1)
            present += [k, v]
            # The newest position sees every position so far: no mask.
            a = _batch_attend(q, k, v, batch, heads, 0.0)
            x = x + F.linear(a, layer.self_attn.out_proj.weight, layer.self_attn.out_proj.bias)

            h = F.layer_norm(x, (dim,), layer.norm2.weight, layer.norm2.bias, layer.norm2.eps)
            q = F.linear(h, self.cross_q[i].weight, self.cross_q[i].bias)
            base = 2 * i * dim
            a = _batch_attend(q, kv[:, :, base: base + dim], kv[:, :, base + dim: base + 2 * dim],
                              batch, heads, padding)
            x = x + F.linear(a, layer.multihead_attn.out_proj.weight, layer.multihead_attn.out_proj.bias)

            x = _feed_forward(layer, x, dim)
        x = _final_norm(dec, x, dim)
        logits = F.linear(x, dec.classifier.weight, dec.classifier.bias)                # [B, V]
        present = torch.stack(present)                                                # [2 L, B, T, D]
        if self.guide_weight:
            targets = torch.where(valid, kv[:, :, -1].long(),
                                  torch.full_like(last[0], -1).unsqueeze(1))
            logits = logits + last_ctc_guide(tgt_inp, targets, logits.argmax(-1), self.guide_weight,
                                             self.classes)
        return logits.unsqueeze(0), present


class _Reshape(torch.autograd.Function):
    """x.reshape(shape) where a 0 in `shape` keeps x's dimension at that index and -1 is
    inferred, as ONNX's Reshape reads its shape: exported as one Reshape of a constant
    shape, where torch.onnx would compute a shape with two free dimensions at every run."""

    @staticmethod
    def forward(ctx, x, shape):
        return x.reshape([x.shape[i] if d == 0 else d for i, d in enumerate(shape)])

    @staticmethod
    def symbolic(g, x, shape):
        return g.op("Reshape", x, g.op("Constant", value_t=torch.tensor(shape, dtype=torch.int64)))


def _reshape(x, shape):
    return _Reshape.apply(x, tuple(shape))


class _PadEnd(torch.autograd.Function):
    """x [N, M] padded with `count` columns of `value` after its own: one Pad of constant
    pads (torch.onnx computes the pads of F.pad with seven nodes and their constants)."""

    @staticmethod
    def forward(ctx, x, count, value):
        return F.pad(x, (0, count), value=value)

    @staticmethod
    def symbolic(g, x, count, value):
        return g.op("Pad", x, g.op("Constant", value_t=torch.tensor([0, 0, 0, count], dtype=torch.int64)),
                    g.op("Constant", value_t=torch.tensor(value, dtype=torch.float32)), mode_s="constant")


class ByLineDecoder(FastDecoder):
    """IncrementalDecoder reading "memory_by_line" [B, C, S] in place of memory [S, B, C]
    (the same values with each line's positions last), written so that the runtime has few
    nodes to run and no shape to compute at every run: a page's many short runs spend much
    of their time in per-node overhead. Same inputs and outputs, same scores and carried
    state to float rounding (layer 0's keys and values exactly), same parameters and names.

    Every reshape has a constant shape: -1 for its one free dimension, or, where two are
    free, 0 for "keep this one" (_reshape), where torch.onnx would compute the shape from
    the input's at every run. Self-attention does not split the keys and values by head:
    the query becomes a block matrix [H, D] per line, row h holding head h's part of the
    scaled query and zeros elsewhere, so the keys [T, D] as they are times its transpose
    give every head's scores [T, H], and the weights [H, T] times the values [T, D] give
    [H, D], of which each channel keeps its own head's row (sums with exact zeros). A
    layer's cross-attention keys and values are channel rows of the memory, [B, D, S], a
    reshape away from [B, H, D / H, S] by head: the keys as the scores want them, the
    values used as values x weights^T; nothing is transposed but the small weights."""

    def __init__(self, model, guide_weight=0.0):
        super().__init__(model, guide_weight)
        width = self.dim // self.heads
        channel_heads = torch.arange(self.dim) // width
        # [H, D]: 1 where channel d belongs to head h. Exact weights in the sums over heads.
        self.by_head = (channel_heads.unsqueeze(0) == torch.arange(self.heads).unsqueeze(1)).float()
        self.query_by_head = self.by_head / math.sqrt(width)
        self.class_ids = torch.arange(self.classes)
        # What the padding adds to the cross-attention scores: nothing where a line has
        # memory, -1e9 past its end (float32, as IncrementalDecoder's mask).
        self.open, self.closed = torch.tensor(0.0), torch.tensor(-1e9)
        self.no_target = torch.tensor(-1.0)
        # The guide compares the tokens with its targets padded to at least as many
        # positions as the decoder has (the position table bounds the tokens).
        self.guide_padding = model.decoder.position.table.shape[0]

    def forward(self, tgt_inp, memory_by_line, memory_lengths, past):
        dec = self.decoder
        dim, heads = self.dim, self.heads
        width = dim // heads
        steps = tgt_inp.shape[0]
        last = tgt_inp[-1]                                                             # [B]
        x = dec.embed(last) * dec.scale + dec.position.table[steps - 1]                # [B, D]
        valid = torch.arange(memory_by_line.shape[2]) < memory_lengths.unsqueeze(1)    # [B, S]
        padding = _reshape(torch.where(valid, self.open, self.closed), (0, 1, 1, -1))  # [B, 1, 1, S]
        carried = past.split(1, 0)                                                     # [1, B, T - 1, D] each
        present = []
        for i, layer in enumerate(dec.transformer.layers):
            h = F.layer_norm(x, (dim,), layer.norm1.weight, layer.norm1.bias, layer.norm1.eps)
            qkv = F.linear(h, layer.self_attn.in_proj_weight, layer.self_attn.in_proj_bias)
            q, k, v = qkv.reshape(1, -1, 1, 3 * dim).split(dim, 3)                     # [1, B, 1, D] each
            k = torch.cat([carried[2 * i], k], 2)                                      # [1, B, T, D]
            v = torch.cat([carried[2 * i + 1], v], 2)
            present += [k, v]
            # The newest position sees every position so far: no mask. The keys are the
            # left operand, as they are; the scores come out [1, B, T, H].
            scores = torch.matmul(k, (q * self.query_by_head).transpose(2, 3))
            weights = torch.softmax(scores, 2).transpose(2, 3)                         # [1, B, H, T]
            a = (torch.matmul(weights, v) * self.by_head).sum((0, 2))                  # [B, D]
            x = x + F.linear(a, layer.self_attn.out_proj.weight, layer.self_attn.out_proj.bias)

            h = F.layer_norm(x, (dim,), layer.norm2.weight, layer.norm2.bias, layer.norm2.eps)
            q = F.linear(h, self.cross_q[i].weight, self.cross_q[i].bias)
            base = 2 * i * dim
            keys = _reshape(memory_by_line[:, base: base + dim], (0, heads, width, -1))       # [B, H, W, S]
            values = _reshape(memory_by_line[:, base + dim: base + 2 * dim], (0, heads, width, -1))
            q = q.reshape(-1, heads, 1, width) / math.sqrt(width)
            weights = torch.softmax(torch.matmul(q, keys) + padding, -1)              # [B, H, 1, S]
            a = torch.matmul(values, weights.transpose(2, 3)).reshape(-1, dim)        # [B, D]
            x = x + F.linear(a, layer.multihead_attn.out_proj.weight, layer.multihead_attn.out_proj.bias)

            x = _feed_forward(layer, x, dim)
        x = _final_norm(dec, x, dim)
        logits = F.linear(x, dec.classifier.weight, dec.classifier.bias)                # [B, V]
        if self.guide_weight:
            logits = self.guided(logits, tgt_inp, last, memory_by_line[:, -1], valid)
        return logits.unsqueeze(0), torch.cat(present, 0)                              # [1, B, V], [2 L, B, T, D]

    def guided(self, logits, tgt_inp, last, reading, valid):
        """last_ctc_guide's bonus added to the scores [B, V]: the guide's targets are the
        memory's last channel, reading [B, S] (none past a line's own positions)."""
        steps = tgt_inp.shape[0]
        tokens = tgt_inp.t()                                                           # [B, T]
        targets = torch.where(valid, reading, self.no_target)
        expected = _PadEnd.apply(targets, self.guide_padding, -1.0)[:, :steps].long()  # [B, T]
        # Row T - 1 follows the reading while tokens 1 .. T - 1 spell its first T - 1 entries.
        following = (tokens[:, 1:] == expected[:, :-1]).sum(1) == steps - 1
        now = expected[:, -1]
        repeat_allowed = (logits.argmax(-1) != last) | (now == last)
        now = torch.where(following & repeat_allowed, now, -1)
        return torch.where(now.unsqueeze(1) == self.class_ids, logits + self.guide_weight, logits)


def last_ctc_guide(tgt_inp, targets, decoder_choice, weight, classes):
    """batch_ctc_guide's last row alone: tgt_inp [T, B], targets [B, S], decoder_choice [B]
    (the decoder's best token at position T - 1); returns the [B, V] bonus."""
    steps = tgt_inp.shape[0]
    tokens = tgt_inp.transpose(0, 1)                                          # [B, T]
    expected = torch.cat([targets, torch.full_like(tokens, -1)], 1)[:, :steps]
    # Row T - 1 follows the reading while tokens 1 .. T - 1 spell its first T - 1 entries.
    departures = (tokens[:, 1:] != expected[:, : steps - 1]).long().sum(1)
    now = expected[:, steps - 1]
    newest = tokens[:, steps - 1]
    active = (departures == 0) & ~((decoder_choice == newest) & (now != newest))
    bonus = (now.unsqueeze(1) == torch.arange(classes)).float()
    return bonus * (active.float() * weight).unsqueeze(1)
