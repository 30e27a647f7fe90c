/* sonotap/core/kavro_aec.h
 * The echo canceller's C surface: one audio-processing instance of
 * webrtc-audio-processing 0.3 behind an opaque handle, with its stream format
 * and two frame buffers. 10 ms mono frames of 32-bit floats in -1 ... 1; the
 * reference (far end) frame goes in before the near frame of the same 10 ms.
 * Every function accepts a null handle. A handle is used by one thread at a
 * time; the functions take no locks. The handle owns everything it points to.
 *
 * Enhancement levels: 0 = echo cancellation only; 1 = plus the high-pass
 * filter and noise suppression (moderate); 2 = plus the high-pass filter and
 * noise suppression (high).
 */
#ifndef KAVRO_SONOTAP_CORE_KAVRO_AEC_H_
#define KAVRO_SONOTAP_CORE_KAVRO_AEC_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kavro_aec_handle kavro_aec_handle;

/* A new handle at 16000, 32000 or 48000 Hz with level 0; null for any other
 * rate or when the instance cannot be built. */
kavro_aec_handle* kavro_aec_create(unsigned sample_rate);

/* Releases the handle; null does nothing. */
void kavro_aec_destroy(kavro_aec_handle* handle);

/* The engine's id as written into the track manifest: "webrtc-aec-0.3". */
const char* kavro_aec_engine_id(void);

/* Passes one reference frame. -1: null handle or samples, or count is not
 * the frame length; -2: the library failed; 0: done. */
int kavro_aec_process_reverse(kavro_aec_handle* handle, const float* samples, int count);

/* Processes one near frame in place with the given stream delay. -1 as above;
 * -3: the delay was refused; -2: the library failed (samples unchanged); 0: the
 * samples hold the processed frame. */
int kavro_aec_process_near(kavro_aec_handle* handle, float* samples, int count, int delay_ms);

/* How many samples the processed near stream lags its input: the instance
 * holds that much of every near frame back and gives it out with the next
 * call. It depends on the rate and the level. -1 for a null handle. */
int kavro_aec_latency(const kavro_aec_handle* handle);

/* Applies level 0, 1 or 2 to the running instance. -1: null handle; -2: level
 * above 2 (nothing changes) or the library refused the setting; 0: done. */
int kavro_aec_set_enhancement(kavro_aec_handle* handle, unsigned level);

/* Builds a fresh instance with the stored level and, if that worked, replaces
 * the old one; otherwise the old one stays. Null does nothing. */
void kavro_aec_reset(kavro_aec_handle* handle);

#ifdef __cplusplus
}
#endif

#endif /* KAVRO_SONOTAP_CORE_KAVRO_AEC_H_ */
