/*
 * The module record, its entry points and the module information strings
 * that end up in the object's .modinfo section.
 */
#ifndef _LINUX_MODULE_H
#define _LINUX_MODULE_H

#include <linux/init.h>
#include <linux/types.h>

#define MODULE_NAME_LEN		(64 - sizeof(unsigned long))

/* The part of the loader's record of a module that the harness uses. */
struct module {
	char name[MODULE_NAME_LEN];
	int (*init)(void);
	void (*exit)(void);
};

/* Defined by the loader, from the module's entry points. */
extern struct module __this_module;
#define THIS_MODULE		(&__this_module)

/* The entry points the loader calls, made aliases of the module's own. */
extern int init_module(void);
extern void cleanup_module(void);

#define module_init(initfn)						\
	static inline initcall_t __maybe_unused __inittest(void)	\
	{ return initfn; }						\
	int init_module(void) __copy(initfn) __attribute__((__alias__(#initfn)))

#define module_exit(exitfn)						\
	static inline exitcall_t __maybe_unused __exittest(void)	\
	{ return exitfn; }						\
	void cleanup_module(void) __copy(exitfn) __attribute__((__alias__(#exitfn)))

/* One "tag=value" string in .modinfo, with nothing between the strings. */
#define __MODULE_INFO(tag, name, info)					\
	static const char __UNIQUE_ID(name)[]				\
		__used __section(".modinfo") __aligned(1) = #tag "=" info

#define MODULE_INFO(tag, info)		__MODULE_INFO(tag, tag, info)
#define MODULE_LICENSE(_license)	MODULE_INFO(license, _license)
#define MODULE_DESCRIPTION(_text)	MODULE_INFO(description, _text)
#define MODULE_ALIAS(_alias)		MODULE_INFO(alias, _alias)

#endif /* _LINUX_MODULE_H */
