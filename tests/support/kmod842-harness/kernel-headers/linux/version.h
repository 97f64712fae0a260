/* The release of the kernel these headers stand in for: the layout of 6.16 on. */
#ifndef _LINUX_VERSION_H
#define _LINUX_VERSION_H

#define KERNEL_VERSION(a, b, c)	(((a) << 16) + ((b) << 8) + ((c) > 255 ? 255 : (c)))
#define LINUX_VERSION_CODE	KERNEL_VERSION(7, 2, 0)

#endif /* _LINUX_VERSION_H */
