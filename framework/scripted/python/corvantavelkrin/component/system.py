# Services the core asks of the package before any component exists.
import importlib
import pkgutil


def list_submodules(package_name):
    """The fully qualified names of the modules and packages directly inside a package, over
    every folder and zip file the package spans, each name once, in the order pkgutil finds
    them (path entries in order, names sorted within each)."""
    package = importlib.import_module(package_name)
    names = []
    seen = set()
    for info in pkgutil.iter_modules(getattr(package, "__path__", []), package_name + "."):
        if info.name not in seen:
            seen.add(info.name)
            names.append(info.name)
    return names
