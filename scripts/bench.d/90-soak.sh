#!/usr/bin/env bash
# Soak of lobby-mock: 10,000 concurrent connections and 1,000,000 valid and malformed requests in four
# rounds; every valid request must be answered, every bad one survived, the descriptors returned after
# each round and the resident memory at the end within 2% of where round 1 left it. It also holds
# 10,000 idle connections at once (at most 4 KiB each) and, on a fresh broker, 1,000 clients that
# announce a 1 MiB frame and send one byte (under 32 MiB resident). When a sanitizer build of the
# broker is at hand ($SANITIZED_BUILD, by default build-sanitize/, made by `make soak`) the soak runs
# once more there and ends with the leak checker inside the broker ($SOAK_LEAK_REQUESTS requests,
# default 200,000).
set -euo pipefail
soak="$BUILD/bench/soak/lobby-soak"
status=0
"$soak" --mock "$BUILD/broker/lobby-mock" --requests "${SOAK_REQUESTS:-1000000}" || status=1
sanitized=${SANITIZED_BUILD:-$SOURCE/build-sanitize}
if [ -x "$sanitized/broker/lobby-mock" ]; then
  "$soak" --mock "$sanitized/broker/lobby-mock" --leak-probe "$BUILD/bench/soak/liblobby-leak-probe.so" \
    --requests "${SOAK_LEAK_REQUESTS:-200000}" || status=1
else
  echo "soak: no sanitizer build at $sanitized; the leak check is skipped (make soak builds one)"
fi
exit $status
