#!/usr/bin/env python3
"""docs_examples_test.py TSS DOC... - runs every example of the docs and compares its output.

An example is a fenced block marked ```tss (a script) or ```tsp (a page, run in asp mode)
followed, after blank lines only, by a block marked ```output holding exactly what it
prints. Line ends are compared as LF (SendLn writes CR LF). Blocks without an output block
are not run (they show fragments or errors).
"""
import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\w*)\s*$")


def blocks(text):
    """(language, body, line) of every fenced block, in order."""
    out, lang, body, start = [], None, [], 0
    for n, line in enumerate(text.split("\n"), 1):
        m = FENCE.match(line)
        if lang is None and m:
            lang, body, start = m.group(1), [], n
        elif lang is not None and line.strip() == "```":
            out.append((lang, "\n".join(body) + "\n", start))
            lang = None
        elif lang is not None:
            body.append(line)
    return out


def examples(path):
    bs = blocks(open(path, encoding="utf-8").read())
    for (lang, body, line), nxt in zip(bs, bs[1:] + [None]):
        if lang in ("tss", "tsp") and nxt is not None and nxt[0] == "output":
            yield lang, body, nxt[1], line


def main():
    tss, docs = sys.argv[1], sys.argv[2:]
    failures = count = 0
    with tempfile.TemporaryDirectory() as tmp:
        for doc in docs:
            for lang, body, want, line in examples(doc):
                count += 1
                src = os.path.join(tmp, "example." + lang)
                with open(src, "w", encoding="utf-8", newline="") as f:
                    f.write(body)
                cmd = [tss, "run"] + (["--mode", "asp"] if lang == "tsp" else []) + [src]
                r = subprocess.run(cmd, capture_output=True, timeout=30, cwd=tmp)
                got = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
                if r.returncode != 0 or got != want:
                    failures += 1
                    print("FAIL: %s:%d (status %d)\n--- expected\n%s--- got\n%s%s" % (
                        doc, line, r.returncode, want, got, r.stderr.decode("utf-8", "replace")))
    print("%d examples, %d failed" % (count, failures))
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
