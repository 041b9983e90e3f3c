"""The interpreter lock is released while an engine works: other Python threads go on,
calls on one engine from several threads take turns and give the serial results, and
the module-level engine can be replaced while another thread uses it."""
import os
import pathlib
import shutil
import tempfile
import threading
import time
import unittest

import _lumo_core
from pages import TWO_LINES, page_pixels, write_page

MODELS = pathlib.Path(os.environ["LUMO_TEST_MODELS_DIR"])
ENGINE_MODELS = MODELS / "engine"


class LockTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="lumo_lock_"))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def long_call_weights(self):
        """Synthetic weights whose Vietnamese decoder runs to its length limit on every
        line: a page of a few hundred lines takes seconds of native work."""
        weights = self.tmp / "slow_weights"
        weights.mkdir()
        for name in ["detection.onnx", "classification.onnx", "recognition.onnx"]:
            shutil.copy(ENGINE_MODELS / name, weights / name)
        for name in ["model_encoder.onnx", "model_decoder.onnx", "vocab.json"]:
            shutil.copy(MODELS / "recognizer_vi_counter" / name, weights / name)
        return str(weights)

    def test_counting_thread_keeps_its_pace_during_a_call(self):
        bars = [(20 + 190 * c, 10 + 28 * i, 170, 14) for i in range(34) for c in range(5)]
        page = write_page(self.tmp / "long.ppm", 960, 960, bars)
        engine = _lumo_core.OcrEngine(self.long_call_weights())
        engine.extract(page, "en")  # opens the detector and classifier beforehand

        stop = threading.Event()
        counts = []

        def count():
            n = 0
            while not stop.is_set():
                n += 1
            counts.append(n)

        def rate(work):
            stop.clear()
            counter = threading.Thread(target=count)
            start = time.perf_counter()
            counter.start()
            work()
            stop.set()
            counter.join()
            return counts.pop() / (time.perf_counter() - start)

        alone = rate(lambda: time.sleep(1.0))
        during = rate(lambda: engine.extract(page, "vi"))
        # With the lock held for the whole call the counter kept below 1 % of its rate;
        # released, 44 to 82 % on a quiet machine, what is missing being the engine's own
        # threads sharing the two cores with it. Other tests running beside this one
        # (CTest runs two at a time) took it below half now and then, so the bound sits
        # at a fifth: far above a held lock, clear of a busy machine.
        self.assertGreater(during / alone, 0.2,
                           f"{during:.0f}/s during a call, {alone:.0f}/s alone")

    def test_threads_on_one_engine_give_the_serial_results(self):
        engine = _lumo_core.OcrEngine(str(ENGINE_MODELS))
        pages = [write_page(self.tmp / f"page{k}.ppm", 320, 80 + 60 * k,
                            [(20, 10 + 30 * i, 100 + 40 * i, 14) for i in range(k + 1)])
                 for k in range(4)]
        pixels = memoryview(page_pixels(320, 200, TWO_LINES)).cast("B", (200, 320, 3))
        calls = [lambda p=p: engine.extract(p, "en", return_dict=True) for p in pages]
        calls += [lambda p=p: engine.extract_page(p, "vi") for p in pages]
        calls.append(lambda: engine.extract_image(pixels, "en", return_dict=True))
        serial = [call() for call in calls]

        results = {}
        errors = []

        def run(worker):
            try:
                for round_ in range(5):
                    for k, call in enumerate(calls):
                        if (k + worker) % 2 == round_ % 2:
                            results[(worker, round_, k)] = call()
            except Exception as error:  # reported below: a thread cannot fail the test
                errors.append(error)

        threads = [threading.Thread(target=run, args=(w,)) for w in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(len(results), 4 * 5 * len(calls) // 2)
        for (_, _, k), result in results.items():
            self.assertEqual(result, serial[k])

    def test_module_engine_replaced_while_another_thread_uses_it(self):
        page = write_page(self.tmp / "page.ppm", 320, 200, TWO_LINES)
        first = self.tmp / "first"
        second = self.tmp / "second"
        shutil.copytree(ENGINE_MODELS, first)
        shutil.copytree(ENGINE_MODELS, second)
        results = []
        errors = []

        def use(weights, rounds):
            try:
                for _ in range(rounds):
                    results.append(_lumo_core.extract_text_cpp(page, weights, lang="en"))
            except Exception as error:  # reported below: a thread cannot fail the test
                errors.append(error)

        # Every call on another spelling replaces the engine the other threads hold.
        threads = [threading.Thread(target=use, args=(str(first), 20)),
                   threading.Thread(target=use, args=(str(second), 20)),
                   threading.Thread(target=use, args=(str(first) + "/", 20))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(results, [["hi", "hi"]] * 60)

    def test_engines_on_threads_give_the_serial_results(self):
        page = write_page(self.tmp / "page.ppm", 320, 200, TWO_LINES)
        engines = [_lumo_core.OcrEngine(str(ENGINE_MODELS)) for _ in range(2)]
        serial = engines[0].extract(page, "vi", return_dict=True)
        results = [[], []]

        def run(k):
            for _ in range(10):
                results[k].append(engines[k].extract(page, "vi", return_dict=True))

        threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [[serial] * 10] * 2)


if __name__ == "__main__":
    unittest.main()
