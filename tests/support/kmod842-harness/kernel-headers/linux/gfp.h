/* Allocation flags: what an allocation may do to find memory. */
#ifndef _LINUX_GFP_H
#define _LINUX_GFP_H

#include <linux/types.h>

#define __GFP_IO		((gfp_t)0x01u)
#define __GFP_FS		((gfp_t)0x02u)
#define __GFP_DIRECT_RECLAIM	((gfp_t)0x04u)
#define __GFP_KSWAPD_RECLAIM	((gfp_t)0x08u)
#define __GFP_HIGH		((gfp_t)0x10u)

#define __GFP_RECLAIM		(__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)

/* Normal allocations of kernel code: may sleep, start I/O and reclaim. */
#define GFP_KERNEL		(__GFP_RECLAIM | __GFP_IO | __GFP_FS)
/* Allocations that must not sleep. */
#define GFP_ATOMIC		(__GFP_HIGH | __GFP_KSWAPD_RECLAIM)

#endif /* _LINUX_GFP_H */
