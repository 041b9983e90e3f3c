"""Progress of a run on standard error, when it is a terminal: pages done, pages per
second and the time left, on one line rewritten in place. Nothing otherwise."""
import sys
import time

CLEAR_LINE = "\r\033[K"


def duration(seconds):
    seconds = int(round(seconds))
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{seconds:02d}" if hours else f"{minutes}:{seconds:02d}"


class Progress:
    def __init__(self, total, stream=None, clock=time.monotonic):
        self.stream = stream or sys.stderr
        self.total = total
        self.done = 0
        self.clock = clock
        self.start = clock()
        self.enabled = self.stream.isatty()
        self.shown = False

    def text(self):
        text = f"lumo: {self.done}/{self.total} pages"
        elapsed = self.clock() - self.start
        if self.done and elapsed > 0:
            rate = self.done / elapsed
            text += f", {rate:.2f} pages/s, {duration((self.total - self.done) / rate)} left"
        return text

    def show(self):
        if self.enabled:
            self.stream.write(CLEAR_LINE + self.text())
            self.stream.flush()
            self.shown = True

    def step(self):
        """One more page done (read or failed)."""
        self.done += 1
        self.show()

    def clear(self):
        """Takes the line away, before anything else is written to the terminal."""
        if self.shown:
            self.stream.write(CLEAR_LINE)
            self.stream.flush()
            self.shown = False
