"""The type stub the package ships for the module: installed beside it, in
step with the module's types, methods and parameters, and useful to mypy
(a user's study passes, wrong calls are flagged)."""

import ast
import importlib.metadata
import inspect
import os
import re
import runpy
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import load_flow_engine.cy_engine as ce

HERE = Path(__file__).resolve().parent
EXAMPLE = HERE.parents[1] / "examples" / "substation_feeder.py"

# How the stub spells each parameter type that a method's signature text declares.
DECLARED = {
    "int": "int", "double": "float", "double complex": "complex", "bool": "bool", "str": "str", "string": "_Text",
    "int[::1]": "_IndexBuffer", "double[::1]": "_RealBuffer", "double complex[::1]": "_ComplexBuffer",
    "CyElement": "CyElement", None: "_Pairs",
}

# Calls that fail at run time and that mypy flags: (call, mypy error code).
WRONG_CALLS = [
    ('cy.CyBus("4", np.zeros(4, dtype=np.complex128))', "arg-type"),
    ("cy.CyBus(4, np.zeros(4))", "arg-type"),
    ("cy.CyNewton(cy.CyBus(0, None), True)", "arg-type"),
    ('cy.cy_set_logging_config(b"info")', "arg-type"),
    ("cy.CySwitch(1).connect_side(cy.CyBus(1, np.zeros(1, dtype=np.complex128)), [(0, 0)])", "call-arg"),
    ("cy.CyPotentialRef().get_current(0)", "call-arg"),
]


def installed_file(name):
    """A file of the installed distribution: what the wheel put there."""
    dist = importlib.metadata.distribution("load_flow_engine")
    for entry in dist.files or ():
        if entry.as_posix() == f"load_flow_engine/{name}":
            return Path(dist.locate_file(entry))
    pytest.fail(f"the installed package has no {name}")


@pytest.fixture(scope="module")
def stub():
    """The stub's tree: {module-level public name: node}."""
    tree = ast.parse(installed_file("cy_engine.pyi").read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names[node.name] = node
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            target = node.targets[0] if isinstance(node, ast.Assign) else node.target
            if not target.id.startswith("_") or target.id == "__test__":
                names[target.id] = node
    return names


def methods(cls):
    return {n.name: n for n in cls.body if isinstance(n, ast.FunctionDef)}


def public(names):
    return {n for n in names if not n.startswith("_")}


def parameters(function):
    """Names and annotation texts of a stub function's parameters after self or cls."""
    args = function.args.args[1:] if function.name != "cy_set_logging_config" else function.args.args
    return [(a.arg, ast.unparse(a.annotation)) for a in args]


def declared(doc):
    """Names and declared types of a signature text's parameters after self."""
    inner = doc[doc.index("(") + 1:-1]
    out = []
    for part in inner.split(", "):
        kind, _, name = part.rpartition(" ")
        if name != "self":
            out.append((name, kind or None))
    return out


def clean_env():
    """The environment of a type checker run: the installed package, no
    sanitizer runtimes."""
    env = dict(os.environ)
    for key in ("PYTHONPATH", "MYPYPATH", "LD_PRELOAD"):
        env.pop(key, None)
    return env


def test_the_package_carries_the_stub_and_its_marker():
    assert installed_file("py.typed").is_file() and installed_file("cy_engine.pyi").is_file()


def test_stub_names_the_module_attributes(stub):
    runtime = public(vars(ce)) | {"__test__"}
    assert set(stub) == runtime
    for name, node in stub.items():
        value = getattr(ce, name)
        if isinstance(node, ast.ClassDef):
            assert isinstance(value, type)
            assert [ast.unparse(b) for b in node.bases] == [b.__name__ for b in value.__bases__ if b is not object]


def test_every_type_has_the_stub_methods_it_defines(stub):
    for name, node in stub.items():
        if isinstance(node, ast.ClassDef):
            assert public(methods(node)) == public(vars(getattr(ce, name))), name


def test_method_parameters_match_the_signature_texts(stub):
    functions = [(ce.cy_set_logging_config, stub["cy_set_logging_config"])]
    for name, node in stub.items():
        if isinstance(node, ast.ClassDef):
            t = getattr(ce, name)
            functions += [(vars(t)[m], f) for m, f in methods(node).items() if not m.startswith("_")]
    for runtime, function in functions:
        names = [p for p in inspect.signature(runtime).parameters if p != "self"]
        spelled = [(n, DECLARED[kind]) for n, kind in declared(runtime.__doc__)]
        assert [n for n, _ in spelled] == names, runtime.__qualname__
        assert parameters(function) == spelled, runtime.__qualname__


def test_constructor_parameters_match_the_types(stub):
    # The constructors' signatures are not visible at run time: each
    # parameter is left out in turn, all others given by name, and the
    # arity message tells the position the type expects it at.
    for name, node in stub.items():
        if not isinstance(node, ast.ClassDef) or "__new__" not in methods(node):
            continue
        names = [n for n, _ in parameters(methods(node)["__new__"])]
        if not names:  # these constructors take no parameters and ignore any arguments
            getattr(ce, name)("ignored", key=None)
            continue
        for k, missing in enumerate(names):
            given = {n: object() for n in names if n != missing}
            plural = "" if len(names) == 1 else "s"
            message = f"__cinit__() takes exactly {len(names)} positional argument{plural} ({k} given)"
            with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
                getattr(ce, name)(**given)


def test_the_study_reads_every_result_the_stub_types(stub):
    script = (HERE / "typed_study.py").read_text()
    for node in stub.values():
        if isinstance(node, ast.ClassDef):
            for m, f in methods(node).items():
                if not m.startswith("_") and ast.unparse(f.returns) != "None":
                    assert f".{m}(" in script, m


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """mypy --strict on the study and on the wrong calls, in a directory of
    their own: {file name: [(line, error code)]}."""
    work = tmp_path_factory.mktemp("typing")
    shutil.copy(EXAMPLE, work)
    shutil.copy(HERE / "typed_study.py", work)
    lines = ["import numpy as np", "from load_flow_engine import cy_engine as cy"]
    (work / "wrong_calls.py").write_text("\n".join(lines + [call for call, _ in WRONG_CALLS]) + "\n")
    (work / "mypy.ini").write_text("[mypy]\n")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--strict", "--no-error-summary",
         "--cache-dir", str(work / "cache"), "typed_study.py", "wrong_calls.py", "substation_feeder.py"],
        cwd=work, env=clean_env(), capture_output=True, text=True, timeout=600)
    assert done.returncode in (0, 1), done.stderr
    report = {}
    for line in done.stdout.splitlines():
        found = re.match(r"^(\w+\.py):(\d+): error: .*\[([\w-]+)\]$", line)
        if found:
            report.setdefault(found[1], []).append((int(found[2]), found[3]))
        else:
            assert ": note: " in line, done.stdout
    return report, done.stdout


def test_mypy_passes_the_study_and_the_example(mypy_report):
    report, text = mypy_report
    assert "typed_study.py" not in report and "substation_feeder.py" not in report, text


def test_mypy_flags_each_wrong_call(mypy_report):
    report, text = mypy_report
    assert report.get("wrong_calls.py") == [(k + 3, code) for k, (_, code) in enumerate(WRONG_CALLS)], text


@pytest.mark.parametrize("call", [call for call, _ in WRONG_CALLS])
def test_each_wrong_call_fails_at_run_time(call):
    with pytest.raises((TypeError, ValueError)):
        eval(call, {"cy": ce, "np": np})


def test_the_study_runs(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLE.parent))
    runpy.run_path(str(HERE / "typed_study.py"), run_name="typed_study")


def test_stubtest_finds_the_stub_consistent_with_the_module(tmp_path):
    # Constructor parameters are beyond it (the types' __new__ takes any
    # arguments at run time): test_constructor_parameters_match_the_types
    # checks them. It needs no allow-list.
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "load_flow_engine.cy_engine"],
                          cwd=tmp_path, env=clean_env(), capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
