/*
 * The seam between the two halves of the stand-in kernel: kernel_api.c,
 * which is kernel code and knows the kernel's types, and the recorder, which
 * is user-space C++ and knows the tests. Only plain C types cross it, so both
 * sides can include it without each other's headers.
 */
#ifndef KMOD842_HARNESS_BRIDGE_H
#define KMOD842_HARNESS_BRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* A registered scomp descriptor, as the crypto API reads it. */
struct harness_scomp_view {
	const char *name;
	const char *driver_name;
	int priority;
	const void *module;
	unsigned int flags;
	int has_compress;
	int has_decompress;
	int has_alloc_ctx;
	int has_free_ctx;
};

/* Implemented by the recorder: each kernel call the module makes. */
int harness_on_register(const void *descriptor,
			const struct harness_scomp_view *view);
void harness_on_unregister(const void *descriptor);
void *harness_on_large_alloc(unsigned long size, unsigned int flags);
void harness_on_free(const void *block);
int harness_on_compress(const unsigned char *src, unsigned int slen,
			unsigned char *dst, unsigned int *dlen, void *wmem);
int harness_on_decompress(const unsigned char *src, unsigned int slen,
			  unsigned char *dst, unsigned int *dlen);

/* Implemented by kernel_api.c: the loader and the crypto API's side. */
int harness_load_module(void);
void harness_unload_module(void);
const void *harness_module(void);

/* Calls into the most recently registered descriptor, as a stream would. */
void *harness_stream_alloc_ctx(void);
void harness_stream_free_ctx(void *ctx);
int harness_stream_compress(void *tfm, const unsigned char *src,
			    unsigned int slen, unsigned char *dst,
			    unsigned int *dlen, void *ctx);
int harness_stream_decompress(void *tfm, const unsigned char *src,
			      unsigned int slen, unsigned char *dst,
			      unsigned int *dlen, void *ctx);

/* The error number an error pointer carries, or 0 for a real pointer. */
long harness_error_of(const void *ptr);

/* GFP_KERNEL, for comparison with recorded allocation flags. */
unsigned int harness_gfp_kernel(void);

#ifdef __cplusplus
}
#endif

#endif /* KMOD842_HARNESS_BRIDGE_H */
