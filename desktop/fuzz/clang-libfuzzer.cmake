# Toolchain of the fuzz build: clang 16 with libc++, whose <expected> clang
# can compile (it cannot read GCC 12's). The library's experimental part stays
# off: its <format> would clash with the fmt stand-in the build formats with
# (see ../CMakeLists.txt). Every object gets the fuzzer's coverage hooks and the
# address and undefined-behaviour checks; a finding stops the run.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)

set(corvanta_checks "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS_INIT "${corvanta_checks}")
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ ${corvanta_checks}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++ -fsanitize=address,undefined")
