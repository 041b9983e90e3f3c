"""Trains the Vietnamese line recogniser on lines rendered on the fly.

Writes to --run-dir: "last.pt" (every --ckpt-minutes, resumable with --resume),
"best.pt" (best validation CER) and "train.log" (loss, speed, validation figures).
The learning rate follows a cosine over --budget-minutes of training time, so a run
that gets fewer cores still ends its schedule on time; past the budget it stays at the
floor. --new-cycle with --resume starts a fresh warm-up and cosine from the checkpoint
(a warm restart, for a run whose first schedule ended too early). --stop-after-minutes
saves and exits after that much wall time, so that a long run can be cut into processes
(the allocator settings below keep every freed page, and the process grows with time).
A fine-tuning can hold what its starting checkpoint reads: --teacher (a frozen copy of
that checkpoint) with --distill-weight adds the KL divergence from the teacher's per-token
distributions to the student's, both teacher-forced on the same target tokens (and the same
of the CTC head's per-position distributions, weighted by --ctc-weight), on every line or on
the plainly rendered lines only (--distill-lines clean); --freeze-decoder trains only the
encoder and the CTC head.
Run it through train.sh, which sets the allocator this machine needs."""
import argparse
import math
import os
import sys
import time

import torch
from torch import nn
from torch.nn import functional as F

import data
import heldout
import metrics
import render
import text_gen
from model import Recogniser, exported_names, greedy_decode
from vocab import FIRST_TEXT_ID, PAD, VOCAB_SIZE, decode


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--run-dir", required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--batch-size", type=int, default=32)
    p.add_argument("--lr", type=float, default=7e-4)
    p.add_argument("--min-lr-fraction", type=float, default=0.02)
    p.add_argument("--warmup-steps", type=int, default=400)
    p.add_argument("--budget-minutes", type=float, default=105.0)
    p.add_argument("--max-steps", type=int, default=0, help="stop after this many steps (0: never)")
    p.add_argument("--ckpt-minutes", type=float, default=5.0)
    p.add_argument("--eval-minutes", type=float, default=15.0)
    p.add_argument("--eval-lines", type=int, default=100)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--ctc-weight", type=float, default=0.3, help="weight of the auxiliary CTC loss")
    p.add_argument("--random-line-share", type=float, default=text_gen.RANDOM_LINE_SHARE,
                   help="share of training lines that are random-character strings")
    p.add_argument("--repeat-line-share", type=float, default=0.0,
                   help="share of training lines rich in runs of one character (2000, 1.000.000, 'xyyy')")
    p.add_argument("--wide-margins", action="store_true",
                   help="margins above and below the ink up to 60 %% of its height (35 %% otherwise)")
    p.add_argument("--wide-fonts", action="store_true",
                   help="train on more font families (Charis SIL, Andika, Open Sans, Roboto, EB Garamond, TeX Gyre)")
    p.add_argument("--detector-crops", nargs="+", default=[], metavar="DIR",
                   help="sets of lines cut by the engine's detector (detector_crops.py --images)")
    p.add_argument("--detector-crop-share", type=float, default=0.5,
                   help="share of training lines drawn from --detector-crops")
    p.add_argument("--scan-line-share", type=float, default=0.0,
                   help="share of training lines cut from degraded 200/300-dpi scans (scan_render.py)")
    p.add_argument("--scan-hard-share", type=float, default=0.0,
                   help="share of the scan lines drawn as the hard case: 8-10 points at 200 dpi, "
                        "binarised (thicker strokes) or JPEG (scan_render.HARD_*)")
    p.add_argument("--scan-hard-bold-share", type=float, default=0.0,
                   help="share of the hard scan lines set in a bold face (the others in any face)")
    p.add_argument("--scan-sentence-end-share", type=float, default=0.0,
                   help="share of the scan lines that run across the end of a sentence into the "
                        "next (a full stop, a space, a capital inside the line); 0 draws the "
                        "lines drawn before")
    p.add_argument("--scan-kinds", default="",
                   help="comma-separated degradations the scan lines are drawn with (say, "
                        "binarised); every kind of scan_render.KINDS at its share when empty")
    p.add_argument("--scan-eval-lines", type=int, default=0,
                   help="also validate on this many held-out lines cut from degraded scans; best.pt "
                        "then goes by the mean of both CERs")
    p.add_argument("--frozen-batch-norms", action="store_true",
                   help="keep the batch norms in evaluation mode (for a checkpoint rebuilt by "
                        "onnx_import.py, whose norms hold the folded convolutions' biases)")
    p.add_argument("--eval-first", action="store_true", help="validate before the first step too")
    p.add_argument("--encoder-layers", type=int, default=1,
                   help="transformer layers of the encoder; layers a checkpoint lacks start as the identity")
    p.add_argument("--residual-convs", action="store_true",
                   help="residual conv blocks behind CNN stages 3 and 4, starting as the identity")
    p.add_argument("--teacher", metavar="CHECKPOINT",
                   help="a frozen network (say, the checkpoint the fine-tuning starts from) whose "
                        "per-token distributions the student is drawn towards (--distill-weight)")
    p.add_argument("--distill-weight", type=float, default=0.0,
                   help="weight of the KL divergence from the teacher's distributions (needs --teacher)")
    p.add_argument("--distill-lines", choices=("all", "clean"), default="all",
                   help="lines the distillation term covers: all, or only those rendered plainly "
                        "(not scan lines, not detector crops)")
    p.add_argument("--freeze-decoder", action="store_true",
                   help="keep the decoder's parameters as loaded: train the CNN, the encoder "
                        "layers and the CTC head only")
    p.add_argument("--resume", action="store_true", help="continue from RUN_DIR/last.pt")
    p.add_argument("--new-cycle", action="store_true",
                   help="with --resume: restart warm-up and cosine at the checkpoint's step")
    p.add_argument("--stop-after-minutes", type=float, default=0.0,
                   help="save and exit after this many minutes of this process (0: never)")
    args = p.parse_args()
    if bool(args.teacher) != (args.distill_weight > 0):
        p.error("--teacher and --distill-weight go together")
    return args


class ThreadTuner:
    """Chooses 1 or 2 compute threads by measurement. On a shared machine a second thread
    can make steps several times slower (BLAS threads spin while their partner waits for a
    core), on an idle one it is much faster; every `period` steps the other setting is tried
    for `probe` steps (starting early, as the load changes) and kept if its time per input pixel is lower."""

    def __init__(self, max_threads, period=100, probe=10):
        self.choices = sorted({1, max_threads})
        self.current = max_threads
        self.period, self.probe = period, probe
        self.cost = {c: [] for c in self.choices}  # seconds per input pixel, recent steps
        self.steps = 0
        torch.set_num_threads(self.current)

    def record(self, seconds, pixels):
        self.steps += 1
        costs = self.cost[torch.get_num_threads()]
        costs.append(seconds / pixels)
        del costs[:-self.probe]
        phase = self.steps % self.period
        if len(self.choices) == 1:
            return None
        # Steps 0-9 of each period measure the current setting, 10-19 the other one.
        if phase == self.probe:
            other = [c for c in self.choices if c != self.current][0]
            self.cost[other].clear()
            torch.set_num_threads(other)
        elif phase == 2 * self.probe:
            probed = torch.get_num_threads()
            mine = sum(self.cost[self.current]) / max(1, len(self.cost[self.current]))
            theirs = sum(self.cost[probed]) / max(1, len(self.cost[probed]))
            if theirs < mine:
                self.current = probed
            torch.set_num_threads(self.current)
            return f"threads {self.current} (1: {self._ms(1)}, {self.choices[-1]}: {self._ms(self.choices[-1])} per batch of 32 lines 320 px wide)"
        return None

    def _ms(self, threads):
        c = self.cost[threads]
        return f"{sum(c) / len(c) * 32 * 320 * 1000:.1f} ms" if c else "n/a"


class Log:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")

    def __call__(self, msg):
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        self.file.write(line + "\n")
        self.file.flush()


def learning_rate(args, state, minutes):
    step = state["step"] - state["cycle_step"]
    if step < args.warmup_steps:
        return args.lr * (step + 1) / args.warmup_steps
    progress = min(1.0, (minutes - state["cycle_minutes"]) / args.budget_minutes)
    floor = args.lr * args.min_lr_fraction
    return floor + (args.lr - floor) * 0.5 * (1 + math.cos(math.pi * progress))


def ctc_loss(ctc_logits, memory_pad, tgt_out):
    """CTC of the text tokens (no <eos>, no padding) over the unpadded memory, <pad> as blank."""
    text = tgt_out.T >= FIRST_TEXT_ID                      # [N, L]
    targets = tgt_out.T[text]
    return F.ctc_loss(ctc_logits.log_softmax(-1), targets, (~memory_pad).sum(1), text.sum(1),
                      blank=PAD, zero_infinity=True)


def distillation_loss(student, teacher, padding, lines=None):
    """Mean over the unpadded positions of the chosen lines of KL(teacher || student), from
    logits [T, N, V] of the two networks on the same inputs; `padding` [N, T] is True at
    positions outside a line, `lines` [N] (None: every line) picks the lines that count.
    Zero, with a gradient, when no position counts."""
    keep = ~padding.T
    if lines is not None:
        keep = keep & lines.unsqueeze(0)
    if not bool(keep.any()):
        return student.sum() * 0.0
    log_s = student[keep].float().log_softmax(-1)
    log_t = teacher[keep].float().log_softmax(-1)
    return (log_t.exp() * (log_t - log_s)).sum(-1).mean()


def load_teacher(path):
    """The network of a checkpoint, in evaluation mode, its parameters frozen."""
    ckpt = torch.load(path, map_location="cpu")
    teacher = Recogniser(VOCAB_SIZE, **ckpt.get("arch", {}))
    teacher.load_state_dict(ckpt["model"])
    teacher.eval()
    for p in teacher.parameters():
        p.requires_grad_(False)
    return teacher


def save(path, model, optimizer, state):
    tmp = path + ".tmp"
    torch.save({"model": model.state_dict(), "arch": model.arch, "optimizer": optimizer.state_dict(), **state},
               tmp)
    os.replace(tmp, path)  # a reader never sees a half-written checkpoint


def set_training(model, frozen_batch_norms):
    """Training mode, with the batch norms left in evaluation mode when asked: a norm that
    normalised by batch statistics would undo the folding of a rebuilt checkpoint."""
    model.train()
    if frozen_batch_norms:
        for m in model.modules():
            if isinstance(m, nn.BatchNorm2d):
                m.eval()


def validate(model, lines, frozen_batch_norms=False):
    model.eval()
    preds = []
    for text, _, _, rgb in lines:
        image = torch.from_numpy(render.engine_input(rgb)).unsqueeze(0)
        # Lines have at most 40 characters, so 50 runs end every line a trained model can
        # read, and an untrained model that never ends costs 50 runs, not 129.
        preds.append(decode(greedy_decode(model, image, max_runs=50)[1:]))
    set_training(model, frozen_batch_norms)
    return metrics.score([t for t, *_ in lines], preds), preds


def main():
    args = parse_args()
    os.makedirs(args.run_dir, exist_ok=True)
    log = Log(os.path.join(args.run_dir, "train.log"))
    tuner = ThreadTuner(args.threads)
    torch.manual_seed(args.seed)

    model = Recogniser(VOCAB_SIZE, encoder_layers=args.encoder_layers, residual_convs=args.residual_convs)
    # Two groups, the network and the CTC head, so that a
    # checkpoint saved before the head existed still restores the network's optimizer state.
    head = list(model.ctc_head.parameters())
    network = [p for p in model.parameters() if all(p is not h for h in head)]
    optimizer = torch.optim.AdamW(network, lr=args.lr, weight_decay=0.01)
    state = {"step": 0, "minutes": 0.0, "best_cer": float("inf"), "cycle_step": 0, "cycle_minutes": 0.0,
             "args": vars(args)}
    last_path = os.path.join(args.run_dir, "last.pt")
    if args.resume:
        ckpt = torch.load(last_path, map_location="cpu")
        missing, unexpected = model.load_state_dict(ckpt["model"], strict=False)
        if unexpected:
            raise SystemExit(f"{last_path} was saved by a larger network {ckpt.get('arch')}: "
                             f"pass its --encoder-layers / --residual-convs ({len(unexpected)} unknown parameters)")
        if missing:
            log(f"parameters new since the checkpoint start fresh: {missing}")
        if exported_names(missing):
            # The saved moments belong to a smaller parameter list; the warm-up of a new
            # cycle rebuilds them.
            log("network widened since the checkpoint: optimizer state starts fresh")
            optimizer.add_param_group({"params": head})
        elif "optimizer" not in ckpt:
            # A checkpoint rebuilt from the exported files (onnx_import.py) has no moments.
            log("checkpoint without optimizer state: it starts fresh")
            optimizer.add_param_group({"params": head})
        elif len(ckpt["optimizer"]["param_groups"]) == 1:
            optimizer.load_state_dict(ckpt["optimizer"])
            optimizer.add_param_group({"params": head})
        else:
            optimizer.add_param_group({"params": head})
            optimizer.load_state_dict(ckpt["optimizer"])
        state.update({k: ckpt[k] for k in ("step", "minutes", "best_cer", "cycle_step", "cycle_minutes")
                      if k in ckpt})
        log(f"resumed from {last_path} at step {state['step']}, {state['minutes']:.1f} min trained")
        if args.new_cycle:
            state.update(cycle_step=state["step"], cycle_minutes=state["minutes"])
            # The old best was measured under another schedule; the new cycle keeps its own.
            state["best_cer"] = float("inf")
            log(f"new learning-rate cycle from step {state['step']}: peak {args.lr:.1e} "
                f"over {args.budget_minutes:.0f} min")
    else:
        optimizer.add_param_group({"params": head})
    if args.freeze_decoder:
        # Without gradients AdamW leaves them alone (weight decay included); they stay in
        # the optimizer, so that a later run may train them again from the same state.
        for p in model.decoder.parameters():
            p.requires_grad_(False)
    teacher = load_teacher(args.teacher) if args.teacher else None
    log(f"args {vars(args)}; {sum(p.numel() for p in model.parameters())} parameters, "
        f"{sum(p.numel() for p in model.parameters() if p.requires_grad)} trained")

    validation = heldout.held_out_lines(heldout.VALIDATION_SEED, args.eval_lines)
    scan_validation = (heldout.held_out_scan_lines(heldout.VALIDATION_SEED, args.scan_eval_lines)
                       if args.scan_eval_lines else [])
    # A fresh data seed per (seed, start step): a resumed run does not replay its lines.
    stream = data.BatchStream(seed=args.seed * 1_000_003 + state["step"], batch_size=args.batch_size,
                              random_line_share=args.random_line_share,
                              repeat_line_share=args.repeat_line_share, wide_fonts=args.wide_fonts,
                              wide_margins=args.wide_margins, detector_crops=args.detector_crops,
                              detector_crop_share=args.detector_crop_share,
                              scan_line_share=args.scan_line_share, scan_hard_share=args.scan_hard_share,
                              scan_hard_bold_share=args.scan_hard_bold_share,
                              scan_sentence_end_share=args.scan_sentence_end_share,
                              scan_kinds=[k for k in args.scan_kinds.split(",") if k], mark_clean=True)
    loader = torch.utils.data.DataLoader(stream, batch_size=None, num_workers=1, prefetch_factor=6,
                                         persistent_workers=True)
    criterion = nn.CrossEntropyLoss(ignore_index=PAD, label_smoothing=0.05)

    set_training(model, args.frozen_batch_norms)
    process_start = time.monotonic()
    t_start = process_start - state["minutes"] * 60
    last_ckpt = last_eval = window_t = process_start
    if args.eval_first:
        last_eval -= args.eval_minutes * 60
    window_loss, window_distill, window_n = 0.0, 0.0, 0
    for images, memory_pad, tgt_inp, tgt_out, tgt_pad, clean in loader:
        minutes = (time.monotonic() - t_start) / 60
        lr = learning_rate(args, state, minutes)
        for group in optimizer.param_groups:
            group["lr"] = lr
        step_start = time.monotonic()
        logits, ctc_logits = model(images, tgt_inp, memory_pad, tgt_pad)
        loss = criterion(logits.reshape(-1, logits.shape[-1]), tgt_out.reshape(-1))
        if args.ctc_weight > 0:
            loss = loss + args.ctc_weight * ctc_loss(ctc_logits, memory_pad, tgt_out)
        if teacher is not None:
            with torch.no_grad():
                teacher_logits, teacher_ctc = teacher(images, tgt_inp, memory_pad, tgt_pad)
            lines = clean if args.distill_lines == "clean" else None
            distill = distillation_loss(logits, teacher_logits, tgt_pad, lines)
            if args.ctc_weight > 0:
                distill = distill + args.ctc_weight * distillation_loss(ctc_logits, teacher_ctc, memory_pad, lines)
            loss = loss + args.distill_weight * distill
            window_distill += distill.item()
        optimizer.zero_grad(set_to_none=True)
        loss.backward()
        nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        optimizer.step()
        state["step"] += 1
        state["minutes"] = minutes
        choice = tuner.record(time.monotonic() - step_start, images.shape[0] * images.shape[3])
        if choice:
            log(choice)
        window_loss += loss.item()
        window_n += 1

        if state["step"] % 50 == 0:
            now = time.monotonic()
            rate = window_n * args.batch_size / (now - window_t)
            distilled = f" distill {window_distill / window_n:.4f}" if teacher is not None else ""
            log(f"step {state['step']} min {minutes:.1f} loss {window_loss / window_n:.4f}{distilled} "
                f"lr {lr:.2e} {rate:.1f} samples/s")
            window_loss, window_distill, window_n, window_t = 0.0, 0.0, 0, now

        now = time.monotonic()
        done = args.max_steps and state["step"] >= args.max_steps
        out_of_time = args.stop_after_minutes and now - process_start >= args.stop_after_minutes * 60
        if now - last_eval >= args.eval_minutes * 60 or done:
            (cer, exact), preds = validate(model, validation, args.frozen_batch_norms)
            log(f"eval step {state['step']} min {minutes:.1f} CER {cer * 100:.2f}% exact {exact * 100:.1f}% "
                f"({len(validation)} held-out lines, {time.monotonic() - now:.0f} s)")
            wrong = [(t, p) for (t, *_), p in zip(validation, preds) if t != p][:3]
            for t, p in wrong:
                log(f"  truth {t!r} read {p!r}")
            if scan_validation:
                (scan_cer, scan_exact), preds = validate(model, scan_validation, args.frozen_batch_norms)
                log(f"eval step {state['step']} scan lines CER {scan_cer * 100:.2f}% exact "
                    f"{scan_exact * 100:.1f}% ({len(scan_validation)} held-out lines)")
                for (t, *_), p in [(x, p) for x, p in zip(scan_validation, preds) if x[0] != p][:3]:
                    log(f"  truth {t!r} read {p!r}")
                cer = (cer + scan_cer) / 2
            if cer < state["best_cer"]:
                state["best_cer"] = cer
                save(os.path.join(args.run_dir, "best.pt"), model, optimizer, state)
            last_eval = time.monotonic()
            window_t += last_eval - now  # keep evaluation out of the speed figure
        if now - last_ckpt >= args.ckpt_minutes * 60 or done or out_of_time:
            save(last_path, model, optimizer, state)
            last_ckpt = time.monotonic()
        if done or out_of_time:
            log(f"stopped at step {state['step']} ({'--max-steps' if done else '--stop-after-minutes'})")
            return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
