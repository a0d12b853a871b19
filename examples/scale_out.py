"""Builds the same manifest as index_models.py with the files spread over worker
processes: a local process pool, or Dask workers on one machine or many.

vornak_core holds the interpreter lock for the whole of each call, so threads
of one interpreter hash one file at a time; separate processes do not share
that lock. Dask workers on other machines need vornak_core installed and the
folder at the same path (a shared filesystem).

    python examples/scale_out.py [FOLDER] [--workers N] [--dask [SCHEDULER_ADDRESS]]
"""

import argparse
import multiprocessing
import os
import sys
from collections.abc import Callable, Iterator
from concurrent.futures import ProcessPoolExecutor, as_completed
from contextlib import contextmanager

import index_task
from index_models import IndexRun, Runner, build_manifest, fresh_sample_folder, print_report


def process_pool_runner(max_workers: int | None = None) -> Runner:
    def run(task: Callable[[str], dict], relpaths: list[str]) -> Iterator[dict]:
        # Not fork: forking a process that has threads (tqdm's monitor, a Dask
        # client) can deadlock the child.
        context = multiprocessing.get_context("forkserver")
        with ProcessPoolExecutor(max_workers, mp_context=context) as pool:
            for future in as_completed([pool.submit(task, p) for p in relpaths]):
                yield future.result()

    return run


def dask_runner(client) -> Runner:
    # Workers unpickle the task by importing index_task, which needs nothing
    # but vornak_core and the standard library; ship it to them.
    client.upload_file(index_task.__file__)

    def run(task: Callable[[str], dict], relpaths: list[str]) -> Iterator[dict]:
        from distributed import as_completed as dask_as_completed

        # Not pure: the result depends on the file's content, not only on its path.
        for future in dask_as_completed(client.map(task, relpaths, pure=False)):
            yield future.result()

    return run


@contextmanager
def dask_client(client=None, address: str | None = None):
    """The client given, one connected to `address`, or one on a new local cluster."""
    if client is not None:
        yield client
        return
    from distributed import Client, LocalCluster

    if address:
        with Client(address) as connected:
            yield connected
        return
    with LocalCluster(processes=True, threads_per_worker=1, dashboard_address=None) as cluster:
        with Client(cluster) as local:
            yield local


def index_with_process_pool(folder: str | os.PathLike, max_workers: int | None = None, **options) -> IndexRun:
    return build_manifest(folder, run=process_pool_runner(max_workers), **options)


def index_with_dask(folder: str | os.PathLike, client=None, address: str | None = None, **options) -> IndexRun:
    with dask_client(client, address) as connected:
        return build_manifest(folder, run=dask_runner(connected), **options)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", nargs="?", help="folder of model files (default: a fresh sample folder)")
    parser.add_argument("--manifest", help="manifest path (default: inside FOLDER)")
    parser.add_argument("--workers", type=int, help="process pool size (default: one per core)")
    parser.add_argument("--dask", nargs="?", const="", metavar="ADDRESS", help="use Dask (a local cluster if no address)")
    args = parser.parse_args(argv)

    folder = args.folder or fresh_sample_folder()
    if args.dask is None:
        result = index_with_process_pool(folder, args.workers, manifest_path=args.manifest)
    else:
        result = index_with_dask(folder, address=args.dask, manifest_path=args.manifest)
    print_report(folder, result)


if __name__ == "__main__":
    main(sys.argv[1:])
