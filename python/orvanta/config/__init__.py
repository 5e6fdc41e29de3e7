"""Host SDK configuration."""
