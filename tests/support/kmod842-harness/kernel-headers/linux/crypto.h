/* The crypto API's algorithm descriptor and the module aliases it loads by. */
#ifndef _LINUX_CRYPTO_H
#define _LINUX_CRYPTO_H

#include <linux/module.h>
#include <linux/types.h>

#define CRYPTO_MAX_ALG_NAME	128

/* The fields of a descriptor that the harness's crypto API reads. */
struct crypto_alg {
	u32 cra_flags;
	int cra_priority;
	char cra_name[CRYPTO_MAX_ALG_NAME];
	char cra_driver_name[CRYPTO_MAX_ALG_NAME];
	struct module *cra_module;
};

/*
 * A request for an algorithm loads the module by its name and by the name
 * with "crypto-" in front.
 */
#define MODULE_ALIAS_CRYPTO(name)	\
	MODULE_ALIAS(name);		\
	MODULE_ALIAS("crypto-" name)

#endif /* _LINUX_CRYPTO_H */
