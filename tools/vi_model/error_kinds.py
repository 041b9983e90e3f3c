"""Errors of a line reading counted by kind, beside the CER that hides them: dropped and
inserted words, repeated words and characters, tone-mark confusions.
Standard library only: also used under python3.10."""
import unicodedata

# The five Vietnamese tone marks as combining characters (grave, acute, tilde, hook above,
# dot below); the other marks (circumflex, breve, horn) belong to the vowel itself.
TONE_MARKS = {"\u0300", "\u0301", "\u0303", "\u0309", "\u0323"}


def normalise_spaces(text):
    return " ".join(text.split())


def align(a, b):
    """Levenshtein alignment of two sequences: [(op, item of a or None, item of b or None)]
    with op one of "same", "sub", "del" (in a only), "ins" (in b only)."""
    n, m = len(a), len(b)
    cost = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n + 1):
        cost[i][0] = i
    for j in range(m + 1):
        cost[0][j] = j
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            cost[i][j] = min(cost[i - 1][j] + 1, cost[i][j - 1] + 1,
                             cost[i - 1][j - 1] + (a[i - 1] != b[j - 1]))
    ops = []
    i, j = n, m
    while i > 0 or j > 0:
        if i > 0 and j > 0 and cost[i][j] == cost[i - 1][j - 1] + (a[i - 1] != b[j - 1]):
            ops.append(("same" if a[i - 1] == b[j - 1] else "sub", a[i - 1], b[j - 1]))
            i, j = i - 1, j - 1
        elif i > 0 and cost[i][j] == cost[i - 1][j] + 1:
            ops.append(("del", a[i - 1], None))
            i -= 1
        else:
            ops.append(("ins", None, b[j - 1]))
            j -= 1
    return ops[::-1]


def strip_tones(ch):
    return unicodedata.normalize("NFC", "".join(
        c for c in unicodedata.normalize("NFD", ch) if c not in TONE_MARKS))


def has_doubled_character(truth_word, read_word):
    """True when the reading is the truth with one character doubled ("3822" -> "38222")."""
    if len(read_word) != len(truth_word) + 1:
        return False
    for k in range(1, len(read_word)):
        if read_word[k] == read_word[k - 1] and read_word[:k] + read_word[k + 1:] == truth_word:
            return True
    return False


def line_errors(truth, read):
    """Counts for one line: characters (edit distance on whitespace-normalised text), truth
    characters, dropped words, merged words (read run together with a neighbour: a lost
    space), inserted words, split words (one word read as two), repeated words (an
    inserted word equal to a word read next to it), doubled characters inside a word, tone-mark confusions
    (the same letter with another tone) and other mark confusions (same base letter)."""
    truth, read = normalise_spaces(truth), normalise_spaces(read)
    counts = {"chars": len(truth), "char_errors": 0, "dropped_words": 0, "merged_words": 0,
              "inserted_words": 0, "split_words": 0, "repeated_words": 0, "doubled_chars": 0,
              "tone_confusions": 0, "mark_confusions": 0}
    char_ops = align(truth, read)
    counts["char_errors"] = sum(op != "same" for op, _, _ in char_ops)
    for op, t, r in char_ops:
        if op != "sub" or not t.isalpha() or not r.isalpha():
            continue
        if strip_tones(t) == strip_tones(r):
            counts["tone_confusions"] += 1
        elif base_letter(t) == base_letter(r):
            counts["mark_confusions"] += 1

    truth_words, read_words = truth.split(), read.split()
    word_ops = align(truth_words, read_words)
    j = 0  # index in read_words of the word the current operation reads
    for k, (op, t, r) in enumerate(word_ops):
        if op == "del":
            if joined_to_neighbour(word_ops, k):
                counts["merged_words"] += 1
            else:
                counts["dropped_words"] += 1
            continue
        if op == "ins":
            neighbours = read_words[max(0, j - 1):j] + read_words[j + 1:j + 2]
            if r in neighbours:
                counts["repeated_words"] += 1
            elif joined_to_neighbour([(o, b, a) for o, a, b in word_ops], k):
                counts["split_words"] += 1
            else:
                counts["inserted_words"] += 1
        elif op == "sub" and has_doubled_character(t, r):
            counts["doubled_chars"] += 1
        j += 1
    return counts


def edit_distance(a, b):
    return sum(op != "same" for op, _, _ in align(a, b))


def joined_to_neighbour(word_ops, k):
    """True when the word of word_ops[k], a "del", was read run together with a word beside
    it: the reading of that neighbour is closer to the two words joined (a character may
    stand for the lost space) than to the neighbour alone. That is a lost space, not a lost
    word. With the two sides of the operations exchanged, the same test finds a word read
    split in two."""
    word = word_ops[k][1]
    for step in (-1, 1):
        n = k + step
        if not 0 <= n < len(word_ops) or word_ops[n][0] not in ("sub", "same"):
            continue
        _, neighbour, reading = word_ops[n]
        joined = neighbour + word if step < 0 else word + neighbour
        distance = edit_distance(joined, reading)
        if distance < edit_distance(neighbour, reading) and distance <= max(1, len(joined) // 4):
            return True
    return False


def base_letter(ch):
    return "".join(c for c in unicodedata.normalize("NFD", ch) if not unicodedata.combining(c)).replace(
        "đ", "d").replace("Đ", "D")
