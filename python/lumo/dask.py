"""Reading many files on a Dask cluster, one engine per worker process.

    from distributed import Client
    import lumo.dask

    client = Client("tcp://scheduler:8786")
    for line in lumo.dask.read_files(client, paths, "/srv/lumo/weights", lang="en"):
        print(line)                              # one JSON object per file, input order

    lumo.dask.write_files(client, paths, "/srv/lumo/weights", "/shared/out", lang="en")

Each task reads one batch of files on a worker with the engine that worker process
keeps for the weights directory: the models are opened by the first task and reused by
every later one. Sources are paths as the workers see them, or URLs they can fetch
(http, https, ftp, file). A file that cannot be read gives a record with "error" in
place of the lines; the other files go on.

Only the standard library is imported here; dask's `distributed` is needed by the
caller's client and on the workers, never by `import lumo`.
"""
import collections
import json
import os
import pathlib
import shutil
import tempfile
import threading
import urllib.parse
import urllib.request

__all__ = ["read_files", "write_files", "read_source", "output_name", "worker_stats"]

# The engines of this process, by weights directory, and what they did: a worker runs
# many tasks, and the counters let a caller check that the models were opened once.
_engines = {}
_engines_lock = threading.Lock()
_stats = collections.Counter()

URL_SCHEMES = ("http", "https", "ftp", "file")


def _engine(weights_dir):
    import _lumo_core
    key = os.fspath(weights_dir)
    with _engines_lock:
        engine = _engines.get(key)
        if engine is None:
            engine = _lumo_core.OcrEngine(key)
            _engines[key] = engine
            _stats["engines_loaded"] += 1
        return engine


def worker_stats():
    """This process's counters: engines_loaded (one per weights directory used) and
    files_read. Ask every worker with client.run(lumo.dask.worker_stats)."""
    return dict(_stats)


def _is_url(source):
    scheme = urllib.parse.urlsplit(str(source)).scheme
    return scheme in URL_SCHEMES


def output_name(source):
    """The result file's name for a source: its last path component plus ".json"
    (page.png -> page.png.json), for a URL the last component of its path."""
    text = str(source)
    if _is_url(text):
        text = urllib.parse.unquote(urllib.parse.urlsplit(text).path)
    name = pathlib.PurePosixPath(text).name
    if not name:
        raise ValueError(f"no file name in source: {source!r}")
    return name + ".json"


def read_source(engine, source, lang):
    """One file read by `engine`: a dict with "source", "lines" (each line's text,
    confidence, box, block and paragraph), "rotation", "detection_scale" and
    "border_added"; or "source" and "error" when it failed."""
    record = {"source": str(source)}
    try:
        if _is_url(source):
            page = _read_url(engine, str(source), lang)
        else:
            page = engine.extract_page(source, lang)
    except (RuntimeError, ValueError, OSError) as error:
        record["error"] = f"{type(error).__name__}: {error}"
        return record
    record.update(page)
    record["lines"] = [dict(line, box=[list(corner) for corner in line["box"]])
                       for line in page["lines"]]
    return record


def _read_url(engine, url, lang):
    # The engine reads files: the download goes to a temporary one, with the URL's
    # extension (the format is told from the bytes, the name only shows in messages).
    suffix = pathlib.PurePosixPath(urllib.parse.urlsplit(url).path).suffix
    with urllib.request.urlopen(url) as response, \
            tempfile.NamedTemporaryFile(suffix=suffix) as local:
        shutil.copyfileobj(response, local)
        local.flush()
        try:
            return engine.extract_page(local.name, lang)
        except RuntimeError as error:
            raise RuntimeError(str(error).replace(local.name, url)) from None


def _read_batch(sources, weights_dir, lang, output_dir):
    """The task run on a worker: a JSON line per source, or the written file's path."""
    engine = _engine(weights_dir)
    answers = []
    for source in sources:
        record = read_source(engine, source, lang)
        _stats["files_read"] += 1
        text = json.dumps(record, ensure_ascii=False)
        if output_dir is None:
            answers.append(text)
            continue
        target = pathlib.Path(output_dir) / output_name(source)
        # Written beside and renamed: a reader of the directory never sees half a file.
        partial = target.with_name(f".{target.name}.{os.getpid()}.partial")
        partial.write_text(text + "\n", encoding="utf-8")
        os.replace(partial, target)
        answers.append(str(target))
    return answers


def _batches(sources, batch_size):
    batch = []
    for source in sources:
        batch.append(source)
        if len(batch) == batch_size:
            yield batch
            batch = []
    if batch:
        yield batch


def _window(client, batch_size, in_flight):
    """The checked batch size and number of tasks queued at a time."""
    if batch_size < 1:
        raise ValueError(f"batch_size must be at least 1, got {batch_size}")
    if in_flight is None:
        in_flight = 2 * max(1, sum(client.nthreads().values()))
    if in_flight < 1:
        raise ValueError(f"in_flight must be at least 1, got {in_flight}")
    return batch_size, in_flight


def _run(client, sources, weights_dir, lang, output_dir, batch_size, in_flight):
    weights_dir = os.fspath(weights_dir)
    # A window of tasks on the cluster at a time: a million files are never a million
    # futures, and the answers come back in the input's order.
    waiting = collections.deque()
    for batch in _batches(sources, batch_size):
        waiting.append(client.submit(_read_batch, batch, weights_dir, lang, output_dir,
                                     pure=False))
        if len(waiting) >= in_flight:
            yield from waiting.popleft().result()
    while waiting:
        yield from waiting.popleft().result()


def read_files(client, sources, weights_dir, lang="vi", *, batch_size=1, in_flight=None):
    """Yields one JSON line per source (see read_source), in the order of `sources`.

    `client` is a distributed.Client; `weights_dir` and the sources are paths as the
    workers see them. Each task reads `batch_size` files (raise it for many small pages:
    a task costs the scheduler about a millisecond); at most `in_flight` tasks (default
    two per worker thread) are queued at a time."""
    batch_size, in_flight = _window(client, batch_size, in_flight)
    return _run(client, sources, weights_dir, lang, None, batch_size, in_flight)


def write_files(client, sources, weights_dir, output_dir, lang="vi", *, batch_size=1,
                in_flight=None):
    """Has the workers write each source's JSON object to `output_dir` (a directory they
    all see, created here), named by output_name; returns the paths written, in the order
    of `sources`. Two sources with the same file name are refused before any work."""
    batch_size, in_flight = _window(client, batch_size, in_flight)
    sources = list(sources)
    seen = {}
    for source in sources:
        name = output_name(source)
        if name in seen:
            raise ValueError(f"{source!r} and {seen[name]!r} would both be written to {name}")
        seen[name] = source
    pathlib.Path(output_dir).mkdir(parents=True, exist_ok=True)
    return list(_run(client, sources, weights_dir, lang, os.fspath(output_dir), batch_size,
                     in_flight))
