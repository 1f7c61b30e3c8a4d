#!/usr/bin/env bash
# The shared library's dynamic symbol table holds the client class's members
# and the C interface's functions (tavoquic_*), and nothing else of ours (the linker's own markers are allowed).
set -euo pipefail
lib=$1
others=$(nm -D --defined-only --demangle "$lib" | awk '{ $1=""; $2=""; sub(/^  /, ""); print }' \
  | grep -v -E '^quicclient::client::TavoQuicClient::' | grep -v -E '^tavoquic_[a-z0-9_]+$' \
  | grep -v -E '^(_init|_fini|_edata|_end|__bss_start|_ITM_.*|__gmon_start__)$' || true)
count=$(nm -D --defined-only --demangle "$lib" | grep -c 'quicclient::client::TavoQuicClient::' || true)
if [ -n "$others" ]; then
  echo "unexpected exported symbols:"; echo "$others"; exit 1
fi
[ "$count" -gt 20 ] || { echo "too few client members exported: $count"; exit 1; }
if nm -D --defined-only --demangle "$lib" | grep -q -E 'httpGet|httpPost|httpStub|openRegistration'; then
  echo "internal members are exported"; exit 1
fi
capi=$(nm -D --defined-only "$lib" | grep -c -E ' T tavoquic_' || true)
[ "$capi" -gt 40 ] || { echo "too few C functions exported: $capi"; exit 1; }
echo "exports: $count client members, $capi C functions, nothing else"
