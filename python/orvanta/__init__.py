"""Host SDK packages."""
