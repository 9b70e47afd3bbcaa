// Replaced by the run-time implementation.
