"""Brazilian identifiers."""
