"""Character error rate and exact-line rate, and the truth file of a rendered evaluation set.
Standard library only: also used under python3.10."""
import os


def read_truth(eval_dir):
    """[(file stem, text)] of the "truth.tsv" that render_eval.py writes."""
    with open(os.path.join(eval_dir, "truth.tsv"), encoding="utf-8") as f:
        return [tuple(line.rstrip("\n").split("\t", 1)) for line in f]


def edit_distance(a, b):
    """Levenshtein distance between two strings (insertions, deletions, substitutions)."""
    if len(a) < len(b):
        a, b = b, a
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def score(truths, predictions):
    """(CER as errors / truth characters, fraction of lines read exactly)."""
    if len(truths) != len(predictions):
        raise ValueError(f"{len(truths)} truths but {len(predictions)} predictions")
    errors = sum(edit_distance(t, p) for t, p in zip(truths, predictions))
    chars = sum(len(t) for t in truths)
    exact = sum(t == p for t, p in zip(truths, predictions))
    return errors / max(chars, 1), exact / max(len(truths), 1)
