"""Host SDK engines."""
