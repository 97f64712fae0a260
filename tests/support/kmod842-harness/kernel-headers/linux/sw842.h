/*
 * The 842 library, in the modules 842_compress and 842_decompress.
 * Both return 0 or a negative error number; *destlen is the capacity of dst
 * on entry and the length produced on success.
 */
#ifndef _LINUX_SW842_H
#define _LINUX_SW842_H

#include <linux/types.h>

/* Workspace the compressor needs for one call. */
#define SW842_MEM_COMPRESS	(0xf000)

int sw842_compress(const u8 *src, unsigned int srclen,
		   u8 *dst, unsigned int *destlen, void *wmem);

int sw842_decompress(const u8 *src, unsigned int srclen,
		     u8 *dst, unsigned int *destlen);

#endif /* _LINUX_SW842_H */
