#!/usr/bin/env bash
# plugin-static: loading a 100,000-line configuration against inih into a hash map, a 50-line one, and
# user_to_uid through the plug-in against a direct getpwnam_r.
set -euo pipefail
"$BUILD/bench/plugin-static/plugin-static-bench"
