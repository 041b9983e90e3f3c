"""Token table of the Vietnamese recogniser.

Ids 0-3 are the special tokens the engine knows by number; every text token follows
in the order of `CHARS`, which is also the order of "chars" in "vocab.json".
"""
import json
import string
import unicodedata

PAD, SOS, EOS, MASK = 0, 1, 2, 3
SPECIAL_TOKENS = ["<pad>", "<sos>", "<eos>", "<mask>"]
FIRST_TEXT_ID = len(SPECIAL_TOKENS)

VOWELS = "aăâeêioôơuưy"
# grave, acute, hook above, tilde, dot below: the five tone marks.
TONE_MARKS = ["\u0300", "\u0301", "\u0309", "\u0303", "\u0323"]


def vietnamese_letters():
    """Every toned or modified Vietnamese letter that plain ASCII lacks, NFC, lower then upper."""
    lower = []
    for vowel in VOWELS:
        forms = [vowel] + [unicodedata.normalize("NFC", vowel + mark) for mark in TONE_MARKS]
        lower.extend(f for f in forms if not f.isascii())
    lower.append("đ")
    for letter in lower:
        assert len(letter) == 1, f"{letter!r} has no precomposed form"
    return lower + [c.upper() for c in lower]


# Space first, then printable ASCII (letters, digits, punctuation), then Vietnamese.
CHARS = [" "] + [c for c in string.printable if c.isprintable() and c != " "] + vietnamese_letters()
CHAR_TO_ID = {c: i + FIRST_TEXT_ID for i, c in enumerate(CHARS)}
VOCAB_SIZE = FIRST_TEXT_ID + len(CHARS)


def encode(text):
    """Token ids of `text` without <sos>/<eos>; raises KeyError naming a character outside the table."""
    try:
        return [CHAR_TO_ID[c] for c in text]
    except KeyError as err:
        raise KeyError(f"character {err.args[0]!r} of {text!r} is not in the vocabulary") from None


def decode(ids):
    """Text of a list of ids, read as the engine does: after <sos>, up to <eos>, specials dropped."""
    out = []
    for i in ids:
        if i == EOS:
            break
        if FIRST_TEXT_ID <= i < VOCAB_SIZE:
            out.append(CHARS[i - FIRST_TEXT_ID])
    return "".join(out)


def write_vocab_json(path):
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"chars": CHARS, "total_vocab_size": VOCAB_SIZE}, f, ensure_ascii=False)
        f.write("\n")
