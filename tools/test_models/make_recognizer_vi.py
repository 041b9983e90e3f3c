"""Synthetic Vietnamese recognisers: an encoder and decoders whose choices are known.

The encoder averages its input over channels and rows: "memory" has shape [1, 1, 1, W],
so the decoder can read both the line's mean grey level (in [0, 1]) and the width W it
was resized to. Every decoder turns a list of target token ids, one per position of
"tgt_inp", into scores: 5 for the target, 0 for every other class.

Writes, each folder a weights directory with model_encoder.onnx, model_decoder.onnx and
vocab.json:
  recognizer_vi_end_first/      always "<eos>": no text
  recognizer_vi_counter/        the token after id t is the next digit ("<sos>" -> "0",
                                "9" -> "0"): never ends, spells 0123456789 0123...
  recognizer_vi_grey_width/     position 0: "a", "b" or "c" for a black, mid-grey or white
                                line; positions 1-3: the three digits of W; then "<eos>";
                                output laid out [1, T, V]
  recognizer_vi_scripted/       row t of a fixed score table (see _SCRIPT)
  recognizer_vi_decoder_rank2/      output [T, V]
  recognizer_vi_decoder_no_classes/ output [T, 1, 0]
  recognizer_vi_decoder_one_row/    output [1, 1, V] whatever T, choosing "a"
  recognizer_vi_encoder_float64/    "memory" is a 64-bit float tensor
Decoders that read a batch of lines ("memory_lengths" [B] beside tgt_inp [T, B] and memory
[S, B, 1]), on an encoder whose "memory" is [W, 1, 1], the mean grey of each column:
  recognizer_vi_batch_grey_length/  line b: "a", "b" or "c" for 2 x its mean grey over its own
                                    memory_lengths[b] positions, while t < memory_lengths[b] / 10,
                                    then "<eos>"; output [T, B, V]
  recognizer_vi_batch_one_line/     the same rows for line 0 only: output [T, 1, V] whatever B
  recognizer_vi_batch_rank2/        declares memory_lengths, but output [T, V]
  recognizer_vi_batch_classes/      the grey-length decoder (V = 7, though declared free) for
                                    a vocabulary of 14 ids
  recognizer_vi_batch_old_encoder/  the grey-length decoder on the [1, 1, 1, W] encoder
Decoders that also carry state between runs ("past" [2, B, P, 1] in, "present"
[2, B, P + 1, 1] out, "output" [1, B, V]: the newest position's scores only), on the column
encoder:
  recognizer_vi_carried_grey_length/ the grey-length decoder's last row, except that the
                                    letter is read from the carried state: the first run
                                    appends each line's letter to "present", and every run
                                    spells the letter at carried position 0, so a line
                                    handed another line's row reads that line's letter
  recognizer_vi_carried_grey_count/ the same, but spelling 2, 4 or 6 letters for "a", "b" or
                                    "c" (read from the carried state too), whatever the width
  recognizer_vi_carried_by_line/     the carried grey-length decoder reading "memory_by_line"
                                    [B, 1, S], the same values with positions last
  recognizer_vi_by_line_no_lengths/  the same without "memory_lengths" (to refuse)
  recognizer_vi_carried_stale/      returns "past" as "present", one position short
  recognizer_vi_ctc_channel_*/      the by-line decoder whose metadata names channel 0 (the
                                    grey means: no class ids), channel 1 (which its memory
                                    lacks) or "last" as the one holding the CTC reading
  recognizer_vi_carried_*/          declarations outside the contract (see build()), with
                                    the batch grey-length decoder's rows and "present" = "past"
"""
import json
import math

import numpy as np
from onnx import TensorProto, helper

from onnx_util import const, float_input, float_output, save

SOS, EOS = 1, 2
SCORE = 5.0

LETTERS = ["a", "b", "c"]
DIGITS = [str(d) for d in range(10)]

# Scores of the scripted decoder over 8 classes (ids 4-6 are "a", "b", "c"; id 7 is a
# "chars" entry spelled "<mask>"). Each row's softmax gives round probabilities:
#   row 0: ids 4 and 5 tie at p = 0.2            -> 4 "a" (the lower id wins)
#   row 1: id 0 "<pad>" at p = 0.3               -> no text, not in the confidence
#   row 2: id 7 "<mask>" at p = 0.3              -> no text, counted in the confidence
#   row 3: id 6 "c" at p = 8/15, all scores +100 -> exp() overflows unless shifted
#   row 4: id 2 "<eos>" at p = 13/20
_SCRIPT_CLASSES = 8


def _script():
    rows = np.zeros((5, _SCRIPT_CLASSES), dtype=np.float32)
    rows[0, 4] = rows[0, 5] = math.log(2.0)
    rows[1, 0] = math.log(3.0)
    rows[2, 7] = math.log(3.0)
    rows[3, :] = 100.0
    rows[3, 6] = 100.0 + math.log(8.0)
    rows[4, EOS] = math.log(13.0)
    return rows


def _encoder(output_type=TensorProto.FLOAT):
    nodes = [helper.make_node("ReduceMean", ["image"], ["mean"], axes=[1, 2], keepdims=1)]
    if output_type == TensorProto.FLOAT:
        nodes[0].output[0] = "memory"
    else:
        nodes.append(helper.make_node("Cast", ["mean"], ["memory"], to=output_type))
    # The input is deliberately not called "x": the recogniser must read its name.
    return helper.make_graph(nodes, "mean_encoder", [float_input("image", [1, 3, 32, "W"])],
                             [helper.make_tensor_value_info("memory", output_type,
                                                            [1, 1, 1, "W"])])


def _decoder_inputs():
    return [helper.make_tensor_value_info("tgt_inp", TensorProto.INT64, ["T", 1]),
            float_input("memory", [1, 1, 1, "W"])]


def _positions():
    """Nodes giving "positions" = [0, 1, .., T-1] and "tokens" = tgt_inp as [T]."""
    nodes = [
        helper.make_node("Squeeze", ["tgt_inp", "axis1"], ["tokens"]),
        helper.make_node("Shape", ["tgt_inp"], ["tgt_shape"]),
        helper.make_node("Gather", ["tgt_shape", "zero"], ["length"], axis=0),
        helper.make_node("Range", ["zero", "length", "one"], ["positions"]),
    ]
    inits = [const("axis1", [1], np.int64), const("zero", 0, np.int64),
             const("one", 1, np.int64)]
    return nodes, inits


def _one_hot_scores(classes, layout):
    """Nodes turning int64 "targets" [T] into "output" of `layout` "T1V", "1TV" or "TV"."""
    nodes = [helper.make_node("OneHot", ["targets", "depth", "on_off"],
                              ["scores" if layout != "TV" else "output"], axis=-1)]
    inits = [const("depth", classes, np.int64), const("on_off", [0.0, SCORE])]
    if layout != "TV":
        nodes.append(helper.make_node("Unsqueeze", ["scores", "unsqueeze_axis"], ["output"]))
        inits.append(const("unsqueeze_axis", [1 if layout == "T1V" else 0], np.int64))
    return nodes, inits


def _output_info(classes, layout):
    shape = {"T1V": ["T", 1, classes], "1TV": [1, "T", classes], "TV": ["T", classes]}[layout]
    return float_output("output", shape)


def _decoder(name, target_nodes, target_inits, classes, layout="T1V"):
    pos_nodes, pos_inits = _positions()
    score_nodes, score_inits = _one_hot_scores(classes, layout)
    return helper.make_graph(pos_nodes + target_nodes + score_nodes, name, _decoder_inputs(),
                             [_output_info(classes, layout)],
                             pos_inits + target_inits + score_inits)


def _end_first_decoder(layout="T1V", name="end_first"):
    nodes = [helper.make_node("Mul", ["tokens", "zero"], ["zeros"]),
             helper.make_node("Add", ["zeros", "eos"], ["targets"])]
    return _decoder(name, nodes, [const("eos", EOS, np.int64)], 4 + len(DIGITS), layout)


def _counter_decoder():
    # next = 4 + (max(t - 3, 0) mod 10): "<sos>" (1) -> 4 "0", 4 "0" -> 5 "1", 13 "9" -> 4.
    nodes = [helper.make_node("Sub", ["tokens", "three"], ["shifted"]),
             helper.make_node("Max", ["shifted", "zero"], ["clipped"]),
             helper.make_node("Mod", ["clipped", "ten"], ["digit"]),
             helper.make_node("Add", ["digit", "four"], ["targets"])]
    inits = [const("three", 3, np.int64), const("ten", 10, np.int64),
             const("four", 4, np.int64)]
    return _decoder("counter", nodes, inits, 4 + len(DIGITS))


def _grey_width_decoder():
    letter_id, digit_id = 4, 4 + len(LETTERS)
    nodes = [
        # Position 0: the nearest of "a", "b", "c" to 2 x the mean grey.
        helper.make_node("ReduceMean", ["memory"], ["grey"], keepdims=0),
        helper.make_node("Mul", ["grey", "two"], ["grey2"]),
        helper.make_node("Round", ["grey2"], ["grey_rounded"]),
        helper.make_node("Cast", ["grey_rounded"], ["grey_step"], to=TensorProto.INT64),
        helper.make_node("Add", ["grey_step", "letter_id"], ["letter"]),
        # Positions 1-3: hundreds, tens and units of W, as digit tokens.
        helper.make_node("Shape", ["memory"], ["memory_shape"]),
        helper.make_node("Gather", ["memory_shape", "three"], ["width"], axis=0),
        helper.make_node("Div", ["width", "hundred"], ["hundreds"]),
        helper.make_node("Div", ["width", "ten"], ["width_tens"]),
        helper.make_node("Mod", ["width_tens", "ten"], ["tens"]),
        helper.make_node("Mod", ["width", "ten"], ["units"]),
        helper.make_node("Concat", ["hundreds", "tens", "units"], ["width_digits"], axis=0),
        helper.make_node("Add", ["width_digits", "digit_id"], ["width_tokens"]),
        helper.make_node("Unsqueeze", ["letter", "zero_axis"], ["letter_1"]),
        helper.make_node("Concat", ["letter_1", "width_tokens", "eos_1"], ["script"], axis=0),
        # A run past "<eos>" (T = 6) indexes outside the script and fails.
        helper.make_node("Gather", ["script", "positions"], ["targets"], axis=0),
    ]
    inits = [const("two", 2.0), const("letter_id", letter_id, np.int64),
             const("three", [3], np.int64), const("hundred", 100, np.int64),
             const("ten", 10, np.int64), const("digit_id", digit_id, np.int64),
             const("zero_axis", [0], np.int64), const("eos_1", [EOS], np.int64)]
    return _decoder("grey_width", nodes, inits, 4 + len(LETTERS) + len(DIGITS), layout="1TV")


def _scripted_decoder():
    nodes = [helper.make_node("Unsqueeze", ["length", "zero_axis"], ["end"]),
             helper.make_node("Slice", ["script", "start", "end", "zero_axis"], ["rows"]),
             helper.make_node("Unsqueeze", ["rows", "one_axis"], ["output"])]
    pos_nodes, pos_inits = _positions()
    inits = [const("script", _script()), const("start", [0], np.int64),
             const("zero_axis", [0], np.int64), const("one_axis", [1], np.int64)]
    return helper.make_graph(pos_nodes + nodes, "scripted", _decoder_inputs(),
                             [_output_info(_SCRIPT_CLASSES, "T1V")], pos_inits + inits)


def _no_classes_decoder():
    graph = _end_first_decoder(name="no_classes")
    graph.node[-1].output[0] = "full"
    graph.node.append(helper.make_node("Slice", ["full", "zero_1", "zero_1", "two_1"],
                                       ["output"]))
    graph.initializer.extend([const("zero_1", [0], np.int64), const("two_1", [2], np.int64)])
    graph.output[0].CopyFrom(float_output("output", ["T", 1, 0]))
    return graph


def _one_row_decoder():
    # Always one row that chooses "a", so the second run (T = 2) gets too few values.
    nodes = [helper.make_node("Slice", ["tokens", "zero_1", "one_1"], ["first"]),
             helper.make_node("Mul", ["first", "zero"], ["zeros"]),
             helper.make_node("Add", ["zeros", "four"], ["targets"])]
    inits = [const("zero_1", [0], np.int64), const("one_1", [1], np.int64),
             const("four", 4, np.int64)]
    return _decoder("one_row", nodes, inits, 4 + len(LETTERS))


def _column_encoder():
    """ "memory" [W, 1, 1]: the mean grey of each column."""
    # [1, 1, 1, W] -> [W, 1, 1, 1] -> [W, 1, 1].
    nodes = [helper.make_node("ReduceMean", ["image"], ["mean"], axes=[1, 2], keepdims=1),
             helper.make_node("Transpose", ["mean"], ["columns"], perm=[3, 0, 1, 2]),
             helper.make_node("Squeeze", ["columns", "last_axis"], ["memory"])]
    return helper.make_graph(nodes, "column_encoder", [float_input("image", [1, 3, 32, "W"])],
                             [float_output("memory", ["W", 1, 1])],
                             [const("last_axis", [3], np.int64)])


def _grey_letter_nodes():
    """Nodes computing "letter" [B], each line's letter id from its mean grey over its own
    memory positions, and the inputs "memory" [S, B, 1], "memory_lengths" [B] they read."""
    return [
        # valid [S, B]: position s < memory_lengths[b].
        helper.make_node("Shape", ["memory"], ["memory_shape"]),
        helper.make_node("Gather", ["memory_shape", "zero"], ["positions_count"], axis=0),
        helper.make_node("Range", ["zero", "positions_count", "one"], ["memory_positions"]),
        helper.make_node("Unsqueeze", ["memory_positions", "one_axis"], ["memory_positions_1"]),
        helper.make_node("Less", ["memory_positions_1", "memory_lengths"], ["valid"]),
        helper.make_node("Cast", ["valid"], ["valid_f"], to=TensorProto.FLOAT),
        # Each line's mean grey over its own positions.
        helper.make_node("Squeeze", ["memory", "two_axis"], ["greys"]),
        helper.make_node("Mul", ["greys", "valid_f"], ["own_greys"]),
        helper.make_node("ReduceSum", ["own_greys", "zero_axis"], ["grey_sum"], keepdims=0),
        helper.make_node("Cast", ["memory_lengths"], ["lengths_f"], to=TensorProto.FLOAT),
        helper.make_node("Div", ["grey_sum", "lengths_f"], ["grey"]),
        helper.make_node("Mul", ["grey", "two"], ["grey2"]),
        helper.make_node("Round", ["grey2"], ["grey_rounded"]),
        helper.make_node("Cast", ["grey_rounded"], ["grey_step"], to=TensorProto.INT64),
        helper.make_node("Add", ["grey_step", "letter_id"], ["letter"]),            # [B]
    ]


def _grey_letter_inits(classes):
    return [const("zero", 0, np.int64), const("one", 1, np.int64), const("ten", 10, np.int64),
            const("one_axis", [1], np.int64), const("two_axis", [2], np.int64),
            const("zero_axis", [0], np.int64), const("two", 2.0),
            const("letter_id", 4, np.int64), const("eos", EOS, np.int64),
            const("depth", classes, np.int64), const("on_off", [0.0, SCORE])]


def _batch_grey_length_decoder(output_shape=("T", "B", 4 + len(LETTERS)), rows="all", name="batch"):
    classes = 4 + len(LETTERS)
    nodes = _grey_letter_nodes() + [
        # Row t of line b: the letter while t < lengths[b] / 10, else "<eos>".
        helper.make_node("Shape", ["tgt_inp"], ["tgt_shape"]),
        helper.make_node("Gather", ["tgt_shape", "zero"], ["steps"], axis=0),
        helper.make_node("Range", ["zero", "steps", "one"], ["step_positions"]),
        helper.make_node("Unsqueeze", ["step_positions", "one_axis"], ["step_positions_1"]),
        helper.make_node("Div", ["memory_lengths", "ten"], ["letter_count"]),
        helper.make_node("Less", ["step_positions_1", "letter_count"], ["spells"]),   # [T, B]
        helper.make_node("Mul", ["tgt_inp", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "letter"], ["letters"]),
        helper.make_node("Add", ["zeros", "eos"], ["ends"]),
        helper.make_node("Where", ["spells", "letters", "ends"], ["targets"]),
        helper.make_node("OneHot", ["targets", "depth", "on_off"], ["scores"], axis=-1),
    ]
    inits = _grey_letter_inits(classes)
    if rows == "all":
        nodes[-1].output[0] = "output"
    elif rows == "first":
        nodes.append(helper.make_node("Slice", ["scores", "zero_1", "one_1", "one_axis"], ["output"]))
        inits += [const("zero_1", [0], np.int64), const("one_1", [1], np.int64)]
    else:  # "flat": [T, B, V] -> [T * B, V]
        nodes.append(helper.make_node("Reshape", ["scores", "flat_shape"], ["output"]))
        inits.append(const("flat_shape", [-1, classes], np.int64))
    inputs = [helper.make_tensor_value_info("tgt_inp", TensorProto.INT64, ["T", "B"]),
              float_input("memory", ["S", "B", 1]),
              helper.make_tensor_value_info("memory_lengths", TensorProto.INT64, ["B"])]
    return helper.make_graph(nodes, name, inputs, [float_output("output", list(output_shape))],
                             inits)


CARRIED = {"past": [2, "B", "P", 1], "present": [2, "B", "P1", 1],
           "output": [1, "B", 4 + len(LETTERS)]}


def _carried_decoder(kind="grey_length", past=CARRIED["past"], present=CARRIED["present"],
                     output=CARRIED["output"], past_type=TensorProto.FLOAT, lengths=True,
                     present_from="cast"):
    """kind "grey_length" and "stale" as in the module's docstring; "declared": the batch
    grey-length decoder with "past" and "present" beside it, declared as given (a file to
    refuse when opened, never run). "present" is computed from "past" so that the runtime's
    shape inference agrees with its declaration (it would override a conflicting one):
    `present_from` "cast", "unsqueeze" (one more axis) or "three_slices" (slice 0 again)."""
    classes = 4 + len(LETTERS)
    if kind == "declared":
        graph = _batch_grey_length_decoder(name="declared")
        inits = list(graph.initializer)
        nodes = list(graph.node) + [
            helper.make_node("Cast", ["past"], ["past_f"], to=TensorProto.FLOAT)]
        if present_from == "cast":
            nodes.append(helper.make_node("Identity", ["past_f"], ["present"]))
        elif present_from == "unsqueeze":
            nodes.append(helper.make_node("Unsqueeze", ["past_f", "three_axis"], ["present"]))
            inits.append(const("three_axis", [3], np.int64))
        else:
            nodes += [helper.make_node("Slice", ["past_f", "zero_1", "one_1", "zero_axis"], ["slice_0"]),
                      helper.make_node("Concat", ["past_f", "slice_0"], ["present"], axis=0)]
            inits += [const("zero_1", [0], np.int64), const("one_1", [1], np.int64)]
    else:
        nodes = _grey_letter_nodes() + [
            # The first run's letters become position 0 of the carried state.
            helper.make_node("Cast", ["letter"], ["letter_f"], to=TensorProto.FLOAT),
            helper.make_node("Unsqueeze", ["letter_f", "new_axes"], ["new_half"]),    # [1, B, 1, 1]
            helper.make_node("Concat", ["new_half", "new_half"], ["new"], axis=0),
            helper.make_node("Concat", ["past", "new"], ["grown"], axis=2),
            helper.make_node("Identity", ["past" if kind == "stale" else "grown"], ["present"]),
            helper.make_node("Gather", ["grown", "zero"], ["first_slice"], axis=0),  # [B, P + 1, 1]
            helper.make_node("Gather", ["first_slice", "zero"], ["first_position"], axis=1),
            helper.make_node("Squeeze", ["first_position", "one_axis"], ["carried_f"]),
            helper.make_node("Cast", ["carried_f"], ["carried_letter"], to=TensorProto.INT64),
            # The newest position t = T - 1 spells the letter while t < lengths / 10.
            helper.make_node("Shape", ["tgt_inp"], ["tgt_shape"]),
            helper.make_node("Gather", ["tgt_shape", "zero"], ["steps"], axis=0),
            helper.make_node("Sub", ["steps", "one"], ["newest"]),
            helper.make_node("Div", ["memory_lengths", "ten"], ["letter_count"]) if kind != "grey_count"
            else helper.make_node("Sub", ["carried_letter", "three"], ["letter_count"]),
            helper.make_node("Mul", ["letter_count", "two_i"], ["letter_count_2"]),
            helper.make_node("Less", ["newest", "letter_count" if kind != "grey_count" else "letter_count_2"],
                             ["spells"]),                                                # [B]
            helper.make_node("Mul", ["carried_letter", "zero"], ["zeros"]),
            helper.make_node("Add", ["zeros", "eos"], ["ends"]),
            helper.make_node("Where", ["spells", "carried_letter", "ends"], ["targets"]),
            helper.make_node("OneHot", ["targets", "depth", "on_off"], ["scores"], axis=-1),
            helper.make_node("Unsqueeze", ["scores", "zero_axis"], ["output"]),
        ]
        inits = _grey_letter_inits(classes) + [const("new_axes", [0, 2, 3], np.int64),
                                               const("three", 3, np.int64), const("two_i", 2, np.int64)]
    inputs = [helper.make_tensor_value_info("tgt_inp", TensorProto.INT64, ["T", "B"]),
              float_input("memory", ["S", "B", 1])]
    if lengths:
        inputs.append(helper.make_tensor_value_info("memory_lengths", TensorProto.INT64, ["B"]))
    else:
        inits.append(const("memory_lengths", [160], np.int64))  # a constant, not an input
    inputs.append(helper.make_tensor_value_info("past", past_type, past))
    outputs = [float_output("output", output)]
    if present is not None:
        outputs.append(float_output("present", present))
    else:
        nodes[-1:] = []  # the "declared" graph's "present"
    return helper.make_graph(nodes, "carried_" + kind, inputs, outputs, inits)


def _by_line(graph, name, lengths=True):
    """`graph` reading "memory_by_line" [B, 1, S] (each line's positions last) in place of
    "memory" [S, B, 1]: the same rows, from the same values in the other layout."""
    nodes = [helper.make_node("Transpose", ["memory_by_line"], ["memory"], perm=[2, 0, 1])]
    nodes += list(graph.node)
    inputs = [float_input("memory_by_line", ["B", 1, "S"]) if i.name == "memory" else i
              for i in graph.input if lengths or i.name != "memory_lengths"]
    inits = list(graph.initializer)
    if not lengths:
        inits.append(const("memory_lengths", [160], np.int64))  # a constant, not an input
    return helper.make_graph(nodes, name, inputs, list(graph.output), inits)


def _write(out_dir, folder, decoder, chars, encoder=None, decoder_metadata=None):
    target = out_dir / folder
    save(encoder if encoder is not None else _encoder(), target / "model_encoder.onnx")
    save(decoder, target / "model_decoder.onnx", metadata=decoder_metadata)
    vocab = {"chars": chars, "total_vocab_size": len(chars) + 4}
    (target / "vocab.json").write_text(json.dumps(vocab, ensure_ascii=False), encoding="utf-8")


def build(out_dir):
    _write(out_dir, "recognizer_vi_end_first", _end_first_decoder(), DIGITS)
    _write(out_dir, "recognizer_vi_counter", _counter_decoder(), DIGITS)
    _write(out_dir, "recognizer_vi_grey_width", _grey_width_decoder(), LETTERS + DIGITS)
    # id 7 is a "chars" entry spelled like a special token: chosen, counted, never text.
    _write(out_dir, "recognizer_vi_scripted", _scripted_decoder(), LETTERS + ["<mask>"])
    _write(out_dir, "recognizer_vi_decoder_rank2", _end_first_decoder("TV", "rank2"), DIGITS)
    _write(out_dir, "recognizer_vi_decoder_no_classes", _no_classes_decoder(), DIGITS)
    _write(out_dir, "recognizer_vi_decoder_one_row", _one_row_decoder(), LETTERS)
    _write(out_dir, "recognizer_vi_encoder_float64", _end_first_decoder(), DIGITS,
           encoder=_encoder(TensorProto.DOUBLE))
    columns = _column_encoder()
    _write(out_dir, "recognizer_vi_batch_grey_length", _batch_grey_length_decoder(), LETTERS,
           encoder=columns)
    _write(out_dir, "recognizer_vi_batch_one_line",
           _batch_grey_length_decoder(rows="first", name="one_line"), LETTERS, encoder=columns)
    _write(out_dir, "recognizer_vi_batch_rank2",
           _batch_grey_length_decoder(("T", 4 + len(LETTERS)), rows="flat", name="rank2"),
           LETTERS, encoder=columns)
    _write(out_dir, "recognizer_vi_batch_classes",
           _batch_grey_length_decoder(("T", "B", "V"), name="free_classes"), DIGITS,
           encoder=columns)
    _write(out_dir, "recognizer_vi_batch_old_encoder", _batch_grey_length_decoder(), LETTERS)
    _write(out_dir, "recognizer_vi_carried_grey_length", _carried_decoder(), LETTERS,
           encoder=columns)
    _write(out_dir, "recognizer_vi_carried_by_line",
           _by_line(_carried_decoder(), "carried_by_line"), LETTERS, encoder=columns)
    _write(out_dir, "recognizer_vi_by_line_no_lengths",
           _by_line(_carried_decoder(), "by_line_no_lengths", lengths=False), LETTERS,
           encoder=columns)
    _write(out_dir, "recognizer_vi_carried_stale", _carried_decoder("stale"), LETTERS,
           encoder=columns)
    _write(out_dir, "recognizer_vi_carried_grey_count", _carried_decoder("grey_count"), LETTERS,
           encoder=columns)
    # The carried by-line decoder naming a channel of its memory (one channel: the mean
    # grey of each column) as the CTC reading's: one it has, one it lacks, and a word.
    for name, channel in {"0": "0", "1": "1", "word": "last"}.items():
        _write(out_dir, f"recognizer_vi_ctc_channel_{name}",
               _by_line(_carried_decoder(), f"ctc_channel_{name}"), LETTERS, encoder=columns,
               decoder_metadata={"ctc_reading_channel": channel})
    refused = {
        "past_rank3": {"past": [2, "B", "P"], "present_from": "unsqueeze"},
        "fixed_batch": {"past": [2, 1, "P", 1], "present": [2, 1, "P1", 1]},
        "present_slices": {"present": [3, "B", "P1", 1], "present_from": "three_slices"},
        "no_present": {"present": None},
        "int64_past": {"past_type": TensorProto.INT64},
        "whole_prefix": {"output": ["T", "B", 4 + len(LETTERS)]},
        "no_lengths": {"lengths": False},
    }
    for name, declared in refused.items():
        _write(out_dir, f"recognizer_vi_carried_{name}", _carried_decoder("declared", **declared),
               LETTERS, encoder=columns)
