// Builds the precompiled header that the test targets share (tests/CMakeLists.txt).
