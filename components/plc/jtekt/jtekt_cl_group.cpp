// ComputerLinkClient group reads: the group's registers become points (one PLC bit, byte or
// word each), packed into multi-point reads (0x98, layout in jtekt_cl_client.h) of at most 176
// points and 128 reply data bytes, built once by grp_init. Each request also keeps its runs:
// the consecutive points of one register with where they sit in the reply, so that a read
// copies whole runs instead of walking the points.
//
// grp->proto      the request list (_grp_req_info), or null when no register gave a point
// grp->reg_array  registers a point cannot address, read one by one after the requests:
//                 PC10 areas (a 32-bit byte address) and program numbers past 15
//
// A register is valid after a read only when every request holding its points succeeded: all
// are cleared first, the request with a register's first point sets it, any failing request
// clears its registers again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "jtekt_cl_client.h"
#include "jtekt_cl_internal.h"
#include "mc_common.h"

namespace corvantaquor::component::standard::commons::plc::jtekt {

using mitsubishi::mc_le16;
using mitsubishi::mc_put_le16;

namespace {

enum PointKind { POINT_BIT, POINT_BYTE, POINT_WORD };

// A point with the program number of its request byte and its kind, as the set-up sorts them.
struct Point {
    grp_addr_t addr;
    int prg_no;
    PointKind kind;
};

// SPREAD[b][k]: bit k of b as 0 or 1, so that a whole byte of bit points is one copy.
struct Spread {
    unsigned char bits[256][8];
    constexpr Spread() : bits() {
        for (int b = 0; b < 256; ++b)
            for (int k = 0; k < 8; ++k) bits[b][k] = static_cast<unsigned char>((b >> k) & 1);
    }
};
constexpr Spread SPREAD;

// Bits first .. first + count - 1 of data into out, one byte 0 or 1 each.
void unpack_bits(const unsigned char* data, int first, int count, unsigned char* out) {
    int i = 0;
    for (; i < count && ((first + i) & 7) != 0; ++i) out[i] = (data[(first + i) >> 3] >> ((first + i) & 7)) & 1;
    for (; i + 8 <= count; i += 8) memcpy(out + i, SPREAD.bits[data[(first + i) >> 3]], 8);
    for (; i < count; ++i) out[i] = (data[(first + i) >> 3] >> ((first + i) & 7)) & 1;
}

bool is_byte_type(int dtype) { return dtype == DT_I8 || dtype == DT_BYTE || dtype == DT_STR; }

[[noreturn]] void out_of_range(const _reg_t* reg, bool bit_area) {
    const std::string a = reg->address != nullptr ? reg->address : "";
    mitsubishi::mc_throw_register(std::string(bit_area ? "Out of register address.(bit register) ["
                                                       : "Out of register address.(word register) [") +
                                      a + "+" + std::to_string(reg->count - 1) + "]",
                                  PLC_REGISTER_ERROR_RANGE, PLC_REGISTER_KIND_GROUP, reg->name, reg->address);
}

void free_requests(_grp_req_info* req) {
    while (req != nullptr) {
        _grp_req_info* next = req->next;
        free(req);
        req = next;
    }
}

// Writes the request's header and works out its runs from the reply layout: bit points packed
// from bit 0, then byte and word points from the next whole byte on, in request order.
void close_request(_grp_req_info* req, int bits, int bytes, int words) {
    req->pkt_len = 8 + 3 * req->point_cnt;
    req->pkt[0] = 0x00;
    req->pkt[1] = 0x00;
    mc_put_le16(req->pkt + 2, static_cast<unsigned>(req->pkt_len - 4));
    req->pkt[4] = CL_CMD_READ_POINTS;
    req->pkt[5] = static_cast<unsigned char>(bits);
    req->pkt[6] = static_cast<unsigned char>(bytes);
    req->pkt[7] = static_cast<unsigned char>(words);
    int c = 0, k = 0;
    grp_run_t* run = nullptr;
    for (int i = 0; i < req->point_cnt; ++i) {
        const grp_addr_t* p = req->points[i];
        _reg_t* reg = p->reg;
        const _rreg_cl_t* r = static_cast<const _rreg_cl_t*>(reg->proto);
        const bool bit_area = r->area->is_bit != 0;
        // The partly used byte of the bits is left when the word area's points begin.
        if (!bit_area && k != 0) {
            ++c;
            k = 0;
        }
        uint16_t kind, at;
        if (bit_area) {
            kind = GRP_RUN_BITS;
            at = static_cast<uint16_t>(c * 8 + k);
            if (++k > 7) {
                k = 0;
                ++c;
            }
        } else {
            kind = reg->bit != -1 ? GRP_RUN_WORD_BOOLS : GRP_RUN_BYTES;
            at = static_cast<uint16_t>(c);
            c += is_byte_type(reg->dtype) ? 1 : 2;
        }
        // A point continues the run before it when it is the next element of the same register.
        unsigned char* out = static_cast<unsigned char*>(reg->data) + p->arr_idx;
        const bool next_of_run = run != nullptr && run->reg == reg && run->kind == kind && run->out + run->count == out &&
                                 (kind == GRP_RUN_WORD_BOOLS ? run->first + 2 * run->count == at
                                                             : run->first + run->count == at);
        if (next_of_run) {
            run->count = static_cast<uint16_t>(run->count + (kind == GRP_RUN_BYTES && !is_byte_type(reg->dtype) ? 2 : 1));
            continue;
        }
        run = &req->runs[req->run_cnt++];
        run->reg = reg;
        run->out = out;
        run->kind = kind;
        run->first = at;
        run->count = static_cast<uint16_t>(kind == GRP_RUN_BYTES && !is_byte_type(reg->dtype) ? 2 : 1);
        run->bit = static_cast<uint8_t>(p->bit_pos);
        run->first_part = p->arr_idx == 0 ? 1 : 0;
    }
    if (k != 0) ++c;
    // The layout and the announced size are two views of one reply.
    if (c != req->req_data_size) throw PlcException("grp_init request size mismatch.", PLC_ERROR_CAUSE_INTERNAL);
}

}  // namespace

void ComputerLinkClient::grp_init(_rgrp_t* grp) {
    // What an earlier set-up left is released rather than leaked.
    if (grp->proto != nullptr || grp->reg_array != nullptr) grp_free(grp);
    std::vector<Point> bits, bytes, words;
    std::vector<_reg_t*> singles;
    _grp_req_info* head = nullptr;
    try {
        int bit_cnt = 0, byte_cnt = 0, word_cnt = 0;
        for (_reg_t* reg = grp->regs; reg != nullptr; reg = reg->next) {
            const auto* r = static_cast<const _rreg_cl_t*>(reg->proto);
            if (r == nullptr) continue;
            if (r->area->is_bit)
                bit_cnt += reg->count;
            else if (reg->bit == -1 && is_byte_type(reg->dtype))
                byte_cnt += reg->count;
            else
                word_cnt += reg->bit != -1 ? reg->count : r->cnt;
        }
        quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][grp_init]bit_addr_cnt=%d byte_addr_cnt=%d word_addr_cnt=%d",
                 bit_cnt, byte_cnt, word_cnt);
        for (_reg_t* reg = grp->regs; reg != nullptr; reg = reg->next) {
            const auto* r = static_cast<const _rreg_cl_t*>(reg->proto);
            if (r == nullptr) {
                quor_log(QUOR_LOG_LEVEL_WARNING, "%s is invalid address.", reg->address);
                reg->valid = 0;
                continue;
            }
            const reg_area_t* area = r->area;
            // Plain X and Y are program 1 in a multi-point read.
            if (area->is_bit && area->name_len == 1 && (area->name[0] == 'X' || area->name[0] == 'Y') &&
                reg->program == 0)
                reg->program = 1;
            const int prg_no = area->prg != nullptr ? atoi(area->prg) : reg->program;
            if (r->cmd == CL_CMD_READ_PC10 || prg_no > 0x0F) {
                singles.push_back(reg);
                continue;
            }
            if (area->is_bit) {
                uint32_t b = r->addr * 2 + (reg->bit > 7 ? 1 : 0);
                uint32_t p = static_cast<uint32_t>(reg->bit) % 8;
                for (int i = 0; i < reg->count; ++i) {
                    if (b > area->byte_end) out_of_range(reg, true);
                    bits.push_back({{reg, b, p, static_cast<uint32_t>(i)}, prg_no, POINT_BIT});
                    if (++p > 7) {
                        p = 0;
                        ++b;
                    }
                }
            } else if (reg->bit == -1 && is_byte_type(reg->dtype)) {
                for (int i = 0; i < reg->count; ++i) {
                    const uint32_t b = r->addr * 2 + static_cast<uint32_t>(i);
                    if (b > area->byte_end) out_of_range(reg, false);
                    bytes.push_back({{reg, b, 0, static_cast<uint32_t>(i)}, prg_no, POINT_BYTE});
                }
            } else if (reg->bit == -1) {
                for (uint32_t k = 0; k < r->cnt; ++k) {
                    const uint32_t b = r->addr * 2 + 2 * k;
                    if (b > area->byte_end) out_of_range(reg, false);
                    words.push_back({{reg, b, 0, 2 * k}, prg_no, POINT_WORD});
                }
            } else {
                uint32_t b = r->addr * 2;
                uint32_t p = static_cast<uint32_t>(reg->bit);
                for (int j = 0; j < reg->count; ++j) {
                    if (b > area->byte_end) out_of_range(reg, false);
                    words.push_back({{reg, b, p, static_cast<uint32_t>(j)}, prg_no, POINT_WORD});
                    if (++p > 15) {
                        p = 0;
                        b += 2;
                    }
                }
            }
        }
        std::vector<Point> points;
        points.reserve(bits.size() + bytes.size() + words.size());
        points.insert(points.end(), bits.begin(), bits.end());
        points.insert(points.end(), bytes.begin(), bytes.end());
        points.insert(points.end(), words.begin(), words.end());
        quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][grp_init]addr_cnt=%d\n", static_cast<int>(points.size()));

        _grp_req_info** tail = &head;
        _grp_req_info* req = nullptr;
        int req_bits = 0, n_bits = 0, n_bytes = 0, n_words = 0;
        for (size_t i = 0; i < points.size(); ++i) {
            const Point& point = points[i];
            const int add = point.kind == POINT_BIT ? 1 : (point.kind == POINT_BYTE ? 8 : 16);
            if (req != nullptr && (req->point_cnt == CL_GRP_MAX_POINTS || (req_bits + add + 7) / 8 > CL_GRP_MAX_DATA)) {
                quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][grp_init]split request");
                close_request(req, n_bits, n_bytes, n_words);
                tail = &req->next;
                req = nullptr;
            }
            if (req == nullptr) {
                req = static_cast<_grp_req_info*>(calloc(1, sizeof(_grp_req_info)));
                if (req == nullptr) throw std::bad_alloc();
                *tail = req;
                req_bits = n_bits = n_bytes = n_words = 0;
            }
            req_bits += add;
            const int at = req->point_cnt;
            req->storage[at] = point.addr;
            req->points[at] = &req->storage[at];
            unsigned char* entry = req->pkt + 8 + 3 * at;
            entry[0] = static_cast<unsigned char>(point.addr.bit_pos * 16 + static_cast<unsigned>(point.prg_no));
            mc_put_le16(entry + 1, point.addr.byte_addr);
            (point.kind == POINT_BIT ? n_bits : (point.kind == POINT_BYTE ? n_bytes : n_words))++;
            req->point_cnt = static_cast<uint8_t>(at + 1);
            req->req_data_size = (req_bits + 7) / 8;
            const _reg_t* reg = point.addr.reg;
            quor_log(QUOR_LOG_LEVEL_DEBUG,
                     "[ComputerLinkClient][grp_init]addr_idx=%d name=%s raddr=%s byte_addr=%04X bit_addr=%d rcnt=%d "
                     "arr_cnt=%d bit_pos=%d prg_no=%d bit_addr_cnt=%d byte_addr_cnt=%d word_addr_cnt=%d",
                     static_cast<int>(i), reg->name, reg->address, point.addr.byte_addr, reg->bit, reg->count,
                     static_cast<int>(point.addr.arr_idx), static_cast<int>(point.addr.bit_pos), point.prg_no, n_bits,
                     n_bytes, n_words);
            quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][grp_init]total_addr_cnt=%d req_data_size=%d(req_bit_cnt=%d)",
                     req->point_cnt, req->req_data_size, req_bits);
        }
        if (req != nullptr) close_request(req, n_bits, n_bytes, n_words);
        if (!singles.empty()) {
            grp->reg_array = static_cast<_reg_t**>(calloc(singles.size(), sizeof(_reg_t*)));
            if (grp->reg_array == nullptr) throw std::bad_alloc();
            memcpy(grp->reg_array, singles.data(), singles.size() * sizeof(_reg_t*));
            grp->reg_array_count = static_cast<int32_t>(singles.size());
            grp->single_count = static_cast<uint16_t>(singles.size());
        }
    } catch (const std::bad_alloc&) {
        free_requests(head);
        throw PlcException("Allocation error in grp_init", PLC_ERROR_CAUSE_NO_MEMORY);
    } catch (...) {
        free_requests(head);
        throw;
    }
    grp->proto = head;
    int count = 0;
    for (const _grp_req_info* q = head; q != nullptr; q = q->next) ++count;
    grp->req_count = static_cast<uint16_t>(count);
}

void ComputerLinkClient::get_one_grp(_rgrp_t* grp, _grp_req_info* req) {
    const _reg_t* first = grp->regs;
    try {
        exchange(req->pkt, static_cast<uint32_t>(req->pkt_len), PLC_REGISTER_KIND_GROUP, first->name, first->address);
        if (res_buf[1] != 0x00 || mc_le16(res_buf + 2) != req->req_data_size + 1)
            mitsubishi::mc_throw_register(cl_response_error(CL_RESPONSE_ERROR, res_buf), PLC_REGISTER_ERROR_PROTOCOL,
                                          PLC_REGISTER_KIND_GROUP, first->name, first->address,
                                          std::to_string(res_buf[1]));
    } catch (...) {
        for (int i = 0; i < req->run_cnt; ++i) req->runs[i].reg->valid = 0;
        throw;
    }
    const unsigned char* data = res_buf + 5;
    for (int i = 0; i < req->run_cnt; ++i) {
        const grp_run_t& run = req->runs[i];
        switch (run.kind) {
        case GRP_RUN_BYTES: memcpy(run.out, data + run.first, run.count); break;
        case GRP_RUN_BITS: unpack_bits(data, run.first, run.count, run.out); break;
        default:
            for (int e = 0; e < run.count; ++e)
                run.out[e] = static_cast<unsigned char>((mc_le16(data + run.first + 2 * e) >> ((run.bit + e) % 16)) & 1);
            break;
        }
    }
    for (int i = 0; i < req->run_cnt; ++i)
        if (req->runs[i].first_part) req->runs[i].reg->valid = 1;
}

void ComputerLinkClient::grp_get(_rgrp_t* grp) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][grp_get]start");
    auto* head = static_cast<_grp_req_info*>(grp->proto);
    for (_grp_req_info* req = head; req != nullptr; req = req->next)
        for (int i = 0; i < req->run_cnt; ++i) req->runs[i].reg->valid = 0;
    for (int i = 0; i < grp->reg_array_count; ++i) grp->reg_array[i]->valid = 0;
    dropped = false;
    std::vector<PlcRegisterErrorInfo> errors;
    auto failed = [&](PlcRegisterException& e) {
        // Fails again at every cycle: once, then counted, by the failure's type.
        quor_log_repeated(("group request failure: " + e.info.get_error_type()).c_str(), QUOR_LOG_LEVEL_ERROR, "%s",
                          e.get_message().c_str());
        errors.push_back(e.info);
    };
    // After a reply out of step the connection is gone: what is left waits for the next cycle
    // rather than failing as a network error that would hide the register errors.
    for (_grp_req_info* req = head; req != nullptr && !dropped; req = req->next) {
        try {
            get_one_grp(grp, req);
        } catch (PlcRegisterException& e) {
            failed(e);
        }
    }
    for (int i = 0; i < grp->reg_array_count && !dropped; ++i) {
        try {
            reg_get(grp->reg_array[i]);
        } catch (PlcRegisterException& e) {
            failed(e);
        }
    }
    if (!errors.empty()) throw PlcGroupRegisterException("Group read error", errors);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][grp_get]end");
}

void ComputerLinkClient::grp_free(_rgrp_t* grp) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][grp_free]%s", grp->regs != nullptr ? grp->regs->name : "");
    free_requests(static_cast<_grp_req_info*>(grp->proto));
    grp->proto = nullptr;
    grp->req_count = 0;
    free(grp->reg_array);
    grp->reg_array = nullptr;
    grp->reg_array_count = 0;
    grp->single_count = 0;
}

}  // namespace corvantaquor::component::standard::commons::plc::jtekt
