/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A stand-in for the BSDs' <util.h>, for testing the library's BSD branch on
 * Linux: it declares pidfile() as NetBSD and OpenBSD do. Not a real libutil.
 */
#ifndef VORNUTIL_TEST_FAKE_UTIL_H
#define VORNUTIL_TEST_FAKE_UTIL_H

#ifdef __cplusplus
extern "C" {
#endif

int pidfile(const char *basename);

#ifdef __cplusplus
}
#endif

#endif
