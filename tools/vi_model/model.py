"""Line recogniser: a small CNN with a transformer encoder layer, and a transformer decoder.

The two halves are exported separately. The encoder maps a [1, 3, 32, W] line to
"memory" of shape [W/4, 1, D] (sequence first); the decoder maps token ids "tgt_inp"
[T, 1] and that memory to "output" [T, 1, V] logits, row t scoring the token after
position t. Both use the sequence-first layout of torch.nn's transformer layers, which
also keeps them off the batch-first inference fast path that does not export."""
import math

import torch
from torch import nn


def conv_block(cin, cout, pool):
    layers = [nn.Conv2d(cin, cout, 3, padding=1, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True)]
    if pool is not None:
        layers.append(nn.MaxPool2d(pool, pool))
    return layers


class ResidualConv(nn.Module):
    """relu(x + bn(conv(relu(bn(conv(x)))))) with the last scale at zero, so a new block is the
    identity on the non-negative maps it follows: it can widen a trained network without
    changing what that network reads, and training then finds a use for it."""

    def __init__(self, channels):
        super().__init__()
        self.branch = nn.Sequential(
            nn.Conv2d(channels, channels, 3, padding=1, bias=False), nn.BatchNorm2d(channels), nn.ReLU(inplace=True),
            nn.Conv2d(channels, channels, 3, padding=1, bias=False), nn.BatchNorm2d(channels))
        nn.init.zeros_(self.branch[4].weight)

    def forward(self, x):
        return torch.relu(x + self.branch(x))


def zero_residual_branches(layer):
    """Makes a pre-norm transformer layer the identity: its attention and feed-forward outputs
    start at zero, as the residual blocks above do."""
    for linear in (layer.self_attn.out_proj, layer.linear2):
        nn.init.zeros_(linear.weight)
        nn.init.zeros_(linear.bias)


class SinusoidalPosition(nn.Module):
    """Adds fixed sine/cosine positions to a [S, N, D] sequence, for any S up to max_len."""

    def __init__(self, dim, max_len=1024):
        super().__init__()
        pos = torch.arange(max_len).unsqueeze(1)
        div = torch.exp(torch.arange(0, dim, 2) * (-math.log(10000.0) / dim))
        table = torch.zeros(max_len, 1, dim)
        table[:, 0, 0::2] = torch.sin(pos * div)
        table[:, 0, 1::2] = torch.cos(pos * div)
        self.register_buffer("table", table)

    def forward(self, x):
        return x + self.table[: x.shape[0]]


class LineEncoder(nn.Module):
    # Each stage of self.cnn is 4 modules (conv, norm, relu, pool); the optional residual
    # blocks follow stages 3 and 4, at heights 4 and 2 (at height 1 a 3x3 block would mostly
    # see padding).
    STAGE_MODULES = 4
    RESIDUAL_STAGES = (3, 4)

    def __init__(self, dim=192, heads=4, ff=768, layers=1, dropout=0.1, residual_convs=False):
        super().__init__()
        # Five stages take the height 32 -> 1 and the width to W/4: one memory position
        # per 4 input columns, enough for the narrowest glyphs at height 32.
        self.cnn = nn.Sequential(
            *conv_block(3, 32, (2, 2)),
            *conv_block(32, 64, (2, 2)),
            *conv_block(64, 128, (2, 1)),
            *conv_block(128, 192, (2, 1)),
            *conv_block(192, dim, (2, 1)),
        )
        # Kept apart from self.cnn so that its parameter names stay those of the plain network.
        self.residual = nn.ModuleList(
            ResidualConv(self.cnn[(stage - 1) * self.STAGE_MODULES].out_channels)
            for stage in self.RESIDUAL_STAGES) if residual_convs else None
        self.position = SinusoidalPosition(dim)
        layer = nn.TransformerEncoderLayer(dim, heads, ff, dropout, norm_first=True)
        self.transformer = nn.TransformerEncoder(layer, layers, norm=nn.LayerNorm(dim))
        # Layers past the first start as the identity, so a deeper encoder can start from a
        # trained one-layer checkpoint.
        for extra in self.transformer.layers[1:]:
            zero_residual_branches(extra)

    def features(self, images):
        if self.residual is None:
            return self.cnn(images)
        n = self.STAGE_MODULES
        f = self.cnn[: (self.RESIDUAL_STAGES[0] - 1) * n](images)
        for stage, block in zip(self.RESIDUAL_STAGES, self.residual):
            f = block(self.cnn[(stage - 1) * n: stage * n](f))
        return self.cnn[self.RESIDUAL_STAGES[-1] * n:](f)

    def forward(self, images, padding_mask=None):
        f = self.features(images)                  # [N, D, 1, W/4]
        seq = f.squeeze(2).permute(2, 0, 1)        # [W/4, N, D]
        return self.transformer(self.position(seq), src_key_padding_mask=padding_mask)


class TokenDecoder(nn.Module):
    def __init__(self, vocab_size, dim=192, heads=4, ff=768, layers=3, dropout=0.1):
        super().__init__()
        self.embed = nn.Embedding(vocab_size, dim)
        self.scale = math.sqrt(dim)
        self.position = SinusoidalPosition(dim)
        layer = nn.TransformerDecoderLayer(dim, heads, ff, dropout, norm_first=True)
        self.transformer = nn.TransformerDecoder(layer, layers, norm=nn.LayerNorm(dim))
        self.classifier = nn.Linear(dim, vocab_size)

    def forward(self, tgt_inp, memory, tgt_padding_mask=None, memory_padding_mask=None):
        t = tgt_inp.shape[0]
        # Causal mask built from the runtime length so the exported graph takes any T.
        steps = torch.arange(t, device=tgt_inp.device)
        causal = (steps.unsqueeze(0) > steps.unsqueeze(1)).float() * -1e9
        x = self.position(self.embed(tgt_inp) * self.scale)
        x = self.transformer(x, memory, tgt_mask=causal, tgt_key_padding_mask=tgt_padding_mask,
                             memory_key_padding_mask=memory_padding_mask)
        return self.classifier(x)


class Recogniser(nn.Module):
    def __init__(self, vocab_size, dim=192, encoder_layers=1, residual_convs=False):
        super().__init__()
        # Saved with each checkpoint, so that the exporter builds the same network.
        self.arch = {"encoder_layers": encoder_layers, "residual_convs": residual_convs}
        self.encoder = LineEncoder(dim, layers=encoder_layers, residual_convs=residual_convs)
        self.decoder = TokenDecoder(vocab_size, dim)
        # A CTC head on the memory makes the encoder align characters to positions early,
        # which the attention decoder learns much faster from than from its own loss alone.
        # Exported only with the CTC guide (export.py --ctc-guide).
        self.ctc_head = nn.Linear(dim, vocab_size)

    def forward(self, images, tgt_inp, memory_padding_mask=None, tgt_padding_mask=None):
        """(decoder logits [T, N, V], CTC logits [S, N, V])."""
        memory = self.encoder(images, memory_padding_mask)
        logits = self.decoder(tgt_inp, memory, tgt_padding_mask, memory_padding_mask)
        return logits, self.ctc_head(memory)


def exported_names(names):
    """The parameter names among `names` that belong to the network every export holds, not
    to the CTC head (which only an export with the guide holds)."""
    return [k for k in names if not k.startswith("ctc_head.")]


@torch.no_grad()
def greedy_decode(model, image, max_runs=129, sos=1, eos=2, encoder=None, decoder=None):
    """Token ids for one [1, 3, 32, W] line, decoded as the engine does: up to 129 decoder
    runs over the whole prefix, argmax with the lowest id winning ties. `encoder` and
    `decoder` replace the model's own halves (GuidedEncoder and GuidedDecoder, say)."""
    memory = (encoder or model.encoder)(image)
    decoder = decoder or model.decoder
    tokens = [sos]
    for _ in range(max_runs):
        tgt = torch.tensor(tokens, dtype=torch.long).unsqueeze(1)
        logits = decoder(tgt, memory)[-1, 0]
        nxt = int(torch.argmax(logits))  # torch.argmax returns the first maximum
        tokens.append(nxt)
        if nxt == eos:
            break
    return tokens


def ctc_reading(best, blank=0):
    """Token ids of the greedy CTC reading of one line, from the best class of each memory
    position [S]: repeats merged, blanks (<pad>) dropped."""
    previous = torch.cat([best.new_full((1,), blank), best[:-1]])
    return best[(best != blank) & (best != previous)]


def guide_targets(best, eos=2):
    """[S] token ids that the guide proposes after 0, 1, 2, ... text tokens: the CTC reading
    of `best` (the head's best class per memory position), then <eos>, then -1 (nothing).
    The reading is never longer than S; in the unlikely case that it is exactly S long the
    <eos> does not fit and the line's end is left to the decoder."""
    positions = best.shape[0]
    rest = best.new_full((positions,), -1)
    return torch.cat([ctc_reading(best), best.new_full((1,), eos), rest])[:positions]


def ctc_guide(tgt_inp, targets, decoder_choice, weight, classes):
    """[T, 1, V] score bonus that leans the decoder towards the encoder's CTC reading.

    `targets` [S] is what guide_targets made of the CTC head's output. Row t scores
    the token after t text tokens; `decoder_choice` [T] is the decoder's own best token for
    each row. While the tokens so far spell the first characters of the CTC reading, a row
    gains `weight` on the reading's next character (or on <eos> once the reading is spelled
    out). From the first token that departs from the reading on, the decoder's own scores
    decide alone. The two readings fail in different ways: the attention decoder loses its
    place in runs of one character (it drops one, or repeats a pair at the end of a line),
    which CTC's position-by-position reading mostly does not, while the decoder's language
    model settles look-alikes that CTC misreads. A bonus smaller than the decoder's usual
    margins only settles close calls.

    One exception: a row where the decoder would repeat its last token and the reading
    expects something else gets no bonus. CTC needs a blank position between two equal
    characters, and a run of narrow glyphs ("...", "ll") can be too short for that at one
    memory position per four pixels, so the reading undercounts such runs."""
    steps = tgt_inp.shape[0]
    expected = torch.cat([targets, tgt_inp.new_full((steps,), -1)])[:steps]
    agrees = (tgt_inp[1:, 0] == expected[: steps - 1]).long()
    departures = torch.cumsum(1 - agrees, 0)
    following = torch.cat([departures.new_zeros(1), departures]) == 0
    last = tgt_inp[:, 0]
    repeat_opposed = (decoder_choice == last) & (expected != last)
    active = following & ~repeat_opposed
    # Comparing with a constant range (`classes` is a plain int) keeps the exported class
    # count static; an unset -1 matches no class.
    bonus = (expected.unsqueeze(1) == torch.arange(classes)).float()
    return (bonus * (active.float() * weight).unsqueeze(1)).unsqueeze(1)


class GuidedEncoder(nn.Module):
    """The encoder, with the guide's targets (guide_targets) appended to the memory as one
    more channel ([S, 1, D + 1]). With GuidedDecoder, the guide on torch's own layers: the
    reference that the exported arrangement (fast_graphs.py) is checked against."""

    def __init__(self, model):
        super().__init__()
        self.encoder = model.encoder
        self.ctc_head = model.ctc_head

    def forward(self, image):
        memory = self.encoder(image)
        targets = guide_targets(self.ctc_head(memory)[:, 0].argmax(-1))
        return torch.cat([memory, targets.float()[:, None, None]], -1)


class GuidedDecoder(nn.Module):
    """The decoder on GuidedEncoder's memory, with the CTC reading folded into its scores
    (see ctc_guide)."""

    def __init__(self, model, weight):
        super().__init__()
        self.decoder = model.decoder
        self.classes = model.ctc_head.out_features
        self.weight = weight

    def forward(self, tgt_inp, memory):
        logits = self.decoder(tgt_inp, memory[:, :, :-1])
        targets = memory[:, 0, -1].long()
        choice = logits[:, 0].argmax(-1)
        return logits + ctc_guide(tgt_inp, targets, choice, self.weight, self.classes)


def guided_halves(model, weight):
    """greedy_decode's `encoder` and `decoder` for the guide at `weight` (none for 0)."""
    if not weight:
        return {}
    return {"encoder": GuidedEncoder(model).eval(), "decoder": GuidedDecoder(model, weight).eval()}
