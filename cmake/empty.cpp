// Placeholder translation unit: the shared library is made from sybquenda_core.
