"""Accuracy of a page's reading against its known text: character error rate over the
page text, and word F1 over the page's words. Standard library only."""
import collections
import unicodedata


def normalise(text):
    """NFC, and whitespace runs as one space: a line split in two or an indent is not
    an error."""
    return " ".join(unicodedata.normalize("NFC", text).split())


def edit_distance(a, b):
    """Levenshtein distance, bit-parallel over a (Hyyro's form of Myers' algorithm):
    whole pages of several thousand characters take milliseconds."""
    if not a:
        return len(b)
    m = len(a)
    mask = (1 << m) - 1
    high = 1 << (m - 1)
    peq = {}
    for i, c in enumerate(a):
        peq[c] = peq.get(c, 0) | (1 << i)
    pv, mv, score = mask, 0, m
    for c in b:
        eq = peq.get(c, 0)
        xv = eq | mv
        xh = ((((eq & pv) + pv) & mask) ^ pv) | eq
        ph = mv | (~(xh | pv) & mask)
        mh = pv & xh
        if ph & high:
            score += 1
        elif mh & high:
            score -= 1
        ph = ((ph << 1) | 1) & mask
        mh = (mh << 1) & mask
        pv = mh | (~(xv | ph) & mask)
        mv = ph & xv
    return score


def cer(truth, reading):
    truth, reading = normalise(truth), normalise(reading)
    return edit_distance(truth, reading) / max(len(truth), 1)


def word_f1(truth, reading):
    """F1 of the multiset of words: order-blind, so columns read in another order still
    count, and a word cut in two counts as lost."""
    t = collections.Counter(normalise(truth).split())
    r = collections.Counter(normalise(reading).split())
    hits = sum((t & r).values())
    if not t and not r:
        return 1.0
    precision = hits / max(sum(r.values()), 1)
    recall = hits / max(sum(t.values()), 1)
    return 0.0 if hits == 0 else 2 * precision * recall / (precision + recall)
