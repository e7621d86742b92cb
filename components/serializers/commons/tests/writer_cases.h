// The writer tests that both serializers' writers pass alike: a file opened over a column list,
// a column type no writer writes, and a device whose every write fails. Each writer's test names
// what differs (the last byte of a record).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base_serializer.h"
#include "serializer_records.h"

namespace serializer_writer_cases {

namespace commons = corvantaquor::component::standard::serializer::commons;
using serializer_records::build;
using serializer_records::col;
using serializer_records::T0;
using serializer_records::val;

// The column list and read result a writer's open file is written with: they must outlive the
// writes, hence one object the test keeps.
struct OpenColumns {
    explicit OpenColumns(std::vector<QUOR_INCOLUMN> cols)
        : columns(std::move(cols)), list{1, static_cast<int>(columns.size()), columns.data()} {
        rr.incolumn_list = &list;
    }
    OpenColumns(const OpenColumns&) = delete;
    OpenColumns& operator=(const OpenColumns&) = delete;

    template <typename Writer>
    void open(Writer& w) {
        w.open_file(&list, T0, &rr);
    }
    template <typename Writer>
    int write(Writer& w, const std::string& record) {
        return w.write_data(reinterpret_cast<const QUOR_RECORD*>(record.data()), &rr);
    }

    std::vector<QUOR_INCOLUMN> columns;
    QUOR_INCOLUMN_LIST list;
    QUOR_COLUMN_READ_RESULT rr{};
};

// A time stamp column is no type a writer writes: the write throws INTERNAL.
template <typename Writer>
void expectUnsupportedTypeStops(Writer& w) {
    OpenColumns open({col("s", "t", QUOR_TYPE_TIMESTAMP)});
    open.open(w);
    try {
        open.write(w, build({T0, {val<uint64_t>({1})}}));
        FAIL();
    } catch (commons::SerializerException& e) {
        EXPECT_EQ(e.get_error_cause(), commons::INTERNAL);
        EXPECT_STREQ(e.what(), "Unsupported data type");
    }
}

// A device whose every write fails with the errno of the case.
inline int device_errno = ENOSPC;
inline size_t failing_write(const void*, size_t, FILE*) {
    errno = device_errno;
    return 0;
}
inline int plain_flush(FILE* fp) { return std::fflush(fp); }
inline const commons::FileStoreOps FAILING_DEVICE = {quor_outcolumn_open_file, failing_write, plain_flush,
                                                     quor_outcolumn_insert_file, quor_outcolumn_written_until,
                                                     commons::FRAMEWORK_STORE_OPS.dispose,
                                                     commons::FRAMEWORK_STORE_OPS.remove};

// The errnos a store may refuse a file with: full, over quota, no right, read-only, a device
// fault, its folder removed.
inline const int STORE_REFUSALS[] = {ENOSPC, EDQUOT, EACCES, EPERM, EROFS, EIO, ENOENT};

// A device that refuses a write, whatever the errno, moves the open file into memory with the
// whole record (ending in recordEnd), until the store takes it again. make(base, config) makes a
// writer.
template <typename Config, typename Make>
void expectARefusedWriteHoldsTheRecord(Make make, char recordEnd) {
    for (const int error : STORE_REFUSALS) {
        SCOPED_TRACE(error);
        commons::BASE_CONFIG base;
        Config config;
        auto w = make(base, config);
        OpenColumns open({col("s", "v", QUOR_TYPE_INT32)});
        open.open(*w);
        w->file_ops = &FAILING_DEVICE;
        device_errno = error;
        try {
            EXPECT_EQ(open.write(*w, build({T0, {val<int32_t>({1})}})), 0);
            EXPECT_EQ(w->hf, nullptr);
            ASSERT_EQ(w->held.size(), 1u);
            EXPECT_EQ(w->held.back().bytes.back(), recordEnd);
        } catch (commons::SerializerException& e) {
            ADD_FAILURE() << "thrown: " << e.get_message();
        }
        w->close_file();
        EXPECT_TRUE(w->held.empty());
    }
}

}  // namespace serializer_writer_cases
