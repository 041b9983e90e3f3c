"""Random text lines for training and evaluation: Vietnamese syllables from the hunspell
word list mixed with numbers, dates, prices and punctuation, in several letter cases,
plus a minority of random-character strings so that every vocabulary entry is seen."""
import random
import string
import unicodedata

from vocab import CHARS

WORD_LIST = "/usr/share/hunspell/vi_VN.dic"
MAX_LINE_CHARS = 40

OPENERS = ["(", "\"", "'", "["]
CLOSERS = {"(": ")", "\"": "\"", "'": "'", "[": "]"}
TRAILING = [",", ".", ";", ":", "!", "?", "...", " -", "%"]
SEPARATORS = [" ", " ", " ", " ", " ", " ", " - ", ", ", ". ", " / ", ": ", " & "]
ASCII_PUNCT = string.punctuation
RANDOM_POOL = [c for c in CHARS if c != " "]
RANDOM_LINE_SHARE = 0.08  # default share of random-character lines
DIGITS_NOT_ZERO = "123456789"


def load_words(path=WORD_LIST):
    """Syllables of the word list, NFC, flags (after '/') and the count line removed."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()[1:]
    words = [unicodedata.normalize("NFC", line.split("/")[0].strip()) for line in lines]
    return [w for w in words if w]


class LineGenerator:
    def __init__(self, rng, words=None, random_line_share=RANDOM_LINE_SHARE, repeat_line_share=0.0,
                 sentence_end_share=0.0):
        self.rng = rng
        self.random_line_share = random_line_share
        self.repeat_line_share = repeat_line_share
        self.sentence_end_share = sentence_end_share
        self.words = words if words is not None else load_words()

    # Pieces of a line.
    def number(self):
        r = self.rng
        kind = r.random()
        if kind < 0.3:
            return str(r.randint(0, 99))
        if kind < 0.5:
            return str(r.randint(0, 10 ** r.randint(2, 7)))
        if kind < 0.7:  # Vietnamese thousands use dots, decimals a comma.
            return f"{r.randint(1, 999)}.{r.randint(0, 999):03d}" + (f".{r.randint(0, 999):03d}" if r.random() < 0.5 else "")
        if kind < 0.85:
            return f"{r.randint(0, 999)},{r.randint(0, 99)}"
        return f"{r.randint(0, 100)}%"

    def date_or_time(self):
        r = self.rng
        kind = r.random()
        if kind < 0.4:
            return f"{r.randint(1, 31):02d}/{r.randint(1, 12):02d}/{r.randint(1950, 2035)}"
        if kind < 0.6:
            return f"{r.randint(1, 31)}-{r.randint(1, 12)}-{r.randint(1990, 2030)}"
        if kind < 0.8:
            return f"{r.randint(0, 23):02d}:{r.randint(0, 59):02d}"
        return f"ngày {r.randint(1, 31)} tháng {r.randint(1, 12)} năm {r.randint(1950, 2035)}"

    def money(self):
        r = self.rng
        amount = f"{r.randint(1, 999)}.{r.randint(0, 999):03d}"
        return amount + r.choice(["đ", " đ", " VNĐ", " đồng", "$", " USD"])

    def token(self):
        r = self.rng
        kind = r.random()
        if kind < 0.80:
            return r.choice(self.words)
        if kind < 0.88:
            return self.number()
        if kind < 0.93:
            return self.date_or_time()
        if kind < 0.96:
            return self.money()
        return "".join(r.choice(string.ascii_letters + string.digits) for _ in range(r.randint(1, 6)))

    # Whole lines.
    def prose_line(self, target_len):
        r = self.rng
        parts = []
        length = 0
        while length < target_len:
            tok = self.token()
            if r.random() < 0.04:
                opener = r.choice(OPENERS)
                tok = opener + tok + CLOSERS[opener]
            elif r.random() < 0.10:
                tok += r.choice(TRAILING)
            sep = r.choice(SEPARATORS) if parts else ""
            parts.append(sep + tok)
            length += len(sep) + len(tok)
        line = "".join(parts)
        case = r.random()
        if case < 0.25:
            line = line[:1].upper() + line[1:]
        elif case < 0.35:
            line = line.upper()
        elif case < 0.45:
            line = " ".join(w[:1].upper() + w[1:] for w in line.split(" "))
        if r.random() < 0.15:
            line += r.choice([".", ".", ",", ":", "?", "!", ";"])
        return line

    def random_line(self, target_len):
        r = self.rng
        if r.random() < 0.5:
            return "".join(r.choice(RANDOM_POOL) for _ in range(target_len))
        # Random strings with spaces and a bias to punctuation, which prose rarely shows.
        pool = RANDOM_POOL + list(ASCII_PUNCT) * 2 + [" "] * 8
        text = "".join(r.choice(pool) for _ in range(target_len))
        return " ".join(text.split()) or r.choice(RANDOM_POOL)

    def repeat_token(self):
        """A run of one character: 2000, 1.000.000, 777, "xyyy". An attention decoder tends
        to read a run one character short, and prose has few of them."""
        r = self.rng
        if r.random() < 0.5:
            lead = r.choice(DIGITS_NOT_ZERO)
            digits = lead + "0" * r.randint(1, 6) if r.random() < 0.6 else lead * r.randint(2, 6)
            if len(digits) > 3 and r.random() < 0.4:  # thousands dots, Vietnamese style
                head = len(digits) % 3 or 3
                digits = digits[:head] + "".join("." + digits[i:i + 3] for i in range(head, len(digits), 3))
            return digits
        affix = lambda: "".join(r.choice(RANDOM_POOL) for _ in range(r.randint(0, 3)))
        return affix() + r.choice(RANDOM_POOL) * r.randint(2, 4) + affix()

    def repeat_line(self, target_len):
        r = self.rng
        parts = []
        length = 0
        while length < target_len:
            tok = self.repeat_token() if r.random() < 0.5 else self.token()
            parts.append(tok)
            length += len(tok) + 1
        return " ".join(parts)

    def joined_word(self):
        """Two words or numbers joined by '-' or '/' (with or without spaces): "Bắc-Nam",
        "km/h", "2019-2020", "số 12/3", "A / B"."""
        r = self.rng
        kind = r.random()
        if kind < 0.35:
            a, b = r.choice(self.words), r.choice(self.words)
        elif kind < 0.6:
            a, b = str(r.randint(1, 2030)), str(r.randint(1, 2030))
        elif kind < 0.75:
            a, b = r.choice(self.words), str(r.randint(1, 999))
        else:
            a = "".join(r.choice(string.ascii_letters) for _ in range(r.randint(1, 3)))
            b = "".join(r.choice(string.ascii_letters) for _ in range(r.randint(1, 3)))
        joiner = r.choice(["-", "/"])
        if r.random() < 0.5:
            joiner = f" {joiner} "
        return a + joiner + b

    def scan_line(self):
        """A stretch of a printed sentence as the engine reads one piece of a page line:
        mostly syllables with some numbers, dates, prices, words joined by '-' or '/' and
        commas; it starts at the sentence's start (capitalised) or inside it, and often
        ends with the sentence's full stop. A share `sentence_end_share` of the stretches
        runs on across a sentence's end into the next (`sentence_ends`)."""
        r = self.rng
        target = min(MAX_LINE_CHARS, max(4, int(r.triangular(4, MAX_LINE_CHARS, 30))))
        words = []
        length = 0
        while length < target:
            kind = r.random()
            if kind < 0.78:
                word = r.choice(self.words)
            elif kind < 0.86:
                word = self.joined_word()
            elif kind < 0.93:
                word = self.number()
            elif kind < 0.97:
                word = self.date_or_time()
            else:
                word = self.money()
            if r.random() < 0.07:
                word += r.choice([",", ",", ";", ":"])
            words.append(word)
            length += len(word) + 1
        text = " ".join(words)
        if len(text) > MAX_LINE_CHARS - 1:
            cut = text.rfind(" ", 0, MAX_LINE_CHARS)
            text = text[:cut] if cut > 0 else text[:MAX_LINE_CHARS - 1]
        # No draw unless asked, so that earlier seeds still give the same lines.
        if self.sentence_end_share and r.random() < self.sentence_end_share:
            text = self.sentence_ends(text)
        if r.random() < 0.5:
            text = text.rstrip(",;:") + "."
        if r.random() < 0.4:
            text = text[:1].upper() + text[1:]
        elif r.random() < 0.04:
            text = text.upper()
        return text.strip() or r.choice(self.words)

    def sentence_ends(self, text):
        """The stretch run across the end of one sentence (sometimes two) into the next: a
        full stop after a word, a space and the next word capitalised, as most pieces of a
        page line show ("thỏi. Gồi"). Keeps one character free for a final full stop."""
        r = self.rng
        count = 2 if r.random() < 0.25 else 1
        words = text.split(" ")
        while len(" ".join(words)) + count > MAX_LINE_CHARS - 1 and len(words) > 1:
            words.pop()
        # After a word or number (not after '-' or '/' standing alone), before a letter.
        spots = [i for i in range(len(words) - 1)
                 if words[i].rstrip(",;:")[-1:].isalnum() and words[i + 1][:1].isalpha()]
        for i in r.sample(spots, min(count, len(spots))):
            words[i] = words[i].rstrip(",;:") + "."
            words[i + 1] = words[i + 1][:1].upper() + words[i + 1][1:]
        return " ".join(words)

    def line(self):
        r = self.rng
        target_len = min(MAX_LINE_CHARS, max(1, int(r.triangular(1, MAX_LINE_CHARS, 22))))
        kind = r.random()
        if kind < self.random_line_share:
            text = self.random_line(target_len)
        elif kind < self.random_line_share + self.repeat_line_share:
            text = self.repeat_line(target_len)[:MAX_LINE_CHARS]
        else:
            text = self.prose_line(target_len)
            if len(text) > MAX_LINE_CHARS:  # Cut at a space when one is near the limit.
                cut = text.rfind(" ", 0, MAX_LINE_CHARS + 1)
                text = text[:cut] if cut >= MAX_LINE_CHARS // 2 else text[:MAX_LINE_CHARS]
        text = text.strip()
        return text or r.choice(self.words)


if __name__ == "__main__":
    gen = LineGenerator(random.Random(0))
    for _ in range(30):
        print(repr(gen.line()))
