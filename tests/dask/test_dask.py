"""lumo.dask on a LocalCluster of two worker processes: the same answers as one process
reading the same files, one engine per worker whatever the number of tasks, failures
kept to their file, results written to a directory.

Runs under Debian's /usr/bin/python3 (python3-distributed) with the module built for it:
    PYTHONPATH=build-system-python/python:python /usr/bin/python3 -m unittest discover -s tests/dask
Needs the real weights (scripts/setup_weights.sh; $LUMO_WEIGHTS or weights/), skipped
otherwise."""
import json
import os
import pathlib
import shutil
import tempfile
import unittest

import _lumo_core
import lumo.dask

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent.parent
DOCUMENTS = SOURCE_DIR / "tests" / "data" / "documents"
WEIGHTS = pathlib.Path(os.environ.get("LUMO_WEIGHTS") or SOURCE_DIR / "weights")
EN_FILES = ("detection.onnx", "classification.onnx", "recognition.onnx")
# Small real pages, one of them turned by a quarter turn.
PAGES = [DOCUMENTS / name for name in
         ("line_00_en.jpg", "line_02_en.png", "page150_0_rot90.png", "page150_0_rot0.png")]


class DaskClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [name for name in EN_FILES if not (WEIGHTS / name).is_file()]
        if missing:
            raise unittest.SkipTest(f"real weights absent ({', '.join(missing)} not in "
                                    f"{WEIGHTS}); run scripts/setup_weights.sh")
        from distributed import Client, LocalCluster
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   dashboard_address=None)
        cls.client = Client(cls.cluster)
        # What one process reads, through the same function the workers run.
        engine = _lumo_core.OcrEngine(str(WEIGHTS))
        cls.expected = [json.dumps(lumo.dask.read_source(engine, str(page), "en"),
                                   ensure_ascii=False) for page in PAGES]
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="lumo_dask_"))

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_cluster_reads_as_one_process_with_one_engine_per_worker(self):
        # Each page twice: more tasks than workers, so a worker runs several of them.
        sources = [str(page) for page in PAGES] * 2
        before = self.client.run(lumo.dask.worker_stats)
        got = list(lumo.dask.read_files(self.client, sources, WEIGHTS, "en"))
        self.assertEqual(got, self.expected * 2)
        self.assertTrue(all(json.loads(line)["lines"] for line in got))
        after = self.client.run(lumo.dask.worker_stats)
        self.assertEqual(len(after), 2)
        read = {w: s.get("files_read", 0) - before[w].get("files_read", 0) for w, s in after.items()}
        self.assertEqual(sum(read.values()), len(sources))
        self.assertGreaterEqual(max(read.values()), 2)
        for worker, s in after.items():
            self.assertEqual(s.get("engines_loaded", 0), 1 if s.get("files_read") else 0, worker)

    def test_batches_and_urls_read_alike(self):
        sources = [page.as_uri() for page in PAGES]
        got = list(lumo.dask.read_files(self.client, sources, WEIGHTS, "en", batch_size=3,
                                        in_flight=1))
        self.assertEqual([json.loads(line)["lines"] for line in got],
                         [json.loads(line)["lines"] for line in self.expected])
        self.assertEqual([json.loads(line)["source"] for line in got], sources)

    def test_a_failing_file_is_reported_and_the_others_go_on(self):
        missing = str(self.tmp / "missing.png")
        got = [json.loads(line) for line in
               lumo.dask.read_files(self.client, [missing, str(PAGES[0])], WEIGHTS, "en")]
        self.assertEqual(got[0], {"source": missing,
                                  "error": f"RuntimeError: Cannot read image: {missing}"})
        self.assertEqual(got[1], json.loads(self.expected[0]))

    def test_results_written_to_a_directory(self):
        out = self.tmp / "out"
        written = lumo.dask.write_files(self.client, [str(p) for p in PAGES], WEIGHTS, out, "en")
        self.assertEqual(written, [str(out / (page.name + ".json")) for page in PAGES])
        for path, line in zip(written, self.expected):
            self.assertEqual(pathlib.Path(path).read_text(encoding="utf-8"), line + "\n")
        self.assertEqual(sorted(os.listdir(out)), sorted(page.name + ".json" for page in PAGES))

    def test_arguments_are_checked_before_any_work(self):
        cases = [
            (lambda: lumo.dask.write_files(self.client, ["a/x.png", "b/x.png"], WEIGHTS,
                                           self.tmp / "never"),
             "'b/x.png' and 'a/x.png' would both be written to x.png.json"),
            (lambda: lumo.dask.read_files(self.client, [], WEIGHTS, batch_size=0),
             "batch_size must be at least 1, got 0"),
            (lambda: lumo.dask.read_files(self.client, [], WEIGHTS, in_flight=0),
             "in_flight must be at least 1, got 0"),
        ]
        for call, message in cases:
            with self.subTest(message):
                with self.assertRaises(ValueError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)
        self.assertFalse((self.tmp / "never").exists())


if __name__ == "__main__":
    unittest.main()
