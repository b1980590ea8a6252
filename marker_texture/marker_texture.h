/* marker_texture: build marker textures, and find and classify the
 * signature records in any bytes, from C or any language that calls C.
 *
 * Nothing here allocates, does I/O or keeps global state: every function
 * may be called from any number of threads at once, each on objects of its
 * own. The names, the values of the enums and the layout of
 * marker_texture_occurrence are the stable interface of the shared library
 * (libmarker_texture.so.0). See marker_texture(3). */
#ifndef MARKER_TEXTURE_H
#define MARKER_TEXTURE_H

#include <stddef.h>
#include <stdint.h>

/* How the functions are declared: plain for the static library (whose CMake
 * target and `pkg-config --static --cflags` define MARKER_TEXTURE_STATIC),
 * imported from the DLL on Windows, exported while the shared library itself
 * is compiled. */
#if defined(MARKER_TEXTURE_STATIC)
#define MARKER_TEXTURE_API
#elif defined(_WIN32) || defined(__CYGWIN__)
#if defined(MARKER_TEXTURE_BUILDING_SHARED)
#define MARKER_TEXTURE_API __declspec(dllexport)
#else
#define MARKER_TEXTURE_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) && __GNUC__ >= 4
#define MARKER_TEXTURE_API __attribute__((visibility("default")))
#else
#define MARKER_TEXTURE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A whole marker texture, and where its signature record stands in it. */
#define MARKER_TEXTURE_SIZE 1428
#define MARKER_TEXTURE_SIGNATURE_OFFSET 1166
/* A signature record: "QELMLIB_MAGIC", a zero byte, the identifier field. */
#define MARKER_TEXTURE_RECORD_SIZE 256
/* The longest identifier a record holds with its terminating zero byte. */
#define MARKER_TEXTURE_MAX_IDENTIFIER 241
/* The identifier field after the magic and its zero byte: the most bytes an
 * occurrence's identifier_length gives (an unterminated record's whole
 * field), so a copy with a zero byte of its own needs one more. */
#define MARKER_TEXTURE_IDENTIFIER_FIELD 242

typedef enum {
    MARKER_TEXTURE_MARKER = 0,  /* a well-formed record inside an intact marker texture */
    MARKER_TEXTURE_RECORD = 1,  /* a well-formed record */
    MARKER_TEXTURE_DAMAGED = 2  /* the magic, but not a well-formed record */
} marker_texture_kind;

typedef enum {
    MARKER_TEXTURE_INTACT = 0,       /* not damaged */
    MARKER_TEXTURE_TRUNCATED = 1,    /* the input ends before the record's 256 bytes do */
    MARKER_TEXTURE_UNTERMINATED = 2, /* no zero byte in the identifier field */
    MARKER_TEXTURE_PADDING = 3       /* a non-zero byte after the identifier's zero byte */
} marker_texture_damage;

/* One place where the 14 bytes "QELMLIB_MAGIC" + 00 stand. */
typedef struct {
    uint64_t offset;              /* of the magic's first byte, from the input's start */
    marker_texture_kind kind;
    marker_texture_damage damage; /* MARKER_TEXTURE_INTACT unless kind is MARKER_TEXTURE_DAMAGED */
    /* The bytes after the magic up to the first zero byte, the field's end
     * or the input's end: at most MARKER_TEXTURE_IDENTIFIER_FIELD of them.
     * Valid only until the call that reported it returns. */
    const uint8_t *identifier;
    size_t identifier_length;
} marker_texture_occurrence;

/* Everywhere below, a pointer to bytes may be NULL when their size is 0. */

/* Writes the 1428 bytes of a marker carrying the `length` bytes of
 * `identifier` unchanged. 0, or -1 with `out` untouched when the identifier
 * is longer than MARKER_TEXTURE_MAX_IDENTIFIER bytes. */
MARKER_TEXTURE_API int marker_texture_build(uint8_t out[MARKER_TEXTURE_SIZE], const void *identifier,
                                            size_t length);

/* What stands at bytes[0] of a record on its own (one texture level's pixel
 * data, say): 1 and *out filled if the magic stands there (kind RECORD or
 * DAMAGED, never MARKER, offset 0), else 0 and *out untouched. */
MARKER_TEXTURE_API int marker_texture_classify_record(const void *bytes, size_t size,
                                                      marker_texture_occurrence *out);

/* What stands at offset `at` of an input held whole in bytes[0, size):
 * 1 and *out filled if the magic stands there, else 0 and *out untouched. */
MARKER_TEXTURE_API int marker_texture_classify_at(const void *bytes, size_t size, size_t at,
                                                  marker_texture_occurrence *out);

/* Called for each occurrence; returning 0 stops the search. A report must
 * not throw (from C++) or jump out of the search. */
typedef int (*marker_texture_report)(void *context, const marker_texture_occurrence *occurrence);

/* Calls `report` for every occurrence in bytes[0, size), in offset order,
 * until one returns 0. Returns the number of reports made, that one included. */
MARKER_TEXTURE_API size_t marker_texture_find_all(const void *bytes, size_t size, marker_texture_report report,
                                                  void *context);

/* Streaming: input in chunks of any size, occurrences reported in offset
 * order across chunk boundaries, with offsets from the input's start. The
 * finder lives in memory the caller provides: marker_texture_finder_size()
 * bytes aligned for any type (as malloc's are). It holds nothing else, so
 * when done the caller just frees or reuses that memory. It refers to its
 * own place there: once initialised it must not be copied or moved (by
 * memcpy or realloc); initialise it anew where it is to be. */
typedef struct marker_texture_finder marker_texture_finder;

MARKER_TEXTURE_API size_t marker_texture_finder_size(void);

/* The finder, placed at `memory`, ready for an input; NULL when `size` is
 * smaller than marker_texture_finder_size() or `memory` is misaligned (or
 * NULL). */
MARKER_TEXTURE_API marker_texture_finder *marker_texture_finder_init(void *memory, size_t size,
                                                                     marker_texture_report report,
                                                                     void *context);

/* The input's next `size` bytes (0 is allowed). 1, or 0 once a report has
 * returned 0. After finish(), feeding does nothing and returns 0 until
 * reset(). */
MARKER_TEXTURE_API int marker_texture_finder_feed(marker_texture_finder *finder, const void *bytes, size_t size);

/* The input has ended: reports the occurrences that were waiting for more
 * bytes. 1, or 0 once a report has returned 0; 0, doing nothing, when
 * called again before reset(). */
MARKER_TEXTURE_API int marker_texture_finder_finish(marker_texture_finder *finder);

/* Forgets the input, stopped or finished or not, for the next one. */
MARKER_TEXTURE_API void marker_texture_finder_reset(marker_texture_finder *finder);

/* The library's version, "MAJOR.MINOR.PATCH". */
MARKER_TEXTURE_API const char *marker_texture_version(void);

#ifdef __cplusplus
}
#endif

#endif /* MARKER_TEXTURE_H */
