// Digest authentication for snapshot cameras.
