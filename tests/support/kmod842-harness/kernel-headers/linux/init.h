/* Placement of code that runs only at module load or unload. */
#ifndef _LINUX_INIT_H
#define _LINUX_INIT_H

#define __init		__section(".init.text") __cold
#define __exit		__section(".exit.text") __cold

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

#endif /* _LINUX_INIT_H */
