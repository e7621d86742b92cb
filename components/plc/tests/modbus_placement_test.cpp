// Every placement form this machine can run (plain, SSE2, AVX2) against a plain reading of the
// reply: register words in both word orders and every element size, cut by a short reply or by
// less room than the reply holds; bits from every offset within a byte, over lengths around the
// vector steps. The exchange takes only the best form, so a machine without AVX2 would run forms
// that the reply-level tests never reach here. Each reply lies in a buffer of exactly its own
// length, so a form reading past it shows under the address sanitizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus_placement.h"

namespace corvantaquor::component::standard::commons::plc::modbus::placement {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char UNTOUCHED = 0xEE;

std::vector<Vectors> formsHere() {
    std::vector<Vectors> forms = {Vectors::NONE};
#ifdef __SSE2__
    forms.push_back(Vectors::SSE2);
    if (best() == Vectors::AVX2) forms.push_back(Vectors::AVX2);
#endif
    return forms;
}

const char* nameOf(Vectors v) { return v == Vectors::NONE ? "plain" : v == Vectors::SSE2 ? "SSE2" : "AVX2"; }

// A register whose data has `room` bytes (at least 4, as the configuration allocates) followed by
// a guard, all UNTOUCHED.
struct Register {
    Register(int8_t dtype, int size, int count, int room, int32_t endian) : data(room + 64, UNTOUCHED) {
        reg.dtype = dtype;
        reg.dtype_size = size;
        reg.count = count;
        reg.data_size = room;
        reg.endian = endian;
        reg.data = data.data();
    }
    _reg_t reg{};
    Bytes data;
};

// The plain reading of nregs registers: units of 2 bytes swapped, or whole 4- and 8-byte elements
// reversed when the most significant word comes first; a unit the reply holds only in part stays
// as received; what the room or the count does not take is not written.
Bytes wordsReference(const Register& r, const Bytes& wire, int nregs) {
    const int size = r.reg.dtype == DT_STR ? 1 : r.reg.dtype_size;
    const bool whole = r.reg.endian == PLC_ENDIAN_BIG && (size == 4 || size == 8);
    const int unit = whole ? size : 2;
    const long bytes = 2L * std::min(nregs, 125);
    Bytes converted(wire.begin(), wire.begin() + bytes);
    for (long at = 0; at + unit <= bytes; at += unit)
        for (int i = 0; i < unit; ++i) converted[at + i] = wire[at + unit - 1 - i];
    const long want = std::min({long(r.reg.count) * size, bytes, long(std::max(r.reg.data_size, 4))});
    Bytes out = r.data;
    std::copy(converted.begin(), converted.begin() + want, out.begin());
    return out;
}

TEST(ModbusPlacement, WordsInEveryFormAgreeWithThePlainReading) {
    struct Type {
        int8_t dtype;
        int size;
    };
    const Type types[] = {{DT_STR, 1}, {DT_I8, 1}, {DT_I16, 2}, {DT_I32, 4}, {DT_FLT, 4}, {DT_I64, 8}, {DT_DBL, 8}};
    const int byteCounts[] = {1, 2, 3, 4, 7, 8, 15, 16, 17, 24, 31, 32, 33, 40, 48, 63, 64, 65, 96, 100, 248, 250};
    for (Vectors form : formsHere()) {
        for (const Type& type : types) {
            for (int32_t endian : {PLC_ENDIAN_BIG, PLC_ENDIAN_LITTLE}) {
                for (int bytes : byteCounts) {
                    const int count = (bytes + type.size - 1) / type.size;
                    const int full = count * type.size;
                    const int fullRegs = (full + 1) / 2;
                    // Replies holding every register, one register short, and rooms cut short.
                    struct Variant {
                        const char* label;
                        int nregs, room;
                    };
                    const Variant variants[] = {
                        {"whole", fullRegs, full},
                        {"one register short", fullRegs - 1, full},
                        {"room cut by 3", fullRegs, std::max(full - 3, 1)},
                    };
                    for (const Variant& v : variants) {
                        if (v.nregs < 1 || v.nregs > 125) continue;
                        SCOPED_TRACE(std::string(nameOf(form)) + " type " + std::to_string(type.dtype) + " endian " +
                                     std::to_string(endian) + " bytes " + std::to_string(bytes) + " " + v.label);
                        Bytes wire(2 * v.nregs);
                        for (size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<unsigned char>(i * 29 + 3);
                        Register r(type.dtype, type.size, count, v.room, endian);
                        const Bytes want = wordsReference(r, wire, v.nregs);
                        words_in(form, &r.reg, wire.data(), v.nregs);
                        ASSERT_EQ(r.data, want);
                    }
                }
            }
        }
    }
}

TEST(ModbusPlacement, BitsInEveryFormAgreeWithThePlainReading) {
    const int counts[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 57, 63, 64, 65, 95, 96, 97, 250, 255, 2000};
    for (Vectors form : formsHere()) {
        if (form == Vectors::SSE2) continue;  // bits have no SSE2 form
        for (int first = 0; first < 20; ++first) {
            for (int count : counts) {
                for (int room : {count, std::max(count - 5, 1)}) {
                    SCOPED_TRACE(std::string(nameOf(form)) + " first bit " + std::to_string(first) + " count " +
                                 std::to_string(count) + " room " + std::to_string(room));
                    // Exactly the bytes that hold the wanted bits.
                    const int placed = std::min(count, std::max(room, 4));
                    Bytes field((first + placed + 7) / 8);
                    for (size_t i = 0; i < field.size(); ++i) field[i] = static_cast<unsigned char>(i * 151 + 7);
                    Register r(DT_BOOL, 1, count, room, PLC_ENDIAN_LITTLE);
                    Bytes want = r.data;
                    for (int i = 0; i < placed; ++i) want[i] = (field[(first + i) / 8] >> ((first + i) % 8)) & 1;
                    bits_in(form, &r.reg, field.data(), first, count);
                    ASSERT_EQ(r.data, want);
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc::modbus::placement
