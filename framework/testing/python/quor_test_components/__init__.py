# Scripted components of the framework's and the loader's tests.
