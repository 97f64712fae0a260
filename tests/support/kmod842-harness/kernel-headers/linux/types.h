/* Basic kernel types, sized for x86-64. */
#ifndef _LINUX_TYPES_H
#define _LINUX_TYPES_H

typedef unsigned char		u8;
typedef unsigned short		u16;
typedef unsigned int		u32;
typedef unsigned long long	u64;

typedef __SIZE_TYPE__		size_t;

/* Allocation flags; see <linux/gfp.h>. */
typedef unsigned int		gfp_t;

#ifndef __cplusplus
typedef _Bool			bool;
enum {
	false	= 0,
	true	= 1
};
#endif

#endif /* _LINUX_TYPES_H */
