#!/usr/bin/env python3
"""Writes a seed corpus for url_fuzz: one file per input (and per base) of
the conformance data in ../tests/data, into the directory given as the
only argument."""

import hashlib
import json
import pathlib
import sys


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: make_corpus.py <corpus-directory>", file=sys.stderr)
        return 2
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    data = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data"
    seeds = set()
    for name in ("urltestdata.json", "toascii.json", "IdnaTestV2.json"):
        for case in json.loads((data / name).read_text(encoding="utf-8")):
            if not isinstance(case, dict):
                continue
            for key in ("input", "base"):
                value = case.get(key)
                if isinstance(value, str):
                    if name != "urltestdata.json":
                        value = "https://" + value + "/x"
                    seeds.add(value.encode("utf-8", "surrogatepass"))
    for seed in seeds:
        (out / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
    print(f"wrote {len(seeds)} seeds to {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
