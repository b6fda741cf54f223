#!/bin/sh
# Stands in for the desktop's opener: appends what it was asked to open, as one line, to the file
# XDG_OPEN_RECORD names, and opens nothing.
printf '%s\n' "$*" >> "$XDG_OPEN_RECORD"
