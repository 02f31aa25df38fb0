"""python3 -m qx2bmp.dask [--scheduler ADDRESS] [--workers N] check [--all] PATH...
python3 -m qx2bmp.dask [--scheduler ADDRESS] [--workers N] convert --out-dir DIR [-f FORMAT] PATH...

check prints what `qxhost check --json` prints (one JSON object a file,
then a summary); convert writes as `qxhost convert --out-dir` does and says
what failed. Without --scheduler, a LocalCluster of worker processes runs
the tasks. Exit status: 0 when every bitmap is ok (converted), 1 when one
is not, 2 for a usage error.
"""
import argparse
import collections
import json
import sys
import time

from . import FORMATS, check, convert

VERDICTS = ("ok", "damaged", "refused", "unreadable", "not-bitmap")


def parse(argv):
    parser = argparse.ArgumentParser(prog="python3 -m qx2bmp.dask",
                                     description="qxhost's check and convert over Dask.")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the Dask scheduler to use (default: a LocalCluster)")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the LocalCluster (default: one per core)")
    commands = parser.add_subparsers(dest="command", required=True)
    checking = commands.add_parser("check", help="the verdict on every file, as JSON Lines")
    checking.add_argument("--all", action="store_true", help="list the files that are no bitmap too")
    checking.add_argument("paths", nargs="+", metavar="PATH")
    converting = commands.add_parser("convert", help="every bitmap into --out-dir")
    converting.add_argument("--out-dir", required=True, metavar="DIR")
    converting.add_argument("-f", "--format", choices=FORMATS, default="png")
    converting.add_argument("--qxhost", metavar="PATH", help="the qxhost to run")
    converting.add_argument("paths", nargs="+", metavar="PATH")
    return parser.parse_args(argv)


def run_check(args, client):
    start = time.monotonic()
    records = check(args.paths, client, all_files=True, workers=args.workers)
    counts = collections.Counter(r["verdict"] for r in records)
    for r in records:
        if args.all or r["verdict"] != "not-bitmap":
            print(json.dumps(r, ensure_ascii=False))
    summary = {"files": len(records), "bytes": sum(r["bytes"] for r in records),
               "seconds": time.monotonic() - start}
    summary.update((v, counts[v]) for v in VERDICTS)
    print(json.dumps({"summary": summary}))
    return 0 if counts["ok"] + counts["not-bitmap"] == len(records) else 1


def run_convert(args, client):
    start = time.monotonic()
    records = convert(args.paths, args.out_dir, client, args.format, qxhost=args.qxhost,
                      workers=args.workers)
    counts = collections.Counter(r["result"] for r in records)
    for r in records:
        if r["result"] == "failed":
            print(f"{r['path']}: {r['reason']}", file=sys.stderr)
    print(f"{len(records)} files: {counts['converted']} converted, {counts['not-bitmap']} not "
          f"bitmaps, {counts['failed']} failed ({time.monotonic() - start:.2f} s)",
          file=sys.stderr)
    return 1 if counts["failed"] else 0


def main(argv=None):
    args = parse(argv)
    client = None
    if args.scheduler:
        from distributed import Client

        client = Client(args.scheduler)
    try:
        return (run_check if args.command == "check" else run_convert)(args, client)
    finally:
        if client is not None:
            client.close()


# Worker processes import this module again: only the command runs main.
if __name__ == "__main__":
    sys.exit(main())
