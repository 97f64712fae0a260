/* The kernel error numbers the module and its tests meet. */
#ifndef _LINUX_ERRNO_H
#define _LINUX_ERRNO_H

#define ENOMEM		12
#define EBUSY		16
#define EEXIST		17
#define EINVAL		22
#define ENOSPC		28

#endif /* _LINUX_ERRNO_H */
