"""The expression functions, one module per family. The modules load when the function table
is first built (`base.get_functions`), not when the engine is imported."""
