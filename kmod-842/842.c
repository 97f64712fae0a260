// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * 842 software compression for the crypto API's synchronous compression
 * interface.
 *
 * The compression itself is the 842 library's; this module registers the
 * algorithm, gives every stream the workspace the compressor needs and adapts
 * the calling conventions.
 */

#include <crypto/internal/scompress.h>
#include <linux/err.h>
#include <linux/init.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/sw842.h>
#include <linux/version.h>

/*
 * The stream-context callbacks take the transform before 6.15, which the
 * workspace does not depend on; from 6.16 on they sit in the descriptor's
 * streams rather than in the descriptor itself.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 15, 0)
#define CRYPTO842_ALLOC_CTX_PARAMS	void
#define CRYPTO842_FREE_CTX_PARAMS	void *ctx
#else
#define CRYPTO842_ALLOC_CTX_PARAMS	struct crypto_scomp *tfm __always_unused
#define CRYPTO842_FREE_CTX_PARAMS	struct crypto_scomp *tfm __always_unused, \
					void *ctx
#endif

static void *crypto842_alloc_ctx(CRYPTO842_ALLOC_CTX_PARAMS)
{
	void *ctx;

	ctx = kmalloc(SW842_MEM_COMPRESS, GFP_KERNEL);
	if (!ctx)
		return ERR_PTR(-ENOMEM);

	return ctx;
}

static void crypto842_free_ctx(CRYPTO842_FREE_CTX_PARAMS)
{
	kfree(ctx);
}

static int crypto842_scompress(struct crypto_scomp *tfm __always_unused,
			       const u8 *src, unsigned int slen,
			       u8 *dst, unsigned int *dlen, void *ctx)
{
	return sw842_compress(src, slen, dst, dlen, ctx);
}

static int crypto842_sdecompress(struct crypto_scomp *tfm __always_unused,
				 const u8 *src, unsigned int slen,
				 u8 *dst, unsigned int *dlen,
				 void *ctx __always_unused)
{
	return sw842_decompress(src, slen, dst, dlen);
}

static struct scomp_alg scomp = {
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 16, 0)
	.streams		= {
		.alloc_ctx	= crypto842_alloc_ctx,
		.free_ctx	= crypto842_free_ctx,
	},
#else
	.alloc_ctx		= crypto842_alloc_ctx,
	.free_ctx		= crypto842_free_ctx,
#endif
	.compress		= crypto842_scompress,
	.decompress		= crypto842_sdecompress,
	.base			= {
		.cra_name	= "842",
		.cra_driver_name = "842-scomp",
		.cra_priority	 = 100,
		.cra_module	 = THIS_MODULE,
	}
};

static int __init crypto842_mod_init(void)
{
	return crypto_register_scomp(&scomp);
}
module_init(crypto842_mod_init);

static void __exit crypto842_mod_exit(void)
{
	crypto_unregister_scomp(&scomp);
}
module_exit(crypto842_mod_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("842 Software Compression Algorithm");
MODULE_ALIAS_CRYPTO("842");
MODULE_ALIAS_CRYPTO("842-generic");
