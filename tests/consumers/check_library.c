/* A C99 program that uses every function of marker_texture.h as a program
 * linked with the installed library would, and checks what they give:
 *   check_library [EXPECTED_VERSION]
 * Exit status 0 when all is as expected, else 1 with the differences on
 * standard error. Built against the static and the shared library (the
 * DLL on Windows), from the build tree, an installed prefix and a
 * package; also with -fshort-enums, and on 32-bit Windows with -mrtd,
 * where a compiler's defaults differ from the library's. */
#include <marker_texture.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "check_library: %s\n", what);
        ++failures;
    }
}

/* What a report sees, in order; it stops the search at report number stop_at. */
typedef struct {
    size_t count;
    size_t stop_at;
    uint64_t offsets[8];
    marker_texture_kind kinds[8];
    marker_texture_damage damages[8];
    /* The finder to call from the report, and what those calls returned. */
    marker_texture_finder *finder;
    int inner_results[8];
    char identifiers[8][MARKER_TEXTURE_IDENTIFIER_FIELD + 1];
} seen;

static int MARKER_TEXTURE_CALL remember(void *context, const marker_texture_occurrence *occurrence)
{
    seen *s = (seen *)context;
    if (s->count < 8) {
        /* Its own finder refuses to be fed, finished or reset from here. */
        if (s->finder != NULL) {
            static const uint8_t more[] = "QELMLIB_MAGIC";
            s->inner_results[s->count] = marker_texture_finder_feed(s->finder, more, sizeof more) +
                                         marker_texture_finder_finish(s->finder) +
                                         marker_texture_finder_reset(s->finder);
        }
        s->offsets[s->count] = occurrence->offset;
        s->kinds[s->count] = occurrence->kind;
        s->damages[s->count] = occurrence->damage;
        memcpy(s->identifiers[s->count], occurrence->identifier, occurrence->identifier_length);
        s->identifiers[s->count][occurrence->identifier_length] = '\0';
    }
    ++s->count;
    return s->count != s->stop_at;
}

/* The occurrences of the input below, in order. */
static void check_seen(const seen *s, const char *how)
{
    static const uint64_t offsets[] = {1000 + MARKER_TEXTURE_SIGNATURE_OFFSET, 1000 + MARKER_TEXTURE_SIZE + 5,
                                       1000 + MARKER_TEXTURE_SIZE + 5 + MARKER_TEXTURE_RECORD_SIZE};
    static const marker_texture_kind kinds[] = {MARKER_TEXTURE_MARKER, MARKER_TEXTURE_RECORD, MARKER_TEXTURE_DAMAGED};
    static const char *const identifiers[] = {"level-7", "bare", "cut"};
    size_t i;
    if (s->count != 3) {
        fprintf(stderr, "check_library: %s: %lu occurrences, not 3\n", how, (unsigned long)s->count);
        ++failures;
        return;
    }
    for (i = 0; i < 3; ++i) {
        check(s->offsets[i] == offsets[i], how);
        check(s->kinds[i] == kinds[i], how);
        check(strcmp(s->identifiers[i], identifiers[i]) == 0, how);
    }
    check(s->damages[0] == MARKER_TEXTURE_INTACT && s->damages[2] == MARKER_TEXTURE_TRUNCATED, how);
}

static int MARKER_TEXTURE_CALL count_calls(void *context, const marker_texture_occurrence *occurrence)
{
    (void)occurrence;
    ++*(int *)context;
    return 1;
}

int main(int argc, char **argv)
{
    static uint8_t input[1000 + MARKER_TEXTURE_SIZE + 5 + MARKER_TEXTURE_RECORD_SIZE + 17];
    /* Finder memory reserved at compile time, as a hook would. */
    static uint64_t static_memory[MARKER_TEXTURE_FINDER_MAX_SIZE / sizeof(uint64_t)];
    char version[32];
    int calls = 0;
    uint8_t marker[MARKER_TEXTURE_SIZE];
    uint8_t record[MARKER_TEXTURE_SIZE];
    char too_long[MARKER_TEXTURE_MAX_IDENTIFIER + 1];
    marker_texture_occurrence occurrence;
    marker_texture_finder *finder;
    void *memory;
    seen s;
    size_t i;

    if (argc > 1) check(strcmp(marker_texture_version(), argv[1]) == 0, "version differs");
    sprintf(version, "%d.%d.%d", MARKER_TEXTURE_VERSION_MAJOR, MARKER_TEXTURE_VERSION_MINOR,
            MARKER_TEXTURE_VERSION_PATCH);
    check(strcmp(marker_texture_version(), version) == 0, "the header's version numbers differ from the library's");

    /* A marker, a bare record and a record cut short, in one input. */
    check(marker_texture_build(marker, "level-7", 7) == 0, "build failed");
    check(memcmp(marker + MARKER_TEXTURE_SIGNATURE_OFFSET, "QELMLIB_MAGIC\0level-7\0", 22) == 0, "marker's record");
    check(marker_texture_build(record, "bare", 4) == 0, "build failed");
    memcpy(input + 1000, marker, sizeof marker);
    memcpy(input + 1000 + MARKER_TEXTURE_SIZE + 5, record + MARKER_TEXTURE_SIGNATURE_OFFSET,
           MARKER_TEXTURE_RECORD_SIZE);
    memcpy(input + sizeof input - 17, "QELMLIB_MAGIC\0cut", 17);

    memset(too_long, 'x', sizeof too_long);
    memset(record, 0xEE, sizeof record);
    check(marker_texture_build(record, too_long, sizeof too_long) == -1, "242 bytes accepted");
    check(record[0] == 0xEE && record[MARKER_TEXTURE_SIZE - 1] == 0xEE, "refused build wrote");
    check(marker_texture_build(record, "ab\0cd", 5) == -1, "an identifier with a zero byte accepted");
    check(record[0] == 0xEE && record[MARKER_TEXTURE_SIZE - 1] == 0xEE, "refused build wrote");

    /* An unterminated record: its identifier is the whole field, one byte
     * more than the longest identifier. */
    memcpy(record, "QELMLIB_MAGIC", 14); /* with its zero byte */
    memset(record + 14, 'u', MARKER_TEXTURE_IDENTIFIER_FIELD);
    memset(&s, 0, sizeof s);
    check(marker_texture_find_all(record, MARKER_TEXTURE_RECORD_SIZE, remember, &s) == 1 &&
              s.damages[0] == MARKER_TEXTURE_UNTERMINATED &&
              strlen(s.identifiers[0]) == MARKER_TEXTURE_IDENTIFIER_FIELD,
          "find_all on an unterminated record");

    /* One level's bytes, as a hook sees them. */
    check(marker_texture_classify_record(marker + MARKER_TEXTURE_SIGNATURE_OFFSET, MARKER_TEXTURE_RECORD_SIZE,
                                         &occurrence) == 1 &&
              occurrence.kind == MARKER_TEXTURE_RECORD && occurrence.offset == 0 &&
              occurrence.identifier_length == 7 && memcmp(occurrence.identifier, "level-7", 7) == 0,
          "classify_record on a level");
    check(marker_texture_classify_record(marker, sizeof marker, &occurrence) == 0, "classify_record on no magic");
    check(marker_texture_classify_at(input, sizeof input, 1000 + MARKER_TEXTURE_SIGNATURE_OFFSET, &occurrence) == 1 &&
              occurrence.kind == MARKER_TEXTURE_MARKER,
          "classify_at on the marker");

    memset(&s, 0, sizeof s);
    check(marker_texture_find_all(input, sizeof input, remember, &s) == 3, "find_all count");
    check_seen(&s, "find_all");
    memset(&s, 0, sizeof s);
    s.stop_at = 2;
    check(marker_texture_find_all(input, sizeof input, remember, &s) == 2 && s.count == 2, "find_all stopped");
    check(marker_texture_find_all(input, sizeof input, NULL, NULL) == 0, "find_all with no report");

    /* The finder in malloc's memory, fed one byte at a time. */
    memory = malloc(marker_texture_finder_size());
    if (memory == NULL) return 1;
    check(marker_texture_finder_init(memory, marker_texture_finder_size() - 1, remember, &s) == NULL,
          "init took too little memory");
    memset(&s, 0, sizeof s);
    finder = marker_texture_finder_init(memory, marker_texture_finder_size(), remember, &s);
    check(finder != NULL, "init refused malloc's memory");
    if (finder != NULL) {
        for (i = 0; i < sizeof input; ++i) check(marker_texture_finder_feed(finder, input + i, 1) == 1, "feed");
        check(marker_texture_finder_finish(finder) == 1, "finish");
        check_seen(&s, "finder");
        check(marker_texture_finder_feed(finder, input, sizeof input) == 0, "feed after finish");
        marker_texture_finder_reset(finder);
        memset(&s, 0, sizeof s);
        check(marker_texture_finder_feed(finder, input, sizeof input) == 1, "feed after reset");
        check(marker_texture_finder_finish(finder) == 1, "finish after reset");
        check_seen(&s, "finder after reset");
    }
    free(memory);

    /* The finder in static memory of the header's bound, calling itself
     * from its reports, which is refused while the outer feed goes on. */
    check(marker_texture_finder_size() <= MARKER_TEXTURE_FINDER_MAX_SIZE, "the finder outgrows its bound");
    check(marker_texture_finder_init(static_memory, sizeof static_memory, NULL, NULL) == NULL, "init with no report");
    memset(&s, 0, sizeof s);
    finder = marker_texture_finder_init(static_memory, sizeof static_memory, remember, &s);
    check(finder != NULL, "init refused static memory of MARKER_TEXTURE_FINDER_MAX_SIZE bytes");
    if (finder != NULL) {
        s.finder = finder;
        check(marker_texture_finder_feed(finder, input, 1500) == 1, "feed with calls from a report");
        check(marker_texture_finder_feed(finder, input + 1500, sizeof input - 1500) == 1,
              "feed with calls from a report");
        check(marker_texture_finder_finish(finder) == 1, "finish with calls from a report");
        check_seen(&s, "finder called from its reports");
        for (i = 0; i < 3; ++i) check(s.inner_results[i] == -3, "a call from a report was not refused");
        check(marker_texture_finder_reset(finder) == 0, "reset");
    }
    check(marker_texture_find_all(input, sizeof input, count_calls, &calls) == 3 && calls == 3, "find_all");

    if (failures != 0) return 1;
    printf("marker_texture %s: ok\n", marker_texture_version());
    return 0;
}
