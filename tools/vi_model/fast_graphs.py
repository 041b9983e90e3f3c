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
        positions = self.positions(memory)
        heads, dim = self.heads, self.dim
        valid = torch.arange(positions).unsqueeze(0) < memory_lengths.unsqueeze(1)     # [B, S]
        padding = ((~valid).float() * -1e9)[:, None, None, :]
        last = tgt_inp[steps - 1:]                                                    # [1, B]
        x = dec.embed(last[0]) * dec.scale + dec.position.table[steps - 1: steps, 0]  # [B, D]
        kv = self.lines_first(memory)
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
            a = self.cross_attend(kv, 2 * i * dim, q, batch, padding)
            x = x + F.linear(a, layer.multihead_attn.out_proj.weight, layer.multihead_attn.out_proj.bias)

            x = _feed_forward(layer, x, dim)
        x = _final_norm(dec, x, dim)
        logits = F.linear(x, dec.classifier.weight, dec.classifier.bias)                # [B, V]
        present = torch.stack(present)                                                # [2 L, B, T, D]
        if self.guide_weight:
            targets = torch.where(valid, self.guide_reading(kv),
                                  torch.full_like(last[0], -1).unsqueeze(1))
            logits = logits + last_ctc_guide(tgt_inp, targets, logits.argmax(-1), self.guide_weight,
                                             self.classes)
        return logits.unsqueeze(0), present

    # The memory [S, B, C] as the layers read it: [B, S, C].
    def positions(self, memory):
        return memory.shape[0]

    def lines_first(self, memory):
        return memory.transpose(0, 1)

    def cross_attend(self, kv, base, q, batch, padding):
        """Cross-attention of q [B, D] over the keys at channels base .. base + D and the
        values after them; [B, D]."""
        dim = self.dim
        return _batch_attend(q, kv[:, :, base: base + dim], kv[:, :, base + dim: base + 2 * dim],
                             batch, self.heads, padding)

    def guide_reading(self, kv):
        """The CTC guide's targets [B, S], the memory's last channel."""
        return kv[:, :, -1].long()


class ByLineDecoder(IncrementalDecoder):
    """IncrementalDecoder reading "memory_by_line" [B, C, S] in place of memory [S, B, C]:
    the same values with each line's positions last. A layer's cross-attention keys and
    values are then channel rows of the memory, [B, D, S], which a reshape turns into
    [B, H, D / H, S] by head: the keys transposed for the scores, the values transposed
    for the weighted sum, which is computed as values^T x weights^T. The runtime slices
    them out of the memory at every run but transposes nothing; IncrementalDecoder's
    graph split and transposed the whole memory at every run. Same scores, same
    parameters and names."""

    def positions(self, memory):
        return memory.shape[2]

    def lines_first(self, memory):
        return memory

    def cross_attend(self, kv, base, q, batch, padding):
        heads, dim = self.heads, self.dim
        width, positions = dim // heads, kv.shape[2]
        keys = kv[:, base: base + dim].reshape(batch, heads, width, positions)
        values = kv[:, base + dim: base + 2 * dim].reshape(batch, heads, width, positions)
        q = q.reshape(batch, heads, 1, width) / math.sqrt(width)
        weights = torch.softmax(torch.matmul(q, keys) + padding, -1)                 # [B, H, 1, S]
        return torch.matmul(values, weights.reshape(batch, heads, positions, 1)).reshape(batch, dim)

    def guide_reading(self, kv):
        return kv[:, -1].long()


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
