// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * The kernel as the module sees it: the functions it calls, and the loader
 * and crypto API that call it. Every kernel call is handed to the recorder.
 */

#include <crypto/internal/scompress.h>
#include <linux/err.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/sw842.h>

#include "harness/bridge.h"

/* The loader's record of the module, as the kernel's build would make it. */
struct module __this_module = {
	.name	= KBUILD_MODNAME,
	.init	= init_module,
	.exit	= cleanup_module,
};

/* The descriptor that streams use: the last one registered. */
static struct scomp_alg *registered;

int crypto_register_scomp(struct scomp_alg *alg)
{
	const struct harness_scomp_view view = {
		.name		= alg->base.cra_name,
		.driver_name	= alg->base.cra_driver_name,
		.priority	= alg->base.cra_priority,
		.module		= alg->base.cra_module,
		.flags		= alg->base.cra_flags,
		.has_compress	= alg->compress != 0,
		.has_decompress	= alg->decompress != 0,
		.has_alloc_ctx	= alg->streams.alloc_ctx != 0,
		.has_free_ctx	= alg->streams.free_ctx != 0,
	};
	int err;

	err = harness_on_register(alg, &view);
	if (!err)
		registered = alg;
	return err;
}

void crypto_unregister_scomp(struct scomp_alg *alg)
{
	if (registered == alg)
		registered = 0;
	harness_on_unregister(alg);
}

void *__kmalloc_large_noprof(size_t size, gfp_t flags)
{
	return harness_on_large_alloc(size, flags);
}

void kfree(const void *objp)
{
	if (objp)
		harness_on_free(objp);
}

int sw842_compress(const u8 *src, unsigned int srclen,
		   u8 *dst, unsigned int *destlen, void *wmem)
{
	return harness_on_compress(src, srclen, dst, destlen, wmem);
}

int sw842_decompress(const u8 *src, unsigned int srclen,
		     u8 *dst, unsigned int *destlen)
{
	return harness_on_decompress(src, srclen, dst, destlen);
}

int harness_load_module(void)
{
	return __this_module.init();
}

void harness_unload_module(void)
{
	__this_module.exit();
}

const void *harness_module(void)
{
	return THIS_MODULE;
}

void *harness_stream_alloc_ctx(void)
{
	return registered->streams.alloc_ctx();
}

void harness_stream_free_ctx(void *ctx)
{
	registered->streams.free_ctx(ctx);
}

int harness_stream_compress(void *tfm, const unsigned char *src,
			    unsigned int slen, unsigned char *dst,
			    unsigned int *dlen, void *ctx)
{
	return registered->compress(tfm, src, slen, dst, dlen, ctx);
}

int harness_stream_decompress(void *tfm, const unsigned char *src,
			      unsigned int slen, unsigned char *dst,
			      unsigned int *dlen, void *ctx)
{
	return registered->decompress(tfm, src, slen, dst, dlen, ctx);
}

long harness_error_of(const void *ptr)
{
	return IS_ERR(ptr) ? PTR_ERR(ptr) : 0;
}

unsigned int harness_gfp_kernel(void)
{
	return GFP_KERNEL;
}
