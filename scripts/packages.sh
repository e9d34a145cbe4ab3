# The Debian packages each command needs; sourced by the scripts beside it.
BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev)
