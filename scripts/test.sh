#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer), the Python tests
# (against the installed package, then against the extension built with the
# sanitizers), the package as a user builds and installs it, the Python
# tests on the free-threaded CPython 3.15, and the thread tests under
# ThreadSanitizer on its sanitized build.
#
# JOBS caps parallel compile and test jobs. PYTHON315T_DIR is the folder
# holding the free-threaded interpreters' install script (by default the
# shared folder beside the clone).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON315T_DIR=${PYTHON315T_DIR:-../shared/python315t}
if [ ! -f "$PYTHON315T_DIR/install" ]; then
  echo "test: no free-threaded CPython 3.15 at $PYTHON315T_DIR (its install script is missing);" \
       "set PYTHON315T_DIR to the folder that holds it" >&2
  exit 2
fi
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
JOBS=${JOBS:-$(nproc)}
# pip's builds of the module run CMake too.
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS
# Each stage's header tells the seconds so far, wall and CPU (user and
# system time of the commands finished so far), so that stage times can be
# read off the log.
stage() {
  local f
  read -ra f < /proc/$$/stat
  echo "== $* [${SECONDS}s wall, $(( (f[15] + f[16]) / $(getconf CLK_TCK) ))s CPU]"
}

cpp_tests() {  # build dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$PWD/.venv/bin/python" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 600
}

stage "C++ tests"
# The extension is built here too: the Python package is installed from
# this build (tests stay on when pip configures it again).
cpp_tests build/cpp -DCMAKE_BUILD_TYPE=Release -DLFE_BUILD_TESTS=ON -DLFE_BUILD_PYTHON=ON

stage "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The extension is built here too, on the same sanitized engine objects.
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  cpp_tests build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLFE_SANITIZE=ON -DLFE_BUILD_PYTHON=ON

stage "Python package"
python -m pip install -q --disable-pip-version-check --no-build-isolation \
  -Cbuild-dir=build/cpp -Ccmake.define.LFE_BUILD_TESTS=ON .

stage "Python tests"
# From tests/python so that the installed package, not the source tree, is
# imported; PYTEST_PYTHON is the interpreter that runs them.
pytest_run() {
  set +e
  (cd tests/python && "${PYTEST_PYTHON:-python}" -m pytest -q -p no:cacheprovider --import-mode=importlib "$@")
  local rc=$?
  set -e
  if [ $rc -eq 5 ]; then
    echo "no Python tests collected"
    rc=0
  fi
  return $rc
}
status=0
pytest_run || status=$?

stage "Python tests against the extension built with the sanitizers"
# A package directory of its own, put before the installed package on the
# path: the source tree's __init__.py beside the sanitized module.
site=build/sanitize/python
rm -rf "$site"
mkdir -p "$site/load_flow_engine"
cp src/load_flow_engine/__init__.py "$site/load_flow_engine/"
cp build/sanitize/cy_engine*.so "$site/load_flow_engine/"
# The interpreter is not instrumented: the runtimes are preloaded, and its
# own leaks at exit are not ours to report. Child interpreters inherit all
# of this. Tests that cannot run under the sanitizers skip on LFE_SANITIZED.
LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
LFE_SANITIZED=1 PYTHONPATH="$PWD/$site" \
  pytest_run || status=$?
stage "Package: isolated build, a new environment, what the wheel holds"
bash scripts/check_package.sh || status=$?

stage "Python tests on the free-threaded CPython 3.15"
# Both free-threaded interpreters come without compiled bytecode; the plain
# one compiles both standard libraries once (the sanitized one would take
# minutes, and again in every process where writing bytecode is turned off).
py315t=$(bash "$PYTHON315T_DIR/install" build/py315t)
tsan_py=$(bash "$PYTHON315T_DIR/install" --tsan build/py315t)
for py in "$py315t" "$tsan_py"; do
  "$py315t" -m compileall -q -j "$JOBS" "$(dirname "$(dirname "$py")")/lib/python3.15t" >/dev/null
done
PYTHON=$py315t VENV=.venv315t bash scripts/setup.sh
.venv315t/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
  -Cbuild-dir=build/{wheel_tag} .
# From tests/python, so that the installed module is the one checked.
(py=$PWD/.venv315t/bin/python && cd tests/python && "$py" -c '
import sys
import load_flow_engine.cy_engine
assert not sys._is_gil_enabled(), "importing the module enabled the GIL"
') || status=$?
PYTEST_PYTHON=$PWD/.venv315t/bin/python pytest_run || status=$?

stage "Thread tests under ThreadSanitizer"
# The extension built with the sanitizer for the interpreter built with it.
# Its environment has no packages of its own: pip would run for minutes
# under the sanitizer, so it reads those of .venv315t (the same ABI) after
# the sanitized package folder, both named by .pth files in name order.
tsan_venv=.venv315t-tsan
if ! { [ -x "$tsan_venv/bin/python" ] && [ "$(readlink -f "$tsan_venv/bin/python")" = "$(readlink -f "$tsan_py")" ]; }; then
  "$tsan_py" -m venv --clear --without-pip "$tsan_venv"
fi
tsan_build=build/tsan
site=$tsan_build/python
rm -rf "$site" "$tsan_build/logs"
mkdir -p "$site/load_flow_engine" "$tsan_build/logs"
venv_site() { "$1" -c 'import sysconfig; print(sysconfig.get_path("purelib"))'; }
tsan_site=$(venv_site "$tsan_venv/bin/python")
echo "$PWD/$site" > "$tsan_site/lfe-1-sanitized.pth"
venv_site .venv315t/bin/python > "$tsan_site/lfe-2-packages.pth"
cmake -S . -B "$tsan_build" -G Ninja -DPython_EXECUTABLE="$PWD/$tsan_venv/bin/python" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLFE_TSAN=ON -DLFE_BUILD_PYTHON=ON -DLFE_BUILD_TESTS=OFF >/dev/null
cmake --build "$tsan_build" -j "$JOBS"
cp src/load_flow_engine/__init__.py "$site/load_flow_engine/"
cp "$tsan_build"/cy_engine*.so "$site/load_flow_engine/"
# Every report is written (children inherit the options) and none changes
# an exit status: the reports are judged afterwards, by where they occur.
TSAN_OPTIONS="halt_on_error=0:exitcode=0:second_deadlock_stack=1:log_path=$PWD/$tsan_build/logs/tsan" \
LFE_SANITIZED=1 PYTEST_PYTHON=$PWD/$tsan_venv/bin/python \
  pytest_run -m threads || status=$?
shopt -s nullglob
python scripts/tsan_reports.py "$PWD" "$tsan_build"/logs/tsan.* || status=$?
stage "done"
exit $status
