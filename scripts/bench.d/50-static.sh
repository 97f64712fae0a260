#!/usr/bin/env bash
# plugin-static: loading a 100,000-line configuration against a plain read of the file, and
# user_to_uid through the plug-in against a direct getpwnam_r.
set -euo pipefail
"$BUILD/bench/plugin-static/plugin-static-bench"
