"""Reading pages on several threads, each with its own engine, with the results handed
back in the order of the tasks.

The native module lets go of the interpreter lock while it reads a page, so threads
read pages at once; each thread keeps its own OcrEngine (its models loaded once, on its
first page), since one engine reads one page at a time.
"""
import collections
import concurrent.futures
import threading

# Tasks queued ahead of the first one not yet handed back, per thread: enough to keep
# every thread busy, few enough that a run over thousands of pages holds few results.
AHEAD_PER_JOB = 2


def attempt(work, engine, task, errors):
    """(value, None) or (None, the exception) when work raised one of `errors`."""
    try:
        return work(engine, task), None
    except errors as error:
        return None, error


def run_in_order(tasks, work, jobs, make_engine, errors=(Exception,)):
    """Yields (task, value, error) for each task in the order of `tasks`, where value is
    work(engine, task) and error the exception of `errors` it raised instead (any other
    stops the run). With jobs == 1 the work runs on the calling thread (Ctrl-C stops it
    between two stages of a page); with more, on `jobs` threads."""
    if jobs == 1:
        engine = make_engine()
        for task in tasks:
            yield (task, *attempt(work, engine, task, errors))
        return

    local = threading.local()

    def run(task):
        if not hasattr(local, "engine"):
            local.engine = make_engine()
        return attempt(work, local.engine, task, errors)

    pending = collections.deque()
    with concurrent.futures.ThreadPoolExecutor(jobs, thread_name_prefix="lumo") as pool:
        try:
            for task in tasks:
                pending.append((task, pool.submit(run, task)))
                if len(pending) >= jobs * AHEAD_PER_JOB:
                    task, future = pending.popleft()
                    yield (task, *future.result())
            while pending:
                task, future = pending.popleft()
                yield (task, *future.result())
        finally:
            # Stopped early (Ctrl-C, a closed pipe): the pages not started are dropped.
            for _, future in pending:
                future.cancel()
