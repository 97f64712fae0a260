/* Synchronous compression algorithms, as their drivers register them. */
#ifndef _CRYPTO_SCOMP_INT_H
#define _CRYPTO_SCOMP_INT_H

#include <linux/crypto.h>
#include <linux/types.h>

struct crypto_scomp;

/*
 * The per-stream contexts: alloc_ctx makes one, or returns an error pointer.
 * The kernel's record goes on with the streams themselves.
 */
struct crypto_acomp_streams {
	void *(*alloc_ctx)(void);
	void (*free_ctx)(void *);
};

/*
 * compress and decompress get the stream's context; *dlen is the capacity of
 * dst on entry and the length produced on success.
 */
struct scomp_alg {
	int (*compress)(struct crypto_scomp *tfm, const u8 *src,
			unsigned int slen, u8 *dst, unsigned int *dlen,
			void *ctx);
	int (*decompress)(struct crypto_scomp *tfm, const u8 *src,
			  unsigned int slen, u8 *dst, unsigned int *dlen,
			  void *ctx);
	struct crypto_acomp_streams streams;
	struct crypto_alg base;
};

int crypto_register_scomp(struct scomp_alg *alg);
void crypto_unregister_scomp(struct scomp_alg *alg);

#endif /* _CRYPTO_SCOMP_INT_H */
