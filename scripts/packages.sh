# The Debian packages each command needs; sourced by the scripts beside it.
# Qt's offscreen platform draws button captions with the DejaVu fonts.
BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev qt6-base-dev fonts-dejavu-core)
# A real window also needs an X server to talk to; the screenshot script
# brings its own.
SCREENSHOT_PACKAGES=(xvfb xauth x11-utils xdotool imagemagick)
