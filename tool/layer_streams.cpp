/*
 * Decodes the compressed streams the reader finds, one at a time, over zlib or ISA-L for gzip,
 * zstd, liblzma for xz and lzma, libbz2 and the lz4 frame library. start() must come before
 * step(): it creates the shared DecoderState on first use, then makes or resets the chosen
 * library's state, which is kept for the next stream of that format. step() gives one slice of
 * input and one of output to that library, reports how much of each was used, and tells whether
 * the stream ended, wants more, or failed. A failure's problem and words stay in the decoder for
 * the caller to read.
 */
#include "layer_streams.hpp"

#include <bzlib.h>
#include <climits>
#include <cstdint>
#include <cstring>
#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>
#if LAYERS_WITH_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace layers {

// Every library's state, made when a stream of its format first comes and
// kept for the next one.
struct DecoderState {
#if LAYERS_WITH_ISAL
    inflate_state* inflater = nullptr;
#else
    z_stream zlib{};
    // inflateEnd is only valid after inflateInit2 succeeded, so the destructor checks this flag.
    bool zlib_ready = false;
#endif
    ZSTD_DCtx* zstd = nullptr;
    // Starting from LZMA_STREAM_INIT gives the destructor's lzma_end a valid stream to end even
    // when no xz or lzma stream ever came.
    lzma_stream lzma = LZMA_STREAM_INIT;
    bz_stream bzip2{};
    // Like zlib_ready: BZ2_bzDecompressEnd may only follow a successful init.
    bool bzip2_ready = false;
    LZ4F_dctx* lz4 = nullptr;
};

StreamDecoder::~StreamDecoder()
{
    // A decoder whose start() never ran made no state and has nothing to free.
    if (!state_)
        return;
#if LAYERS_WITH_ISAL
    delete state_->inflater;
#else
    if (state_->zlib_ready)
        inflateEnd(&state_->zlib);
#endif
    ZSTD_freeDCtx(state_->zstd);
    lzma_end(&state_->lzma);
    if (state_->bzip2_ready)
        BZ2_bzDecompressEnd(&state_->bzip2);
    if (state_->lz4)
        LZ4F_freeDecompressionContext(state_->lz4);
    delete state_;
}

Step StreamDecoder::fail(Problem problem, const char* detail)
{
    problem_ = problem;
    // The detail is never null, so a caller can print it as it is.
    detail_ = detail ? detail : "";
    return Step::failed;
}

bool StreamDecoder::start(Format format)
{
    if (!state_)
        state_ = new DecoderState;
    format_ = format;
    DecoderState& s = *state_;
    switch (format) {
    case Format::gzip:
#if LAYERS_WITH_ISAL
        if (!s.inflater)
            s.inflater = new inflate_state;
        isal_inflate_init(s.inflater);
        s.inflater->crc_flag = ISAL_GZIP;  // header read, CRC-32 and size checked
        return true;
#else
        if (!s.zlib_ready) {
            // 16 + MAX_WBITS makes zlib expect a gzip wrapper, verify its CRC-32 and length, and
            // allow the largest window; the first gzip stream initialises, later ones only reset.
            if (inflateInit2(&s.zlib, 16 + MAX_WBITS) != Z_OK)
                return fail(Problem::memory_limit, "zlib could not start"), false;
            s.zlib_ready = true;
            return true;
        }
        // inflateReset keeps the allocated window and starts a fresh gzip member.
        return inflateReset(&s.zlib) == Z_OK || (fail(Problem::corrupt, "zlib could not restart"), false);
#endif
    case Format::zstd:
        if (!s.zstd) {
            s.zstd = ZSTD_createDCtx();
            if (!s.zstd)
                return fail(Problem::memory_limit, "zstd could not start"), false;
            // Frames declaring a larger window are refused by zstd, and step() reports that as
            // memory_limit.
            ZSTD_DCtx_setParameter(s.zstd, ZSTD_d_windowLogMax, int(window_log_max));
        }
        // A session-only reset drops any half-read frame but keeps the window cap set above.
        ZSTD_DCtx_reset(s.zstd, ZSTD_reset_session_only);
        return true;
    case Format::xz:
    case Format::lzma: {
        // Flags 0 leave out LZMA_CONCATENATED, so liblzma stops at each stream's end and the
        // reader handles padding and the next stream itself; decoder_memory_max makes a larger
        // need fail with LZMA_MEMLIMIT_ERROR.
        lzma_ret r = format == Format::xz ? lzma_stream_decoder(&s.lzma, decoder_memory_max, 0)
                                          : lzma_alone_decoder(&s.lzma, decoder_memory_max);
        return r == LZMA_OK || (fail(Problem::memory_limit, "liblzma could not start"), false);
    }
    case Format::bzip2:
        // libbz2 has no reset, so an earlier stream's state is ended and a new one made.
        if (s.bzip2_ready)
            BZ2_bzDecompressEnd(&s.bzip2);
        // Zeroing leaves bzalloc, bzfree and opaque null, so libbz2 uses its default allocator;
        // verbosity 0 and small 0 choose quiet output and the faster decoder.
        s.bzip2 = bz_stream{};
        s.bzip2_ready = BZ2_bzDecompressInit(&s.bzip2, 0, 0) == BZ_OK;
        return s.bzip2_ready || (fail(Problem::memory_limit, "bzip2 could not start"), false);
    case Format::lz4:
        if (!s.lz4 && LZ4F_isError(LZ4F_createDecompressionContext(&s.lz4, LZ4F_VERSION)))
            return fail(Problem::memory_limit, "lz4 could not start"), false;
        // The context is made once; the reset drops whatever an earlier frame left half decoded.
        LZ4F_resetDecompressionContext(s.lz4);
        return true;
    default:
        // Archive formats reach here; the reader sends them to its archive path instead.
        return fail(Problem::unsupported, "not a stream format"), false;
    }
}

namespace {

#if LAYERS_WITH_ISAL
const char* isal_text(int r)
{
    switch (r) {
    case ISAL_INVALID_BLOCK: return "invalid deflate block";
    case ISAL_INVALID_SYMBOL: return "invalid deflate symbol";
    case ISAL_INVALID_LOOKBACK: return "invalid deflate distance";
    case ISAL_INVALID_WRAPPER: return "invalid gzip header";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "CRC-32 or size does not match";
    case ISAL_NEED_DICT: return "needs a preset dictionary";
    default: return "invalid deflate data";
    }
}
#endif

const char* lzma_text(lzma_ret r)
{
    switch (r) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "needs more memory than allowed";
    case LZMA_FORMAT_ERROR: return "not in the format its header says";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt or its check does not match";
    default: return "internal error";
    }
}

// A size for libraries that count in unsigned int.
unsigned clamp_uint(std::size_t size)
{
    // zlib, ISA-L and libbz2 count in unsigned int: a larger buffer is offered only in part, and
    // step() works out used and made from this clamped size, so a 5 GiB input offers UINT_MAX
    // bytes and consumed is UINT_MAX minus what is left.
    return size > UINT_MAX ? UINT_MAX : static_cast<unsigned>(size);
}

} // namespace

Step StreamDecoder::step(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size,
                         std::size_t& consumed, std::size_t& produced)
{
    // start() has run, so state_ is set and the library for format_ is ready.
    DecoderState& s = *state_;
    consumed = produced = 0;
    switch (format_) {
    case Format::gzip: {
#if LAYERS_WITH_ISAL
        inflate_state& z = *s.inflater;
        z.next_in = const_cast<unsigned char*>(in);
        z.avail_in = clamp_uint(in_size);
        z.next_out = out;
        z.avail_out = clamp_uint(out_size);
        int r = isal_inflate(&z);
        consumed = clamp_uint(in_size) - z.avail_in;
        produced = clamp_uint(out_size) - z.avail_out;
        // Negative results and a preset-dictionary request end the stream; the other positive
        // results only mean the buffers filled or ran out.
        if (r < 0 || r == ISAL_NEED_DICT)
            return fail(r == ISAL_INCORRECT_CHECKSUM ? Problem::checksum
                        : r == ISAL_UNSUPPORTED_METHOD ? Problem::unsupported
                                                        : Problem::corrupt,
                        isal_text(r));
        // ISA-L tells the end of a gzip member through block_state, not through its return value.
        return z.block_state == ISAL_BLOCK_FINISH ? Step::stream_end : Step::more;
#else
        z_stream& z = s.zlib;
        z.next_in = const_cast<unsigned char*>(in);
        z.avail_in = clamp_uint(in_size);
        z.next_out = out;
        z.avail_out = clamp_uint(out_size);
        int r = inflate(&z, Z_NO_FLUSH);
        consumed = clamp_uint(in_size) - z.avail_in;
        produced = clamp_uint(out_size) - z.avail_out;
        if (r == Z_STREAM_END)
            return Step::stream_end;
        // Z_BUF_ERROR means no progress was possible; the reader then offers more input, or
        // reports truncation when there is none.
        if (r == Z_OK || r == Z_BUF_ERROR)
            return Step::more;
        const char* message = z.msg ? z.msg : "invalid deflate data";
        // zlib reports a failed CRC-32 or length with a message holding both "incorrect" and
        // "check", and this tells that apart from other data errors.
        if (r == Z_DATA_ERROR && std::strstr(message, "incorrect") && std::strstr(message, "check"))
            return fail(Problem::checksum, message);
        return fail(r == Z_MEM_ERROR ? Problem::memory_limit
                    : r == Z_NEED_DICT ? Problem::unsupported
                                       : Problem::corrupt,
                    message);
#endif
    }
    case Format::zstd: {
        ZSTD_inBuffer input{in, in_size, 0};
        ZSTD_outBuffer output{out, out_size, 0};
        // Returns 0 only once a frame is fully decoded and flushed; any other value means the
        // frame goes on.
        std::size_t r = ZSTD_decompressStream(s.zstd, &output, &input);
        consumed = input.pos;
        produced = output.pos;
        if (ZSTD_isError(r)) {
            ZSTD_ErrorCode code = ZSTD_getErrorCode(r);
            return fail(code == ZSTD_error_checksum_wrong                 ? Problem::checksum
                        : code == ZSTD_error_frameParameter_windowTooLarge ? Problem::memory_limit
                        : code == ZSTD_error_frameParameter_unsupported    ? Problem::unsupported
                                                                           : Problem::corrupt,
                        ZSTD_getErrorName(r));
        }
        return r == 0 ? Step::stream_end : Step::more;
    }
    case Format::xz:
    case Format::lzma: {
        lzma_stream& z = s.lzma;
        z.next_in = in;
        z.avail_in = in_size;
        z.next_out = out;
        z.avail_out = out_size;
        lzma_ret r = lzma_code(&z, LZMA_RUN);
        consumed = in_size - z.avail_in;
        produced = out_size - z.avail_out;
        if (r == LZMA_STREAM_END)
            return Step::stream_end;
        // LZMA_BUF_ERROR comes when liblzma has made no progress for a while; as with zlib, the
        // reader decides whether it is truncation.
        if (r == LZMA_OK || r == LZMA_BUF_ERROR)
            return Step::more;
        return fail(r == LZMA_MEMLIMIT_ERROR || r == LZMA_MEM_ERROR ? Problem::memory_limit
                    : r == LZMA_OPTIONS_ERROR                         ? Problem::unsupported
                                                                      : Problem::corrupt,
                    lzma_text(r));
    }
    case Format::bzip2: {
        bz_stream& z = s.bzip2;
        z.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
        z.avail_in = clamp_uint(in_size);
        z.next_out = reinterpret_cast<char*>(out);
        z.avail_out = clamp_uint(out_size);
        int r = BZ2_bzDecompress(&z);
        consumed = clamp_uint(in_size) - z.avail_in;
        produced = clamp_uint(out_size) - z.avail_out;
        if (r == BZ_STREAM_END)
            return Step::stream_end;
        // Every result other than BZ_OK and BZ_STREAM_END, including BZ_PARAM_ERROR, is reported
        // as corrupt unless it is BZ_MEM_ERROR.
        if (r == BZ_OK)
            return Step::more;
        return fail(r == BZ_MEM_ERROR ? Problem::memory_limit : Problem::corrupt,
                    r == BZ_MEM_ERROR ? "out of memory" : "compressed data is corrupt or a CRC does not match");
    }
    case Format::lz4: {
        std::size_t source_size = in_size, destination_size = out_size;
        // LZ4F_decompress rewrites both sizes to the bytes it read and wrote, and returns 0 only
        // when the frame, with its checksum, is complete.
        std::size_t r = LZ4F_decompress(s.lz4, out, &destination_size, in, &source_size, nullptr);
        consumed = source_size;
        produced = destination_size;
        if (LZ4F_isError(r)) {
            LZ4F_errorCodes code = LZ4F_getErrorCode(r);
            return fail(code == LZ4F_ERROR_contentChecksum_invalid || code == LZ4F_ERROR_blockChecksum_invalid
                            ? Problem::checksum
                        : code == LZ4F_ERROR_maxBlockSize_invalid || code == LZ4F_ERROR_allocation_failed
                            ? Problem::memory_limit
                            : Problem::corrupt,
                        LZ4F_getErrorName(r));
        }
        return r == 0 ? Step::stream_end : Step::more;
    }
    default:
        return fail(Problem::unsupported, "not a stream format");
    }
}

} // namespace layers
