// Replaced by the engine implementation.
