#!/usr/bin/env bash
# lobby-mock against the epoll baseline: throughput and latency at 1, 64 and 1024 clients, memory per
# idle connection at 10,000 connections, and the ratios. (A soak run: lobby-bench --mock ... --soak.)
set -euo pipefail
"$BUILD/bench/broker/lobby-bench" --mock "$BUILD/broker/lobby-mock" --baseline "$BUILD/bench/broker/lobby-bench-baseline"
