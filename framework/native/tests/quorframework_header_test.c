/* The public header compiled as C, the way components see it: every record's size and field
 * offsets are pinned (a change breaks components built against an older header), and the
 * record accessors walk a hand-built buffer whose records and entries start at odd addresses. */
#include "quorframework.h"

#include <assert.h>
#include <stdalign.h>
#include <stdio.h>
#include <string.h>

/* Checked at compile time, so a shifted field stops the build. The pieces after the condition join
   into one message that names the field, such as QUOR_DATA_TYPE.array. */
#define PIN(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)
#define SIZE(type, size) static_assert(sizeof(type) == (size), "sizeof " #type)

/* Many offsets below follow from the pointer width; on a platform with other widths this message
   explains the failures that come after it. */
static_assert(sizeof(void*) == 8 && sizeof(int) == 4, "the layouts below are those of LP64");

SIZE(quor_time_t, 8);
SIZE(QUOR_LOG_LEVEL, 4);
SIZE(QUOR_COMPONENT_PARAMETER_TYPE, 4);
SIZE(QUOR_COMPONENT_METHOD_RESULT, 4);
SIZE(quor_column_type_t, 4);
SIZE(QUOR_ERROR_PARAM_TYPE, 4);
SIZE(quor_primitive_type_t, 4);
SIZE(quor_aggregation_stat_type_t, 4);

SIZE(QUOR_DATA_TYPE, 2);
PIN(QUOR_DATA_TYPE, type, 0);
PIN(QUOR_DATA_TYPE, array, 1);

SIZE(QUOR_COLUMN_OPTIONS, 32);
PIN(QUOR_COLUMN_OPTIONS, type, 0);
PIN(QUOR_COLUMN_OPTIONS, sampling_rate, 8);
PIN(QUOR_COLUMN_OPTIONS, compression_unit, 16);
PIN(QUOR_COLUMN_OPTIONS, fixed_size_binary, 20);
PIN(QUOR_COLUMN_OPTIONS, max_binary_size, 24);

SIZE(QUOR_API_ERROR, 12);
PIN(QUOR_API_ERROR, code, 0);
PIN(QUOR_API_ERROR, system_errno, 4);
PIN(QUOR_API_ERROR, db_errno, 8);

SIZE(QUOR_ERROR_PARAM, 16);
PIN(QUOR_ERROR_PARAM, type, 0);
/* The four value fields share offset 8, as the members of a union do, so writing one overwrites
   the others. */
PIN(QUOR_ERROR_PARAM, i64, 8);
PIN(QUOR_ERROR_PARAM, u64, 8);
PIN(QUOR_ERROR_PARAM, dbl, 8);
PIN(QUOR_ERROR_PARAM, str, 8);

/* Behind the first 8 bytes 112 remain, room for seven parameters of 16 bytes.
   QUOR_COMP_STATUS_ERROR has the same room: 16 + 7 * 16 = 128. */
SIZE(QUOR_ERROR_INFO, 120);
PIN(QUOR_ERROR_INFO, _error_type_index, 0);
PIN(QUOR_ERROR_INFO, _error_parameter, 8);

SIZE(QUOR_FILE_METAINFO, 32);
PIN(QUOR_FILE_METAINFO, media_type, 0);
PIN(QUOR_FILE_METAINFO, filename, 8);
PIN(QUOR_FILE_METAINFO, begin_timestamp, 16);
PIN(QUOR_FILE_METAINFO, end_timestamp, 24);

/* Just the leading field of QUOR_FILE and of QUOR_COMPONENT_IMPL is pinned, and neither size is,
   so a change behind that field does not fail here. */
PIN(QUOR_FILE, fp, 0);
PIN(QUOR_COMPONENT_IMPL, user_data, 0);
SIZE(QUOR_COMPONENT, 8);
SIZE(QUOR_STATUS, 8);
SIZE(QUOR_OUTCOLUMN, 8);

SIZE(QUOR_ERROR_TYPE, 80);
PIN(QUOR_ERROR_TYPE, name, 0);
PIN(QUOR_ERROR_TYPE, parameter_types, 8);
PIN(QUOR_ERROR_TYPE, parameter_names, 16);

/* Six function pointers of 8 bytes. Their order is part of the layout: stop comes last, behind
   destructor, and not where it runs in the lifecycle. */
SIZE(QUOR_COMPONENT_FUNCTIONS, 48);
PIN(QUOR_COMPONENT_FUNCTIONS, constructor, 0);
PIN(QUOR_COMPONENT_FUNCTIONS, premain, 8);
PIN(QUOR_COMPONENT_FUNCTIONS, main, 16);
PIN(QUOR_COMPONENT_FUNCTIONS, postmain, 24);
PIN(QUOR_COMPONENT_FUNCTIONS, destructor, 32);
PIN(QUOR_COMPONENT_FUNCTIONS, stop, 40);

SIZE(QUOR_COMPONENT_METHOD, 16);
PIN(QUOR_COMPONENT_METHOD, name, 0);
PIN(QUOR_COMPONENT_METHOD, method, 8);

/* The 48-byte function table lies inside the record: functions starts at 40, so methods is at 40 +
   48 = 88 and the record ends at 96. One more function would move methods. */
SIZE(QUOR_COMPONENT_DEFINITION, 96);
PIN(QUOR_COMPONENT_DEFINITION, uuid, 0);
PIN(QUOR_COMPONENT_DEFINITION, name, 8);
PIN(QUOR_COMPONENT_DEFINITION, tag, 16);
PIN(QUOR_COMPONENT_DEFINITION, parameter_type, 24);
PIN(QUOR_COMPONENT_DEFINITION, in_ports, 28);
PIN(QUOR_COMPONENT_DEFINITION, out_ports, 29);
PIN(QUOR_COMPONENT_DEFINITION, error_types, 32);
PIN(QUOR_COMPONENT_DEFINITION, functions, 40);
PIN(QUOR_COMPONENT_DEFINITION, methods, 88);

SIZE(QUOR_INCOLUMN, 80);
PIN(QUOR_INCOLUMN, column_type, 0);
PIN(QUOR_INCOLUMN, sampling_rate, 8);
PIN(QUOR_INCOLUMN, data_type, 16);
PIN(QUOR_INCOLUMN, stat_type, 20);
PIN(QUOR_INCOLUMN, source_component, 24);
PIN(QUOR_INCOLUMN, data_name, 32);
PIN(QUOR_INCOLUMN, output_name, 40);
PIN(QUOR_INCOLUMN, component, 48);
PIN(QUOR_INCOLUMN, inport, 56);
PIN(QUOR_INCOLUMN, column, 64);
PIN(QUOR_INCOLUMN, last_data, 72);

SIZE(QUOR_INCOLUMN_LIST, 24);
PIN(QUOR_INCOLUMN_LIST, updated_at, 0);
PIN(QUOR_INCOLUMN_LIST, column_count, 8);
PIN(QUOR_INCOLUMN_LIST, incolumns, 16);

SIZE(QUOR_COLUMN_READ_RESULT, 72);
PIN(QUOR_COLUMN_READ_RESULT, timerange_begin, 0);
PIN(QUOR_COLUMN_READ_RESULT, timerange_end, 8);
PIN(QUOR_COLUMN_READ_RESULT, incolumn_list, 16);
PIN(QUOR_COLUMN_READ_RESULT, window_id, 24);
PIN(QUOR_COLUMN_READ_RESULT, event_id, 32);
PIN(QUOR_COLUMN_READ_RESULT, statistics_record, 40);
PIN(QUOR_COLUMN_READ_RESULT, is_continued, 48);
PIN(QUOR_COLUMN_READ_RESULT, buffer, 56);
PIN(QUOR_COLUMN_READ_RESULT, buffer_size, 64);

SIZE(QUOR_RECORD_ITERATOR, 24);
PIN(QUOR_RECORD_ITERATOR, buffer, 0);
PIN(QUOR_RECORD_ITERATOR, buffer_size, 8);
PIN(QUOR_RECORD_ITERATOR, next_index, 16);

/* The byte layout of the record buffer, at alignment 1. */
SIZE(QUOR_RECORD, 16);
/* Alignment 1 lets a record start at any address, so records can follow each other without
   padding. */
static_assert(alignof(QUOR_RECORD) == 1, "QUOR_RECORD is packed");
PIN(QUOR_RECORD, record_type, 0);
PIN(QUOR_RECORD, unused, 1);
PIN(QUOR_RECORD, data_count, 2);
PIN(QUOR_RECORD, data_size, 4);
PIN(QUOR_RECORD, timestamp, 8);
/* The offset equals the size of the record: the slots follow the 16-byte header and are not
   counted in sizeof. data in QUOR_RECORD_DATA is laid out the same way. */
PIN(QUOR_RECORD, offset, 16);

SIZE(QUOR_RECORD_DATA, 16);
static_assert(alignof(QUOR_RECORD_DATA) == 1, "QUOR_RECORD_DATA is packed");
PIN(QUOR_RECORD_DATA, index, 0);
PIN(QUOR_RECORD_DATA, stat_type, 2);
PIN(QUOR_RECORD_DATA, data_size, 4);
PIN(QUOR_RECORD_DATA, timestamp, 8);
PIN(QUOR_RECORD_DATA, data, 16);

SIZE(QUOR_FILE_INFO, 56);
PIN(QUOR_FILE_INFO, file_path, 0);
PIN(QUOR_FILE_INFO, file_size, 8);
PIN(QUOR_FILE_INFO, media_type, 16);
PIN(QUOR_FILE_INFO, filename, 24);
PIN(QUOR_FILE_INFO, begin_timestamp, 32);
PIN(QUOR_FILE_INFO, end_timestamp, 40);
PIN(QUOR_FILE_INFO, content, 48);

SIZE(QUOR_COMP_STATUS_ERROR, 128);
PIN(QUOR_COMP_STATUS_ERROR, name, 0);
PIN(QUOR_COMP_STATUS_ERROR, param_count, 8);
PIN(QUOR_COMP_STATUS_ERROR, params, 16);

SIZE(QUOR_COMP_STATUS, 24);
PIN(QUOR_COMP_STATUS, status, 0);
PIN(QUOR_COMP_STATUS, error_count, 8);
PIN(QUOR_COMP_STATUS, errors, 16);

/* CHECK adds to this and carries on, so one run can report several failures; main turns the count
   into the exit code. */
static int failures;
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

/* Little-endian writers into an unaligned place. */
static void put16(unsigned char* p, uint16_t v) { memcpy(p, &v, 2); }
/* memcpy instead of a store through a cast pointer, which would be undefined at an odd address. */
static void put32(unsigned char* p, uint32_t v) { memcpy(p, &v, 4); }
static void put64(unsigned char* p, uint64_t v) { memcpy(p, &v, 8); }

/* One entry at p; returns its length. */
static size_t putEntry(unsigned char* p, uint16_t index, uint16_t stat, uint64_t time,
                       const void* value, uint32_t size) {
    put16(p, index);
    put16(p + 2, stat);
    put32(p + 4, size);
    put64(p + 8, time);
    memcpy(p + 16, value, size);
    /* No padding is added, so an odd value length moves the next entry between odd and even
       addresses: a 1-byte value makes an entry of 17. */
    return 16 + (size_t)size;
}

/* A record header with `slots` offset slots, all 0. */
static void putRecordHeader(unsigned char* p, uint8_t type, uint16_t count, uint32_t size,
                            uint64_t time, int slots) {
    p[0] = type;
    p[1] = 0;
    put16(p + 2, count);
    put32(p + 4, size);
    put64(p + 8, time);
    /* This wipes any offsets already written to those slots. With slots at 0 nothing is cleared,
       which record 1 in buildBuffer depends on. */
    memset(p + 16, 0, 4 * (size_t)slots);
}

/* Two raw records. The first has three entries of odd lengths, so the second entry and the
 * second record start at odd offsets; the second reserves five slots but fills two (its first
 * entry at offset 36). The buffer itself starts one byte past an aligned address. */
static size_t buildBuffer(unsigned char* base) {
    unsigned char* p = base;
    const uint8_t one = 7;
    const char text[] = "ab"; /* 3 bytes with the NUL */
    const int32_t i32 = -5;
    const double dbl = 2.5;

    /* record 1: three slots then the entries */
    unsigned char* r1 = p;
    /* Entries begin behind the header and the slots: 16 + 3 * 4 = 28. With lengths 17, 19 and 24
       they start at 28, 45 and 64, and the record ends at 88. */
    size_t at = 16 + 3 * 4;
    put32(r1 + 16, (uint32_t)at);
    at += putEntry(r1 + at, 0, 0, 101, &one, 1);
    put32(r1 + 20, (uint32_t)at);
    at += putEntry(r1 + at, 1, 0, 102, text, 3);
    put32(r1 + 24, (uint32_t)at);
    at += putEntry(r1 + at, 2, QUOR_AGGREGATION_STAT_TYPE_BASICMEAN, 103, &dbl, 8);
    /* The header comes last because the record's size is known just now; passing 0 slots keeps the
       three offsets written above. */
    putRecordHeader(r1, 0, 3, (uint32_t)at, 100, 0);
    p += at;

    /* record 2: five slots, two used */
    unsigned char* r2 = p;
    /* Here the header goes first, since it zeroes the five slots. Its size is a placeholder of 0,
       filled in below once the entries are written. */
    putRecordHeader(r2, 1, 2, 0, 200, 5);
    at = 16 + 5 * 4;
    put32(r2 + 16, (uint32_t)at);
    at += putEntry(r2 + at, 0, 0, 201, &i32, 4);
    put32(r2 + 20, (uint32_t)at);
    /* A value of length 0 still takes a 16-byte entry. The record comes to 36 + 20 + 16 = 72 bytes
       and the buffer to 88 + 72 = 160. */
    at += putEntry(r2 + at, 1, 0, 202, text, 0);
    put32(r2 + 4, (uint32_t)at);
    p += at;
    return (size_t)(p - base);
}

static void testRecordWalk(void) {
    /* A union keeps the storage 8-aligned so that +1 is surely misaligned. */
    union {
        uint64_t align;
        unsigned char bytes[256];
    } storage;
    unsigned char* base = storage.bytes + 1;
    size_t size = buildBuffer(base);

    QUOR_COLUMN_READ_RESULT result;
    memset(&result, 0, sizeof result);
    result.buffer = (const char*)base;
    result.buffer_size = size;

    QUOR_RECORD_ITERATOR it = QUOR_GET_RECORD_ITERATOR(&result);
    CHECK(it.buffer == result.buffer && it.buffer_size == size && it.next_index == 0);

    const QUOR_RECORD* r1 = QUOR_RECORD_ITERATOR_GET_NEXT(&it);
    CHECK(r1 == (const QUOR_RECORD*)(const void*)base);
    CHECK(r1->record_type == 0 && r1->data_count == 3 && r1->timestamp == 100);
    /* The iterator moves on by the record's own data_size, here 88, so a wrong size in a header
       would misplace the records behind it. */
    CHECK(it.next_index == r1->data_size);

    const QUOR_RECORD_DATA* d0 = QUOR_RECORD_GET_DATA(r1, 0);
    const QUOR_RECORD_DATA* d1 = QUOR_RECORD_GET_DATA(r1, 1);
    const QUOR_RECORD_DATA* d2 = QUOR_RECORD_GET_DATA(r1, 2);
    CHECK(d0 && d1 && d2);
    /* The index is held against data_count. A fourth slot would lie at offset 28, where the first
       entry's bytes begin, and reading it would give a meaningless offset. */
    CHECK(QUOR_RECORD_GET_DATA(r1, 3) == NULL);
    /* CHECK does not return on failure, so the pointers are tested again before they are used. */
    if (d0 && d1 && d2) {
        /* odd addresses: the packed reads must still work */
        CHECK(((uintptr_t)r1 & 1) == 1 && ((uintptr_t)d0 & 1) == 1);
        CHECK(d0->index == 0 && d0->data_size == 1 && d0->timestamp == 101 && d0->data[0] == 7);
        CHECK(d1->index == 1 && d1->data_size == 3 && d1->timestamp == 102 &&
              strcmp(d1->data, "ab") == 0);
        double mean;
        memcpy(&mean, d2->data, sizeof mean);
        CHECK(d2->index == 2 && d2->stat_type == QUOR_AGGREGATION_STAT_TYPE_BASICMEAN &&
              d2->timestamp == 103 && mean == 2.5);
    }

    const QUOR_RECORD* r2 = QUOR_RECORD_ITERATOR_GET_NEXT(&it);
    CHECK(r2 == (const QUOR_RECORD*)(const void*)(base + r1->data_size));
    CHECK(r2->record_type == 1 && r2->data_count == 2 && r2->timestamp == 200);
    /* The reserved slots push the first entry to 16 + 5 * 4 = 36. Working its place out from
       data_count would give 24, so a reader has to go by the offsets. */
    CHECK(r2->offset[0] == 36 && r2->offset[2] == 0 && r2->offset[4] == 0);
    const QUOR_RECORD_DATA* e0 = QUOR_RECORD_GET_DATA(r2, 0);
    const QUOR_RECORD_DATA* e1 = QUOR_RECORD_GET_DATA(r2, 1);
    CHECK(e0 == (const QUOR_RECORD_DATA*)(const void*)((const char*)r2 + 36));
    if (e0 && e1) {
        int32_t v;
        memcpy(&v, e0->data, sizeof v);
        CHECK(e0->timestamp == 201 && e0->data_size == 4 && v == -5);
        CHECK(e1->index == 1 && e1->data_size == 0);
    }
    /* Index 2 does have a slot, but data_count is 2, and that is the limit. */
    CHECK(QUOR_RECORD_GET_DATA(r2, 2) == NULL);
    CHECK(QUOR_RECORD_ITERATOR_GET_NEXT(&it) == NULL);
    /* The end leaves next_index at the buffer's size, 160, and not past it. */
    CHECK(it.next_index == size);

    /* An offset slot of 0 inside data_count gives no entry. */
    put32(base + r1->data_size + 20, 0);
    /* The cleared slot is the second of record 2, at 88 + 16 + 4 from base. A caller therefore has
       to check for NULL even with an index below data_count. */
    CHECK(QUOR_RECORD_GET_DATA(r2, 1) == NULL);

    /* An empty result yields no record. */
    result.buffer_size = 0;
    /* The iterator has its own buffer_size, so a new one is made to take up the change. The buffer
       pointer is still set: the size alone says that there is nothing to read. */
    it = QUOR_GET_RECORD_ITERATOR(&result);
    CHECK(QUOR_RECORD_ITERATOR_GET_NEXT(&it) == NULL);
}

int main(void) {
    /* The layout pins held at compile time if this runs at all, so the exit code speaks for the
       record walk. */
    testRecordWalk();
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    puts("quorframework header: all checks passed");
    return 0;
}
