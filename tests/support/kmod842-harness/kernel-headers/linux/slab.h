/*
 * Kernel memory allocation. Requests above the largest slab cache go
 * straight to the page allocator; with a constant size the choice is made
 * at compile time.
 */
#ifndef _LINUX_SLAB_H
#define _LINUX_SLAB_H

#include <linux/gfp.h>
#include <linux/types.h>

/* Two 4 KiB pages. */
#define KMALLOC_MAX_CACHE_SIZE	(1UL << 13)

void *__kmalloc_noprof(size_t size, gfp_t flags);
void *__kmalloc_large_noprof(size_t size, gfp_t flags);
void kfree(const void *objp);

static __always_inline void *kmalloc(size_t size, gfp_t flags)
{
	if (__builtin_constant_p(size) && size > KMALLOC_MAX_CACHE_SIZE)
		return __kmalloc_large_noprof(size, flags);
	return __kmalloc_noprof(size, flags);
}

#endif /* _LINUX_SLAB_H */
