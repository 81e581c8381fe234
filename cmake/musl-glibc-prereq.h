/* SPDX-License-Identifier: MIT */
/* GNU libstdc++'s headers ask which glibc they are on; musl is none. */
#define __GLIBC_PREREQ(major, minor) 0
