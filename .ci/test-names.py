#!/usr/bin/env python3
"""Checks the suite's naming: every test of a build directory carries exactly one label, its
component's, and its name begins with that label and a dot, so that `ctest -L <component>` and
`ctest -R '^<component>[.]'` select the same tests.

    .ci/test-names.py BUILD_DIRECTORY
"""
import collections
import json
import subprocess
import sys

listing = json.loads(subprocess.run(["ctest", "--test-dir", sys.argv[1], "--show-only=json-v1"],
                                    capture_output=True, check=True).stdout)
wrong = []
per_label = collections.Counter()
for test in listing["tests"]:
    labels = [label for p in test.get("properties", []) if p["name"] == "LABELS" for label in p["value"]]
    if len(labels) != 1:
        wrong.append(f"{test['name']}: labels {labels}, not one component")
    elif not test["name"].startswith(labels[0] + "."):
        wrong.append(f"{test['name']}: the name does not begin with its label, {labels[0]}")
    else:
        per_label[labels[0]] += 1
for line in wrong:
    print(line, file=sys.stderr)
print(", ".join(f"{label} {count}" for label, count in sorted(per_label.items())))
sys.exit(1 if wrong else 0)
