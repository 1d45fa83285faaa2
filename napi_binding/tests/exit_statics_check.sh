#!/usr/bin/env bash
# Fails when the module holds an object made on first use (a function-local static) that is
# destroyed at exit. Such an object is made after the library's exit step is registered, so it
# is destroyed before that step runs, while the threads of calls still up may use it. Objects
# made when the module loads (namespace-scope ones) are destroyed after the step and pass.
#   exit_statics_check.sh <module>
set -euo pipefail
module=$1
# Every function that registers a destructor, told by its call of __cxa_atexit.
registering=$(objdump -d --no-show-raw-insn -C "$module" |
  awk '/^[0-9a-f]+ <.*>:$/ { fn = $0 } /(call|jmp)[^<]*<__cxa_atexit@plt>/ { print fn }' | sort -u)
# The load-time initialisers, and the C library's own atexit, which forwards to __cxa_atexit.
late=$(grep -v -e '<_GLOBAL__sub_I_' -e '<__cxx_global_var_init' -e '<atexit>:' <<<"$registering" || true)
if [[ -z "$registering" ]]; then
  echo "no registration of a destructor found in $module: is objdump reading it?"
  exit 1
fi
if [[ -n "$late" ]]; then
  echo "objects made on first use and destroyed at exit (make them once and never destroy them):"
  echo "$late"
  exit 1
fi
echo "ok: no object made on first use is destroyed at exit"
