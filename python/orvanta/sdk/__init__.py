"""Host SDK: engines and their helpers."""
