#!/usr/bin/env python3
"""docs_functions_test.py TSS DOC [--write] - the function tables of the language reference
are those `tss functions --markdown` prints, so the reference cannot drift from the engine.

The tables stand between the FUNCTIONS BEGIN and FUNCTIONS END comments of DOC; --write
replaces them (scripts/update-function-tables.sh).
"""
import difflib
import re
import subprocess
import sys

BEGIN = re.compile(r"^<!-- FUNCTIONS BEGIN.*-->$", re.M)
END = re.compile(r"^<!-- FUNCTIONS END -->$", re.M)


def main():
    tss, doc = sys.argv[1], sys.argv[2]
    write = "--write" in sys.argv[3:]
    tables = subprocess.run([tss, "functions", "--markdown"], capture_output=True, check=True,
                            timeout=30).stdout.decode("utf-8")
    text = open(doc, encoding="utf-8").read()
    b, e = BEGIN.search(text), END.search(text)
    if not b or not e or e.start() < b.end():
        print("FAIL: %s has no FUNCTIONS BEGIN/END markers" % doc)
        return 1
    current = text[b.end():e.start()].strip("\n")
    wanted = tables.strip("\n")
    if current == wanted:
        print("function tables of %s match the engine" % doc)
        return 0
    if write:
        open(doc, "w", encoding="utf-8").write(text[:b.end()] + "\n" + wanted + "\n" + text[e.start():])
        print("wrote the function tables of %s" % doc)
        return 0
    print("FAIL: the function tables of %s differ from `tss functions --markdown`;" % doc)
    print("run scripts/update-function-tables.sh and review the change:")
    sys.stdout.writelines(difflib.unified_diff(current.splitlines(True), wanted.splitlines(True),
                                               "docs", "engine", n=1))
    return 1


if __name__ == "__main__":
    sys.exit(main())
