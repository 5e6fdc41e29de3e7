"""Host SDK core facilities: logging and dates."""
