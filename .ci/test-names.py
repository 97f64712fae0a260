#!/usr/bin/env python3
"""Checks the suite's naming: every test of a build directory carries its component's label and
begins its name with it and a dot, so that `ctest -L <component>` and `ctest -R '^<component>[.]'`
select the same tests; a fault or fuzz test carries that technique as its second label and as the
second part of its name (install.faults.Suite.Case). The suite, fixture and case names are
CamelCase; a parameter's own name after the case is free in style but a plain word of letters,
digits and underscores, never a dump of the parameter's bytes that changes from run to run.

    .ci/test-names.py BUILD_DIRECTORY
"""
import collections
import json
import re
import subprocess
import sys

COMPONENTS = {"broker", "protocol", "lib", "install", "test", "plugin-static", "eptr-shim", "kmod-842", "shipped"}
TECHNIQUES = {"faults", "fuzz"}
CAMEL = re.compile(r"[A-Z][A-Za-z0-9]*$")
PARAMETER = re.compile(r"[A-Za-z0-9_]+$")


def style_problem(rest):
    """What in the name after its labels is not CamelCase: [Instance/]Suite.Case[/Parameter]."""
    suite, _, case = rest.partition(".")
    parts = suite.split("/") + ([case.split("/")[0]] if case else [])
    wrong = [part for part in parts if not CAMEL.match(part)]
    if wrong:
        return f"not CamelCase: {', '.join(wrong)}"
    parameter = case.partition("/")[2]
    if parameter and not PARAMETER.match(parameter):
        return f"the parameter's name is not a plain word: {parameter}"
    return None


listing = json.loads(subprocess.run(["ctest", "--test-dir", sys.argv[1], "--show-only=json-v1"],
                                    capture_output=True, check=True).stdout)
wrong = []
per_label = collections.Counter()
for test in listing["tests"]:
    name = test["name"]
    labels = [label for p in test.get("properties", []) if p["name"] == "LABELS" for label in p["value"]]
    components = [label for label in labels if label in COMPONENTS]
    techniques = [label for label in labels if label in TECHNIQUES]
    if len(components) != 1 or len(techniques) > 1 or len(labels) != len(components) + len(techniques):
        wrong.append(f"{name}: labels {labels}, not one component and at most one technique")
        continue
    prefix = ".".join(components + techniques) + "."
    if not name.startswith(prefix):
        wrong.append(f"{name}: the name does not begin with its labels, {prefix}")
        continue
    problem = style_problem(name[len(prefix):])
    if problem:
        wrong.append(f"{name}: {problem}")
        continue
    for label in labels:
        per_label[label] += 1
for line in wrong:
    print(line, file=sys.stderr)
print(", ".join(f"{label} {count}" for label, count in sorted(per_label.items())))
sys.exit(1 if wrong else 0)
