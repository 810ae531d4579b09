"""The typing stubs of the extension modules agree with the modules."""

from __future__ import annotations

import ast
import inspect
import types
from pathlib import Path

import pytest

import iqcast
import iqfile
import kestrin


def _stub_members(path: Path, cls: str) -> dict[str, str]:
    """Public members of a class in a stub: name -> "method" or "data"."""
    tree = ast.parse(path.read_text())
    (node,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls]
    out = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            props = any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list)
            out[item.name] = "data" if props else "method"
        elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
            out[item.target.id] = "data"
    return {k: v for k, v in out.items() if not k.startswith("_") or k in ("__enter__", "__exit__", "__init__")}


def _runtime_members(cls: type) -> dict[str, str]:
    out = {}
    for name, value in vars(cls).items():
        if name.startswith("_") and name not in ("__enter__", "__exit__", "__init__"):
            continue
        if isinstance(value, types.GetSetDescriptorType):
            out[name] = "data"
        elif callable(value) or isinstance(value, (types.MethodDescriptorType, types.WrapperDescriptorType)):
            out[name] = "method"
    return out


@pytest.mark.parametrize("module, cls", [(iqfile, "Reader"), (iqfile, "Writer"), (iqcast, "StreamSink")])
def test_stub_sits_beside_the_module_and_matches_it(module, cls):
    stub = Path(module.__file__).with_name(f"{module.__name__}.pyi")
    assert stub.is_file(), f"{stub} is not installed beside the extension"
    runtime = _runtime_members(getattr(module, cls))
    assert runtime, f"{cls} exposes no members at run time"
    assert _stub_members(stub, cls) == runtime


def test_kestrin_is_marked_typed():
    assert (Path(inspect.getfile(kestrin)).parent / "py.typed").is_file()
