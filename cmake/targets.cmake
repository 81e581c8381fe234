# SPDX-License-Identifier: MIT
# The CPU families that boards run, as this project builds for them: the
# name used everywhere (KORVANE_TARGET, the matrix, the bench), Debian's
# compiler triplet and architecture, CMake's processor, the qemu-user
# emulator that runs its programs here ("-": none, the host's kernel runs
# them), and the triplet of Debian's musl-dev ("-": Debian has none).
set(korvane_targets
#   target   compiler triplet     Debian arch  processor  emulator      musl-dev triplet
    i686     i686-linux-gnu       i386         i686       -             i386-linux-musl
    armel    arm-linux-gnueabi    armel        arm        qemu-arm      arm-linux-musleabi
    armhf    arm-linux-gnueabihf  armhf        arm        qemu-arm      arm-linux-musleabihf
    arm64    aarch64-linux-gnu    arm64        aarch64    qemu-aarch64  aarch64-linux-musl
    mipsel   mipsel-linux-gnu     mipsel       mipsel     qemu-mipsel   mipsel-linux-musl
    mips     mips-linux-gnu       mips         mips       qemu-mips     -
    riscv64  riscv64-linux-gnu    riscv64      riscv64    qemu-riscv64  -
    powerpc  powerpc-linux-gnu    powerpc      ppc        qemu-ppc      -)
set(korvane_target_names i686 armel armhf arm64 mipsel mips riscv64 powerpc)

# korvane_target(NAME): NAME's row, as korvane_triplet, korvane_debian_arch,
# korvane_processor, korvane_emulator and korvane_musl_triplet.
macro(korvane_target name)
    list(FIND korvane_target_names "${name}" korvane_row)
    if(korvane_row LESS 0)
        message(FATAL_ERROR "target '${name}': one of ${korvane_target_names}")
    endif()
    set(korvane_column 0)
    foreach(korvane_field name triplet debian_arch processor emulator musl_triplet)
        math(EXPR korvane_cell "${korvane_row} * 6 + ${korvane_column}")
        list(GET korvane_targets ${korvane_cell} korvane_${korvane_field})
        math(EXPR korvane_column "${korvane_column} + 1")
    endforeach()
endmacro()
